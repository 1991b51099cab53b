// The desktop program's real window (GTK + WebKitGTK) with the embedded UI, inside the virtual
// display and D-Bus session that scripts/gui-test-session.sh gives it: the setup wizard on a
// fresh start, the main window once setup is complete, each captured and checked non-blank.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';

const APP = process.env.MIREL_APP;
const ARTIFACTS = process.env.MIREL_UI_ARTIFACTS || path.join(os.tmpdir(), 'mirel-ui-window-artifacts');
const LIMIT_MS = 60_000;

function colours(file) {
  return Number(execFileSync('identify', ['-format', '%k', file]).toString().trim());
}

/** Starts the program with its own HOME and `store`, captures the screen once the page has drawn. */
async function shoot(name, store) {
  const home = mkdtempSync(path.join(os.tmpdir(), 'mirel-window-'));
  const data = path.join(home, 'data', 'com.mirel.zudad-ozizu-zavavu');
  mkdirSync(data, { recursive: true, mode: 0o700 });
  if (store) writeFileSync(path.join(data, 'mirel_store.bin'), JSON.stringify(store), { mode: 0o600 });
  const env = { ...process.env, HOME: home, XDG_DATA_HOME: path.join(home, 'data'), XDG_CONFIG_HOME: path.join(home, 'config'), XDG_CACHE_HOME: path.join(home, 'cache') };
  const child = spawn(APP, [], { env, stdio: ['ignore', 'ignore', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (d) => (stderr += d));
  const exited = new Promise((r) => child.on('exit', (code, signal) => r({ code, signal })));
  mkdirSync(ARTIFACTS, { recursive: true });
  const file = path.join(ARTIFACTS, `window-${name}.png`);
  try {
    const end = Date.now() + LIMIT_MS;
    // the page draws after the window maps: capture until the screen holds more than a flat fill
    for (;;) {
      if (child.exitCode !== null) throw new Error(`the program ended early: ${stderr.slice(-2000)}`);
      try {
        execFileSync('import', ['-window', 'root', file], { stdio: 'ignore' });
        if (colours(file) > 64) break;
      } catch {
        // no window mapped yet
      }
      if (Date.now() > end) throw new Error(`screen ${file} stayed blank (${colours(file)} colours)`);
      await new Promise((r) => setTimeout(r, 250));
    }
  } finally {
    child.kill('SIGTERM');
    await exited;
    rmSync(home, { recursive: true, force: true });
  }
  assert.ok(colours(file) > 64);
  return file;
}

test('the real window shows the wizard on a fresh start and the main window after setup', { skip: APP ? false : 'MIREL_APP not set' }, async () => {
  await shoot('wizard', null);
  await shoot('client', { 'setup.completed': true, 'config.version': '1' });
});
