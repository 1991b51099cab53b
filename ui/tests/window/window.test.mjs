// The desktop program's real window (GTK + WebKitGTK) with the embedded UI, inside the virtual
// display and D-Bus session that scripts/gui-test-session.sh gives it: the setup wizard on a
// fresh start, the main window once setup is complete. The page names the screen it has drawn in
// its title, which the shell logs (a spinner is no screen of its own: the mark waits for what it
// stands before); only then is the screen captured.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { copyFileSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';

const APP = process.env.MIREL_APP;
const ARTIFACTS = process.env.MIREL_UI_ARTIFACTS || path.join(os.tmpdir(), 'mirel-ui-window-artifacts');
const LIMIT_MS = 60_000;

function identify(file, format) {
  return execFileSync('identify', ['-format', format, file]).toString().trim();
}
const colours = (file) => Number(identify(file, '%k'));

/**
 * Starts the program with its own HOME and `store`, waits until the page reports the screen
 * `mark` drawn, then captures it until two captures in a row hold the same pixels (a spinner never
 * does). With `settledAtMark` the mark must come only once the screen has settled: the capture
 * taken at the mark is already the one kept.
 */
async function shoot(name, store, mark, { settledAtMark = false } = {}) {
  const home = mkdtempSync(path.join(os.tmpdir(), 'mirel-window-'));
  const data = path.join(home, 'data', 'com.mirel.zudad-ozizu-zavavu');
  mkdirSync(data, { recursive: true, mode: 0o700 });
  if (store) writeFileSync(path.join(data, 'mirel_store.bin'), JSON.stringify(store), { mode: 0o600 });
  const env = {
    ...process.env,
    HOME: home,
    XDG_DATA_HOME: path.join(home, 'data'),
    XDG_CONFIG_HOME: path.join(home, 'config'),
    XDG_CACHE_HOME: path.join(home, 'cache'),
    MIREL_LOG: 'zudad::gui::shell=debug,info',
    // Service clean-ups keep to this run's own folder, not the developer's processes.
    MIREL_TEST_SANDBOX: home,
  };
  const child = spawn(APP, [], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let stderr = '';
  const line = `页面标题: Mirel Agent [${mark}]`;
  let shown;
  const drawn = new Promise((r) => (shown = r));
  // log records go to the console (standard output), the PATH repair's lines to standard error
  for (const stream of [child.stdout, child.stderr]) {
    stream.setEncoding('utf8');
    stream.on('data', (d) => {
      stderr += d;
      if (stderr.includes(line)) shown();
    });
  }
  const exited = new Promise((r) => child.on('exit', (code, signal) => r({ code, signal })));
  mkdirSync(ARTIFACTS, { recursive: true });
  const file = path.join(ARTIFACTS, `window-${name}.png`);
  try {
    let timer;
    const limit = new Promise((_, reject) => {
      timer = setTimeout(() => reject(new Error(`the page never reported "${mark}": ${stderr.slice(-2000)}`)), LIMIT_MS);
    });
    const ended = exited.then(() => {
      throw new Error(`the program ended early: ${stderr.slice(-2000)}`);
    });
    try {
      await Promise.race([drawn, limit, ended]);
    } finally {
      clearTimeout(timer);
    }
    const end = Date.now() + LIMIT_MS;
    let last = null;
    let atMark = null;
    for (;;) {
      if (child.exitCode !== null) throw new Error(`the program ended early: ${stderr.slice(-2000)}`);
      execFileSync('import', ['-window', 'root', file], { stdio: 'ignore' });
      const pixels = identify(file, '%#');
      if (atMark === null) {
        atMark = pixels;
        copyFileSync(file, path.join(ARTIFACTS, `window-${name}-at-mark.png`));
      }
      if (colours(file) > 64 && pixels === last) break;
      last = pixels;
      if (Date.now() > end) throw new Error(`screen ${file} never settled (${colours(file)} colours)`);
      await new Promise((r) => setTimeout(r, 250));
    }
    if (settledAtMark) assert.equal(atMark, last, `the page reported "${mark}" before its screen settled (window-${name}-at-mark.png)`);
  } finally {
    child.kill('SIGTERM');
    await exited;
    rmSync(home, { recursive: true, force: true });
  }
  return file;
}

test('the real window shows the wizard on a fresh start and the client page after setup', { skip: APP ? false : 'MIREL_APP not set' }, async () => {
  // the wizard's mark waits for its first screen; the client page's comes with the page, before
  // its data
  await shoot('wizard', null, 'wizard', { settledAtMark: true });
  await shoot('client', { 'setup.completed': true, 'config.version': '1' }, 'client');
});
