// Browser-test harness: the built UI served from loopback, Debian's Chromium through playwright-core,
// a scripted stand-in of the desktop bridge (answered from the Node side by a Scenario), and a fake
// platform server on loopback.
import { execFileSync, spawn } from 'node:child_process';
import assert from 'node:assert/strict';
import { chmodSync, copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import readline from 'node:readline';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { RECORDED_CALLS } from './recorded-calls.mjs';
import { freePort } from '../../../tests/e2e/lib.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
export const DIST = process.env.MIREL_UI_DIST || path.resolve(here, '../../dist');
export const ARTIFACTS = process.env.MIREL_UI_ARTIFACTS || path.resolve(here, '../../test-artifacts');
const CHROMIUM = process.env.MIREL_CHROMIUM || '/usr/bin/chromium';

/** Generous limit for anything the page does in answer to an event. */
export const WAIT = 30_000;

// ---- static server for the built UI ----

const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.svg': 'image/svg+xml', '.png': 'image/png' };

function listen(server) {
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server.address().port)));
}

export async function serveDist() {
  if (!existsSync(path.join(DIST, 'index.html'))) throw new Error(`no built UI at ${DIST}`);
  const server = http.createServer((req, res) => {
    const rel = decodeURIComponent(new URL(req.url, 'http://x').pathname);
    let file = path.join(DIST, path.normalize(rel).replace(/^(\.\.[/\\])+/, ''));
    if (!file.startsWith(DIST) || !existsSync(file) || rel.endsWith('/')) file = path.join(DIST, 'index.html');
    res.writeHead(200, { 'content-type': TYPES[path.extname(file)] ?? 'application/octet-stream' });
    res.end(readFileSync(file));
  });
  const port = await listen(server);
  return { url: `http://127.0.0.1:${port}/index.html`, close: () => new Promise((r) => server.close(r)) };
}

// ---- fake platform ----

export class FakePlatform {
  requests = [];
  /** (request) => {status, body} where body is an object (sent as JSON) or a string. */
  respond = () => ({ status: 200, body: { code: '0000', message: 'ok', data: FakePlatform.registration() } });
  waiters = [];

  static registration(over = {}) {
    return { configKey: 'ck-new-1', id: 'u-42', name: '测试用户', online: true, serverHost: 'proxy.example.test', serverPort: 4900, ...over };
  }

  async start() {
    this.server = http.createServer((req, res) => {
      let raw = '';
      req.on('data', (c) => (raw += c));
      req.on('end', async () => {
        let body = null;
        try {
          body = JSON.parse(raw);
        } catch {
          // kept as null
        }
        const entry = { method: req.method, path: req.url, raw, body };
        this.requests.push(entry);
        const out = await this.respond(entry);
        res.writeHead(out.status, { 'content-type': 'application/json' });
        res.end(typeof out.body === 'string' ? out.body : JSON.stringify(out.body));
        this.waiters = this.waiters.filter((w) => !w());
      });
    });
    this.port = await listen(this.server);
    this.base = `http://127.0.0.1:${this.port}`;
    return this;
  }
  reset() {
    this.requests = [];
    this.respond = () => ({ status: 200, body: { code: '0000', message: 'ok', data: FakePlatform.registration() } });
  }
  close() {
    return new Promise((r) => this.server.close(r));
  }
}

// ---- the application core with stand-in sidecars ----

const SCRIPTED_AGENT = path.resolve(here, '../../../tests/peers/scripted-agent.mjs');

/**
 * The application core with everything a whole run needs: a copy of ipc_harness (the agent guard
 * beside it) whose binaries/ hold the stand-in sidecars (version probes answered at once), Node.js and uv runtimes that
 * answer their version probes, the scripted agent where the runner looks for it, free ports, and
 * `store` in the settings file (ports and workspace filled in unless given). `args` and `vars`:
 * more arguments and environment variables for the harness; `controls`: more of a stand-in
 * sidecar's control file, by name (what it prints, say).
 */
export async function withStack(env, store, body, { args = [], vars = {}, controls = {} } = {}) {
  const root = mkdtempSync(path.join(os.tmpdir(), 'mirel-ui-stack-'));
  const app = path.join(root, 'app');
  mkdirSync(path.join(app, 'binaries'), { recursive: true });
  // the core with the agent guard beside it, as in an installation
  for (const program of ['ipc_harness', 'mirel-agent-guard']) {
    copyFileSync(path.join(path.dirname(process.env.MIREL_IPC_HARNESS), program), path.join(app, program));
    chmodSync(path.join(app, program), 0o755);
  }
  const ports = { agent: await freePort(), fileServer: await freePort(), mcp: await freePort() };
  const sidecars = { 'mirel-file-server': { listen_port: ports.fileServer }, 'mirel-lanproxy': {}, 'mcp-proxy': { listen_port: ports.mcp } };
  for (const [name, control] of Object.entries(controls)) Object.assign(sidecars[name], control);
  mkdirSync(path.join(app, 'standin'));
  for (const [name, control] of Object.entries(sidecars)) {
    const exe = path.join(app, 'standin', name);
    copyFileSync(process.env.MIREL_SIDECAR_STANDIN, exe);
    chmodSync(exe, 0o755);
    writeFileSync(exe + '.control.json', JSON.stringify(control));
    const probe = `#!/bin/sh\ncase "$1" in -V|--version) echo "${name} 1.0.0"; exit 0;; esac\nexec "${exe}" "$@"\n`;
    writeFileSync(path.join(app, 'binaries', name), probe, { mode: 0o755 });
  }
  const runtimes = { 'node/bin/node': 'v22.12.0', 'uv/bin/uv': 'uv 0.6.1' };
  for (const [rel, version] of Object.entries(runtimes)) {
    const file = path.join(app, 'resources', rel);
    mkdirSync(path.dirname(file), { recursive: true });
    const real = rel.startsWith('node') ? `exec "${process.execPath}" "$@"` : 'exit 1';
    writeFileSync(file, `#!/bin/sh\ncase "$1" in -v|-V|--version) echo "${version}"; exit 0;; esac\n${real}\n`, { mode: 0o755 });
  }
  const home = path.join(root, 'home');
  mkdirSync(home);
  const agentLog = path.join(root, 'agent.log');
  const backend = new HarnessBackend(path.join(app, 'ipc_harness'), {
    home,
    args,
    env: { SCRIPTED_AGENT_TICK_MS: '100', SCRIPTED_AGENT_LOG: agentLog, ...vars },
  }).start();
  try {
    // the engine packages as an install leaves them, the scripted agent as the adapter
    const modules = path.join(backend.dataDir, 'node_modules');
    for (const pkg of ['mirelcode', 'claude-code-acp-ts']) {
      mkdirSync(path.join(modules, pkg), { recursive: true });
      writeFileSync(path.join(modules, pkg, 'package.json'), JSON.stringify({ name: pkg, version: '1.0.0' }));
    }
    mkdirSync(path.join(modules, '.bin'), { recursive: true });
    writeFileSync(path.join(modules, '.bin', 'claude-code-acp-ts'), `#!/bin/sh\nexec "${process.execPath}" "${SCRIPTED_AGENT}" "$@"\n`, { mode: 0o755 });
    const rid = await backend.invoke('plugin:store|load', { path: 'mirel_store.bin' });
    const values = {
      'setup.server_host': env.platform.base,
      'setup.agent_port': ports.agent,
      'setup.file_server_port': ports.fileServer,
      'setup.mcp_proxy_port': ports.mcp,
      'setup.workspace_dir': path.join(root, 'workspace'),
      ...store,
    };
    for (const [key, value] of Object.entries(values)) await backend.invoke('plugin:store|set', { rid, key, value });
    await backend.invoke('plugin:store|save', { rid });
    await body({ backend, app, root, ports, agentLog });
  } finally {
    await backend.stop();
    rmSync(root, { recursive: true, force: true });
  }
  assert.ok(!existsSync(home));
}


// ---- answers of the real backend, against which the scripted ones are checked ----

const PEERS = path.resolve(here, '../../../tests/peers');

/** The loopback npm registry of the peers over `dir`; resolves once it listens. */
async function startRegistry(dir) {
  const child = spawn(process.execPath, [path.join(PEERS, 'fake-npm-registry.mjs'), dir], { stdio: ['ignore', 'pipe', 'ignore'] });
  const port = await new Promise((resolve, reject) => {
    readline.createInterface({ input: child.stdout }).on('line', (l) => {
      const m = /^LISTENING (\d+)$/.exec(l);
      if (m) resolve(Number(m[1]));
    });
    child.on('exit', (code) => reject(new Error(`the npm registry exited (${code})`)));
  });
  return { url: `http://127.0.0.1:${port}/`, stop: () => child.kill('SIGKILL') };
}

/**
 * What a call ends in, as the bridge hands it to the page: {ok: true, value} (null for nothing) or
 * {ok: false, error} with the rejection's text.
 */
export async function outcomeOf(run) {
  try {
    return { ok: true, value: (await run()) ?? null };
  } catch (e) {
    return { ok: false, error: typeof e === 'string' ? e : String(e?.message ?? e) };
  }
}

/** Runs one recorded call; the outcome must be the one the table names. */
async function recordCall(backend, [cmd, args, expected, where]) {
  const outcome = await outcomeOf(() => backend.invoke(cmd, args));
  if (outcome.ok !== (expected === 'answer')) throw new Error(`recording ${cmd} ${JSON.stringify(args)} (${where}): expected ${expected}, got ${JSON.stringify(outcome)}`);
  return { args, where, ...outcome };
}

/**
 * What the real backend answers or rejects with for each call of RECORDED_CALLS: command → list
 * of outcomes ({args, where, ok, value} or {args, where, ok: false, error}).
 */
export async function recordBackend(env) {
  const recorded = new Map();
  const keep = (cmd, outcome) => recorded.set(cmd, [...(recorded.get(cmd) ?? []), outcome]);
  env.platform.reset();
  const root = mkdtempSync(path.join(os.tmpdir(), 'mirel-ui-record-'));
  const picked = path.join(root, 'picked');
  const calls = RECORDED_CALLS({ platform: env.platform.base });
  // the registry knows mirelcode only
  const registryDir = path.join(root, 'registry');
  mkdirSync(path.join(registryDir, 'tarballs'), { recursive: true });
  const manifest = { name: 'mirelcode', version: '2.0.0', dist: { tarball: '{{BASE}}/tarballs/mirelcode-2.0.0.tgz' } };
  writeFileSync(path.join(registryDir, 'mirelcode.json'), JSON.stringify({ name: 'mirelcode', 'dist-tags': { latest: '2.0.0' }, versions: { '2.0.0': manifest } }));
  // the settings program the permission library starts: one that only exits
  const programs = path.join(root, 'bin');
  mkdirSync(programs);
  writeFileSync(path.join(programs, 'gnome-control-center'), '#!/bin/sh\nexit 0\n', { mode: 0o755 });
  const registry = await startRegistry(registryDir);
  try {
    const store = {
      'setup.completed': true,
      'setup.npm_registry': registry.url,
      'lanproxy.server_host': '127.0.0.1',
      'lanproxy.server_port': await freePort(),
      'auth.saved_key': 'ck-recorded',
    };
    const vars = { PATH: `${programs}:${process.env.PATH}` };
    await withStack(env, store, async ({ backend, app }) => {
      // the bundled runtime as the build lays it out beside the harness, npm and npx included
      const bundled = path.join(path.dirname(process.env.MIREL_IPC_HARNESS), 'resources', 'node');
      if (!existsSync(path.join(bundled, 'bin', 'npm'))) throw new Error(`no bundled Node.js runtime at ${bundled} (the build stages it with MIREL_BUNDLE_NODE)`);
      rmSync(path.join(app, 'resources', 'node'), { recursive: true, force: true });
      symlinkSync(bundled, path.join(app, 'resources', 'node'));
      const tarballs = path.join(backend.home, 'cache', 'com.mirel.zudad-ozizu-zavavu', 'npm-tarballs');
      mkdirSync(tarballs, { recursive: true });
      writeFileSync(path.join(tarballs, 'mirel-broken-1.0.0.tgz'), 'not a tarball');
      // the MCP server of the default configuration as installed, so the restart installs nothing
      const devtools = path.join(backend.dataDir, 'node_modules', 'chrome-devtools-mcp');
      mkdirSync(devtools, { recursive: true });
      writeFileSync(path.join(devtools, 'package.json'), JSON.stringify({ name: 'chrome-devtools-mcp', version: '1.0.0' }));
      mkdirSync(picked);
      for (const call of calls.filter((c) => c[3] === 'stack')) keep(call[0], await recordCall(backend, call));
    }, { args: ['--pick-folder', picked], vars });
    // a copy of the harness with nothing beside it
    const bare = path.join(root, 'bare');
    mkdirSync(bare);
    copyFileSync(process.env.MIREL_IPC_HARNESS, path.join(bare, 'ipc_harness'));
    chmodSync(path.join(bare, 'ipc_harness'), 0o755);
    const backend = new HarnessBackend(path.join(bare, 'ipc_harness')).start();
    try {
      for (const call of calls.filter((c) => c[3] === 'bare')) keep(call[0], await recordCall(backend, call));
    } finally {
      await backend.stop();
    }
  } finally {
    registry.stop();
    rmSync(root, { recursive: true, force: true });
  }
  return recorded;
}

// Answers that carry whatever was stored or sent: their shape says nothing.
export const FREE_FORM = new Set(['plugin:store|get', 'plugin:platform|post_json']);

const kind = (v) => (v === null ? 'null' : Array.isArray(v) ? 'array' : typeof v);

/**
 * Where a scripted answer's shape leaves a real one's: another JSON type (null is a type of its
 * own), a member the real record lacks or one it has that the scripted leaves out. A list's items
 * are held against the real item at the same place (the last one past its end).
 */
export function shapeFaults(real, scripted, where = 'answer') {
  if (kind(real) !== kind(scripted)) return [`${where}: ${kind(scripted)} where the backend answers ${kind(real)}`];
  if (Array.isArray(real)) {
    if (!real.length) return [];
    return scripted.flatMap((v, i) => shapeFaults(real[Math.min(i, real.length - 1)], v, `${where}[${i}]`));
  }
  if (kind(real) !== 'object') return [];
  const extra = Object.keys(scripted).filter((k) => !(k in real)).map((k) => `${where}.${k}: no such member in the backend's answer`);
  const missing = Object.keys(real).filter((k) => !(k in scripted)).map((k) => `${where}.${k}: missing, the backend always sends it`);
  const common = Object.keys(scripted).filter((k) => k in real).flatMap((k) => shapeFaults(real[k], scripted[k], `${where}.${k}`));
  return [...extra, ...missing, ...common];
}

/**
 * Where a scripted outcome ({ok: true, value} or {ok: false, error}) leaves every recorded one of
 * its command: an answer must have the shape of one recorded answer, a rejection the text of one
 * recorded rejection. The faults against the closest recorded answer are given.
 */
export function outcomeFaults(recorded, outcome, where = 'answer') {
  const same = recorded.filter((r) => r.ok === outcome.ok);
  if (!same.length) {
    const what = outcome.ok ? `answers ${JSON.stringify(outcome.value)}` : `rejects with ${JSON.stringify(outcome.error)}`;
    return [`${where}: ${what} where the backend ${outcome.ok ? 'rejects' : 'answers'}`];
  }
  if (!outcome.ok) {
    if (same.some((r) => r.error === outcome.error)) return [];
    return [`${where}: rejects with ${JSON.stringify(outcome.error)} where the backend rejects with ${same.map((r) => JSON.stringify(r.error)).join(' or ')}`];
  }
  const faults = same.map((r) => shapeFaults(r.value, outcome.value, where));
  return faults.some((f) => !f.length) ? [] : faults.reduce((a, b) => (b.length < a.length ? b : a));
}

// ---- the scripted bridge ----

/** A promise the test settles later: lets a scenario hold a command's answer. */
export function gate() {
  let release, fail;
  const promise = new Promise((res, rej) => {
    release = res;
    fail = rej;
  });
  const g = { promise, release, fail, arrived: null };
  g.arrivedPromise = new Promise((r) => (g.arrived = r));
  return g;
}

/**
 * Holds the scenario's next call of `cmd` that `pred` accepts until the returned gate is released
 * (`arrivedPromise` resolves at the call); later calls are answered at once.
 */
export function holdNext(scenario, cmd, pred = () => true) {
  const g = gate();
  const answer = scenario.handlers[cmd];
  let armed = true;
  scenario.handlers[cmd] = async (args, s) => {
    if (armed && pred(args)) {
      armed = false;
      g.arrived(args);
      await g.promise;
    }
    return answer(args, s);
  };
  return g;
}

/** Whole answers of the package commands, as the backend gives them, from what a test varies. */
export const pkg = {
  absent: { installed: false, version: null, binPath: null, bundled: false },
  installed: (version = '1.0.0', binPath = '/x/bin') => ({ installed: true, version, binPath, bundled: false }),
  bundled: (version = '1.0.0', binPath = '/app/binaries/x') => ({ installed: true, version, binPath, bundled: true }),
  installOk: (version = '1.0.0', binPath = '/x/bin') => ({ success: true, version, binPath, error: null }),
  installFailed: (error) => ({ success: false, version: null, binPath: null, error }),
};

const SERVICES = ['MirelFileServer', 'MirelLanproxy', 'Drovik', 'McpProxy'];
export const serviceList = (states) => SERVICES.map((t, i) => ({ service_type: t, state: states[i] ?? states[0], pid: null }));

/**
 * What the backend would answer. Every call is logged in `calls`; a handler that throws a string
 * makes the page's invoke reject with that plain string, as the real bridge does.
 */
export class Scenario {
  /** `folder`: what the folder dialog picks (as ipc_harness --pick-folder); none cancels it. */
  constructor({ store = {}, secrets = {}, handlers = {}, platform, backend, folder = null } = {}) {
    this.store = new Map(Object.entries(store));
    this.folder = folder;
    this.secrets = new Map(Object.entries(secrets));
    this.calls = [];
    this.platform = platform;
    this.console = [];
    // With a real backend every command goes to it; the scripted answers are for the rest.
    this.backend = backend;
    this.handlers = backend ? { ...handlers } : { ...defaultHandlers(), ...handlers };
    this.callWaiters = [];
    if (backend) backend.onEvent = (event, payload) => this.page && this.emit(event, payload).catch(() => {});
  }

  /** Commands other than store/app/secret reads: what a test usually checks. */
  commands(filter = () => true) {
    return this.calls.filter((c) => !/^plugin:(store|app|secret)\|/.test(c.cmd) && filter(c));
  }
  count(cmd) {
    return this.calls.filter((c) => c.cmd === cmd).length;
  }
  /** Resolves once `cmd` has been called `n` times in all (at the call, before its answer). */
  async waitForCall(cmd, n = 1) {
    await this.waitUntil(() => this.count(cmd) >= n, `${cmd} #${n}`);
    return this.calls.filter((c) => c.cmd === cmd)[n - 1];
  }

  /** Resolves once `pred()` holds; checked now and around every bridge call. */
  waitUntil(pred, what = 'condition') {
    return new Promise((resolve, reject) => {
      const t = setTimeout(() => reject(new Error(`timed out waiting for ${what}; calls: ${this.calls.map((c) => c.cmd).join(', ')}`)), WAIT);
      const check = () => {
        if (!pred()) return false;
        clearTimeout(t);
        resolve();
        return true;
      };
      if (!check()) this.callWaiters.push(check);
    });
  }

  #notify() {
    this.callWaiters = this.callWaiters.filter((w) => !w());
  }

  async invoke(cmd, args) {
    const entry = { cmd, args, storeAtCall: Object.fromEntries(this.store) };
    this.calls.push(entry);
    this.#notify();
    const h = this.handlers[cmd] ?? (this.backend && ((a) => this.backend.invoke(cmd, a)));
    if (!h) throw `Command ${cmd} not found`;
    try {
      const answer = await h(args, this);
      // A scripted answer must have the shape of one the real backend gives. (Scripted failures
      // stand for failures a recording cannot make: their texts are the test's.)
      if (this.handlers[cmd] && this.recorded?.has(cmd) && !FREE_FORM.has(cmd)) {
        const faults = outcomeFaults(this.recorded.get(cmd), { ok: true, value: answer ?? null }, cmd);
        if (faults.length) this.console.push(`pageerror: the stand-in answers unlike the backend: ${faults.join('; ')}`);
      }
      return answer;
    } finally {
      this.#notify();
    }
  }

  emit(event, payload) {
    // as in the backend, the list an event reports is the one the next status query answers
    if (event === 'service_status_change') this.services = payload;
    return this.page.evaluate(([e, p]) => window.__MIREL_IPC__.__dispatch(e, p), [event, payload]);
  }
}

export function defaultHandlers() {
  return {
    'plugin:app|name': () => 'Mirel Agent',
    'plugin:app|version': () => '0.1.60',
    'plugin:store|load': () => 1,
    'plugin:store|get': ({ key }, s) => [s.store.has(key) ? s.store.get(key) : null, s.store.has(key)],
    'plugin:store|set': ({ key, value }, s) => void s.store.set(key, value) ?? null,
    'plugin:store|delete': ({ key }, s) => s.store.delete(key),
    'plugin:store|has': ({ key }, s) => s.store.has(key),
    'plugin:store|save': () => null,
    'plugin:secret|get': ({ account }, s) => s.secrets.get(account) ?? null,
    'plugin:secret|set': ({ account, secret }, s) => void s.secrets.set(account, secret) ?? null,
    'plugin:secret|delete': ({ account }, s) => void s.secrets.delete(account) ?? null,
    'plugin:updater|check': () => null,
    'plugin:opener|open_url': () => null,
    'plugin:process|exit': () => null,
    'plugin:platform|post_json': async ({ baseUrl, path: p, body }) => {
      // As the backend checks it: the literal prefix, then the host of an http address.
      const loopback = ['127.0.0.1', 'localhost', '[::1]'].includes(new URL(baseUrl).hostname);
      if (!baseUrl.startsWith('https://') && !(baseUrl.startsWith('http://') && loopback)) throw `地址不安全（仅允许 https 或本机 http）: ${baseUrl}`;
      const res = await fetch(baseUrl + p, { method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify(body) });
      const text = await res.text();
      let parsed = null;
      try {
        parsed = JSON.parse(text);
      } catch {
        // not JSON
      }
      return { status: res.status, body: parsed };
    },
    preflight_check: () => ({ passed: true, checks: [] }),
    check_network_cn: () => true,
    dependency_node_detect: () => ({ installed: true, version: '22.12.0', meetsRequirement: true }),
    dependency_uv_detect: () => ({ installed: true, version: '0.6.1', meetsRequirement: true }),
    dependency_local_check: () => pkg.installed(),
    dependency_local_env_init: () => true,
    dependency_local_install: () => pkg.installOk(),
    node_install_auto: () => ({ success: true, version: '22.12.0', error: null }),
    uv_install_auto: () => ({ success: true, version: '0.6.1', error: null }),
    dialog_select_directory: (_a, s) => {
      if (s.folder === null) throw '目录选择被取消';
      return s.folder;
    },
    services_restart_all: async (_a, s) => {
      await s.emit('service_status_change', serviceList(['Running']));
      return null;
    },
    services_stop_all: async (_a, s) => {
      await s.emit('service_status_change', serviceList(['Stopped']));
      return true;
    },
    services_status_all: (_a, s) => s.services ?? serviceList(['Stopped']),
    dependency_local_check_latest: () => '1.0.0',
    autolaunch_get: () => false,
    autolaunch_set: ({ enabled }) => enabled,
    log_dir_get: () => '/home/u/.local/share/mirel-agent/logs',
    open_log_directory: () => true,
    read_logs: () => [],
    permission_list: () => [],
    permission_check: ({ permission }) => ({ permission, status: 'NotDetermined', can_request: false, granted_at: null }),
    permission_open_settings: () => null,
  };
}

/**
 * The application core without a window (the ipc_harness program): JSON lines in, answers and
 * events out, with its own HOME so the settings file and logs land in a temp dir.
 */
export class HarnessBackend {
  onEvent = () => {};
  pending = new Map();
  nextId = 1;

  /** `env`: more variables for the program; `home`: a directory to use (and remove) as HOME; `args`: its arguments. */
  constructor(program, { env = {}, home, args = [] } = {}) {
    this.program = program;
    this.extraEnv = env;
    this.args = args;
    this.home = home ?? mkdtempSync(path.join(os.tmpdir(), 'mirel-ui-home-'));
  }

  /** The application data directory inside HOME. */
  get dataDir() {
    return path.join(this.home, 'data', 'com.mirel.zudad-ozizu-zavavu');
  }

  start() {
    const env = { ...process.env, ...this.extraEnv, HOME: this.home, XDG_DATA_HOME: `${this.home}/data`, XDG_CONFIG_HOME: `${this.home}/config`, XDG_CACHE_HOME: `${this.home}/cache`, MIREL_TEST_SANDBOX: this.home };
    delete env.DBUS_SESSION_BUS_ADDRESS; // secrets stay in the process, off the developer's keyring
    this.child = spawn(this.program, this.args, { env, stdio: ['pipe', 'pipe', 'pipe'] });
    this.exited = new Promise((r) => this.child.on('exit', r));
    // its console: the log records it writes beside the daily files
    this.console = '';
    this.child.stderr.setEncoding('utf8').on('data', (d) => (this.console += d));
    readline.createInterface({ input: this.child.stdout }).on('line', (line) => {
      const m = JSON.parse(line);
      if (m.event !== undefined) return this.onEvent(m.event, m.payload);
      const p = this.pending.get(m.id);
      this.pending.delete(m.id);
      if (m.ok) p?.resolve(m.value ?? null);
      else p?.reject(m.error);
    });
    return this;
  }

  invoke(cmd, args = {}) {
    const id = this.nextId++;
    return new Promise((resolve, reject) => {
      this.pending.set(id, { resolve, reject });
      this.child.stdin.write(JSON.stringify({ cmd, args, id }) + '\n');
    });
  }

  /** The settings file as the backend saved it. */
  storeFile() {
    return JSON.parse(readFileSync(path.join(this.dataDir, 'mirel_store.bin'), 'utf8'));
  }

  /** Ends the input and waits for the program's exit path; HOME stays. */
  async end() {
    this.child.stdin.end();
    return this.exited;
  }

  async stop() {
    await this.end();
    rmSync(this.home, { recursive: true, force: true });
  }
}

/** Starts the line the page logs for an action's failure that nothing on the screen told of. */
export const UNSEEN = '未提示的操作失败:';

/**
 * What the page logs that is not a failure to show: the action goes on or ends well, or the screen
 * shows the outcome its own way. Every other error or warning an action logs is a failure that
 * must be shown.
 */
const LOGGED_NOT_SHOWN = [
  'Failed to check permission ', // the permission shows as not granted (a key one's is said beside it)
  'Failed to open system settings for ', // the pane's address is opened instead
  '[Permissions] 后端无法打开完全磁盘访问面板，改用 URL Scheme:', // the same for Full Disk Access
  '[Setup] 完成步骤2失败:', // the wizard's finish writes the step again
  '[Dependencies] 查询 ', // a newest version not known: no update is offered
];

/** Begins every line that background work logs (ui/src/lib/log.ts): never an action's failure. */
const BACKGROUND = '[后台]';
/** Begins every line an action logs, with its id (ui/src/lib/log.ts, actionLog). */
const ACTION_TAG = /^\[操作 (\d+)\] /;
/** What the kit's guard logs for an action's failure that got through unhandled. */
const ACTION_FAILED = /^\[操作 \d+\] 操作失败:/;

// In the page before any script: the bridge, forwarding every call to the Node side; and a watch
// for failures nobody saw. Every action a kit control runs has an id: from its call until its
// promise settles (its control may be gone by then) the page lists it in data-actions-running on
// the document element, begins the lines it logs with "[操作 <id>]", and marks the toasts, dialogs
// and alerts that show its outcome with data-action=<id>. An error or warning an action logs (but
// those above) must be matched by an error or warning it showed itself, whatever else is on the
// screen; one it logs after it ended came from work it handed on without awaiting. A line that is
// neither an action's nor background work's belongs to nobody: a fault of its own.
const SHOWN = '.mk-toast-error, .mk-toast-warning, [data-dialog-kind=error], .mk-alert-error, .mk-alert-warning, [data-notice-kind=error]';
const UNSEEN_WATCH = `
(() => {
  const running = () => new Set((document.documentElement.getAttribute('data-actions-running') || '').split(' ').filter(Boolean));
  const exempt = (line) => line.startsWith(${JSON.stringify(BACKGROUND)}) || ${JSON.stringify(LOGGED_NOT_SHOWN)}.some((p) => line.startsWith(p));
  const tag = new RegExp(${JSON.stringify(ACTION_TAG.source)});
  const logged = new Map();
  const shown = new Set();
  const faults = [];
  const fault = (line) => {
    faults.push(line);
    console.log(line);
  };
  const text = (a) => {
    if (typeof a === 'string') return a;
    if (a instanceof Error) return a.message;
    try {
      return JSON.stringify(a);
    } catch {
      return String(a);
    }
  };
  for (const level of ['error', 'warn']) {
    const log = console[level].bind(console);
    console[level] = (...args) => {
      const line = args.map(text).join(' ');
      const m = tag.exec(line);
      if (!exempt(m ? line.slice(m[0].length) : line)) {
        if (!m) fault(${JSON.stringify(UNSEEN)} + ' (neither an action\\'s nor marked as background work) ' + line);
        else if (!running().has(m[1])) fault(${JSON.stringify(UNSEEN)} + ' (logged after its action ended: work it handed on without awaiting it) ' + line);
        else logged.set(m[1], [...(logged.get(m[1]) || []), line]);
      }
      log(...args);
    };
  }
  const showers = (n, inside) => {
    if (n.nodeType !== 1) return [];
    const all = [...(n.matches(${JSON.stringify(SHOWN)}) ? [n] : []), ...(inside ? n.querySelectorAll(${JSON.stringify(SHOWN)}) : [])];
    return all.map((el) => el.closest('[data-action]')?.getAttribute('data-action')).filter(Boolean);
  };
  const verdict = (id) => {
    const lines = logged.get(id);
    if (!lines || running().has(id)) return;
    logged.delete(id);
    if (!shown.has(id)) fault(${JSON.stringify(UNSEEN)} + ' ' + lines.join(' | '));
  };
  // the verdict on an ended action waits for what its end rendered (a macrotask: the page clock
  // holds no message channel)
  const later = new MessageChannel();
  const due = new Set();
  later.port1.onmessage = () => {
    for (const id of due) verdict(id);
    due.clear();
  };
  new MutationObserver((records) => {
    for (const r of records) for (const id of r.type === 'attributes' ? showers(r.target, false) : [...r.addedNodes].flatMap((n) => showers(n, true))) shown.add(id);
    const now = running();
    const ended = [...logged.keys()].filter((id) => !now.has(id) && !due.has(id));
    if (ended.length) {
      ended.forEach((id) => due.add(id));
      later.port2.postMessage(0);
    }
  }).observe(document, { subtree: true, childList: true, attributes: true, attributeFilter: ['data-actions-running', 'class', 'data-notice-kind', 'data-action'] });
  // the harness asks before it closes the page: every ended action judged, the faults so far
  window.__mirelUnseen = () => {
    for (const id of [...logged.keys()]) verdict(id);
    return faults;
  };
})();
`;

const BRIDGE = `
(() => {
  const listeners = new Map();
  let next = 1;
  window.__MIREL_IPC__ = {
    invoke(cmd, args) {
      return window.__mirelIpc(cmd, args === undefined ? {} : args).then((r) => (r.ok ? r.value : Promise.reject(r.error)));
    },
    listen(event, handler) {
      const id = next++;
      listeners.set(id, { event, handler });
      return Promise.resolve(id);
    },
    unlisten(event, id) {
      listeners.delete(id);
      return Promise.resolve();
    },
    __dispatch(event, payload) {
      for (const l of [...listeners.values()]) if (l.event === event) l.handler({ event, payload });
    },
    __listenerCount(event) {
      return [...listeners.values()].filter((l) => l.event === event).length;
    },
  };
})();
`;

// ---- browser ----

export class Browser {
  async start() {
    this.dir = mkdtempSync(path.join(os.tmpdir(), 'mirel-ui-chromium-'));
    this.context = await chromium.launchPersistentContext(this.dir, {
      executablePath: CHROMIUM,
      headless: true,
      viewport: { width: 960, height: 640 },
      args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
    });
    this.scenarios = new Map();
    await this.context.addInitScript({ content: BRIDGE + UNSEEN_WATCH });
    await this.context.exposeBinding('__mirelIpc', async ({ page }, cmd, args) => {
      const s = this.scenarios.get(page);
      if (!s) return { ok: false, error: 'no scenario' };
      return outcomeOf(() => s.invoke(cmd, args));
    });
    this.server = await serveDist();
    return this;
  }

  /** A fresh page on the built UI with the scenario as its backend; the page clock is installed. */
  async open(scenario, { initScript } = {}) {
    for (const p of this.context.pages()) if (!this.scenarios.has(p)) await p.close();
    const page = await this.context.newPage();
    page.setDefaultTimeout(WAIT);
    scenario.page = page;
    scenario.recorded = this.recorded;
    this.scenarios.set(page, scenario);
    page.on('console', (m) => scenario.console.push(m.text()));
    page.on('pageerror', (e) => scenario.console.push('pageerror: ' + e.message));
    // The clock belongs to the whole context: a test that stopped it must not stop the next one.
    await page.clock.install();
    await page.clock.resume();
    if (initScript) await page.addInitScript({ content: initScript });
    await page.goto(this.server.url);
    return page;
  }

  /**
   * Closes the page; an uncaught script error during its life fails the test, and so does an
   * action's failure the user never saw: one that only the kit's guard caught, or one that an
   * action logged without showing it (with MIREL_UI_STRICT set, so does a React warning: useful
   * against a development build).
   */
  async closePage(page) {
    const s = this.scenarios.get(page);
    this.scenarios.delete(page);
    // the watch's verdicts on actions that ended just now, before the page goes
    const unseen = await page.evaluate(() => window.__mirelUnseen?.() ?? []).catch(() => []);
    await page.close();
    const fault = (l) => l.startsWith('pageerror:') || ACTION_FAILED.test(l) || l.startsWith(UNSEEN) || (process.env.MIREL_UI_STRICT && l.startsWith('Warning:'));
    const errors = [...new Set([...(s?.console.filter(fault) ?? []), ...unseen])];
    if (errors.length) throw new Error(errors.join('\n'));
  }

  async stop() {
    await this.context?.close();
    await this.server?.close();
    rmSync(this.dir, { recursive: true, force: true });
  }
}

/**
 * Resolves once `pred()` holds (or resolves true), polled: for things no bridge call marks, such as
 * console lines or the page's own state.
 */
export async function until(pred, what = 'condition') {
  const end = Date.now() + WAIT;
  while (!(await pred())) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 25));
  }
}

/** Makes the page believe it runs on macOS. */
export const MACOS = `Object.defineProperty(Navigator.prototype, 'platform', { get: () => 'MacIntel' });
Object.defineProperty(Navigator.prototype, 'userAgentData', { get: () => ({ platform: 'macOS' }) });`;

/** Opens the main window on the given tab (by its menu label, or by the navigation event). */
export async function openTab(browser, scenario, tab, opts) {
  const page = await browser.open(scenario, opts);
  await page.locator('.app-content[data-active-tab=client]').waitFor({ timeout: WAIT });
  if (tab === 'client') return page;
  const label = { settings: '设置', dependencies: '依赖', permissions: '授权', about: '关于' }[tab];
  if (label) await page.locator('.app-menu-item', { hasText: label }).click();
  else {
    await page.waitForFunction(() => window.__MIREL_IPC__.__listenerCount('navigate-to-tab') > 0, null, { timeout: WAIT });
    await scenario.emit('navigate-to-tab', tab);
  }
  await page.locator(`.app-content[data-active-tab=${tab}]`).waitFor({ timeout: WAIT });
  return page;
}

/** Stops the page clock at its current time: from here on timers fire only through runFor. */
export async function pauseClock(page) {
  // The page's time moves on while we ask for it: aim a little ahead, further on each retry.
  for (let margin = 5; ; margin *= 4) {
    const now = await page.evaluate(() => Date.now());
    try {
      return await page.clock.pauseAt(now + margin);
    } catch (e) {
      if (!String(e).includes('to the past') || margin > 5000) throw e;
    }
  }
}

/** Saves a screenshot as a test artefact and checks that it shows more than a blank page. */
export async function screenshot(page, name) {
  mkdirSync(ARTIFACTS, { recursive: true });
  const file = path.join(ARTIFACTS, `${name}.png`);
  await page.screenshot({ path: file });
  const colours = Number(execFileSync('identify', ['-format', '%k', file]).toString().trim());
  if (!(colours > 16)) throw new Error(`screenshot ${file} looks blank (${colours} colours)`);
  return file;
}
