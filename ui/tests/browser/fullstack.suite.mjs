// The UI against the application core itself (the ipc_harness program): real store file, secret
// store, platform plugin over HTTP to the fake platform, and the real service commands.
import assert from 'node:assert/strict';
import { chmodSync, copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { describe, test } from 'node:test';
import { FREE_FORM, FakePlatform, HarnessBackend, Scenario, WAIT, defaultHandlers, outcomeFaults, outcomeOf, screenshot, until, withStack } from './harness.mjs';

const PROGRAM = process.env.MIREL_IPC_HARNESS;
const STANDIN = process.env.MIREL_SIDECAR_STANDIN;

/** Every process below `pid`, from the parent links in /proc. */
function descendants(pid) {
  const parent = new Map();
  for (const d of readdirSync('/proc')) {
    if (!/^\d+$/.test(d)) continue;
    try {
      const stat = readFileSync(`/proc/${d}/stat`, 'utf8');
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      if (fields[0] !== 'Z') parent.set(Number(d), Number(fields[1]));
    } catch {
      // gone meanwhile
    }
  }
  const out = [];
  const walk = (p) => {
    for (const [child, pp] of parent) if (pp === p) out.push(child), walk(child);
  };
  walk(pid);
  return out;
}

/** Reads a progress stream until its end_turn event; resolves with the event names seen. */
async function readTurn(url) {
  const ctrl = new AbortController();
  const timer = setTimeout(() => ctrl.abort(), WAIT);
  const names = [];
  let endData = null;
  try {
    const res = await fetch(url, { signal: ctrl.signal, headers: { accept: 'text/event-stream' } });
    const decoder = new TextDecoder();
    let buf = '';
    for await (const chunk of res.body) {
      buf += decoder.decode(chunk, { stream: true });
      let i;
      while ((i = buf.indexOf('\n\n')) >= 0) {
        const block = buf.slice(0, i);
        buf = buf.slice(i + 2);
        const name = /^event: ?(.*)$/m.exec(block)?.[1];
        if (!name) continue;
        names.push(name);
        if (name === 'end_turn') endData = JSON.parse(/^data: ?(.*)$/m.exec(block)[1]);
      }
      if (endData) break;
    }
  } finally {
    clearTimeout(timer);
    ctrl.abort();
  }
  return { names, endData };
}

async function withBackend(store, body) {
  const backend = new HarnessBackend(PROGRAM).start();
  try {
    const rid = await backend.invoke('plugin:store|load', { path: 'mirel_store.bin' });
    for (const [key, value] of Object.entries(store)) await backend.invoke('plugin:store|set', { rid, key, value });
    await backend.invoke('plugin:store|save', { rid });
    await body(backend);
  } finally {
    await backend.stop();
  }
}

export default function (env) {
  describe('the shape check of scripted answers', () => {
    const real = (value) => ({ ok: true, value });
    for (const [name, recorded, outcome, faults] of [
      ['the same types', [real({ a: 1, b: null, c: ['x'] })], real({ a: 2, b: null, c: ['y', 'z'] }), []],
      ['null for a value', [real({ a: 'x' })], real({ a: null }), ['answer.a: null where the backend answers string']],
      ['a value for null', [real({ a: null })], real({ a: 'x' }), ['answer.a: string where the backend answers null']],
      ['a member left out', [real({ a: 1, b: 2 })], real({ a: 1 }), ['answer.b: missing, the backend always sends it']],
      ['a member added', [real({ a: 1 })], real({ a: 1, z: 0 }), ["answer.z: no such member in the backend's answer"]],
      ['list items at their place', [real([{ pid: null }, { pid: 7 }])], real([{ pid: null }, { pid: null }]), ['answer[1].pid: null where the backend answers number']],
      ['one of several recorded answers', [real({ v: 'x', e: null }), real({ v: null, e: 'x' })], real({ v: null, e: 'y' }), []],
      ['neither recorded answer', [real({ v: 'x', e: null }), real({ v: null, e: 'x' })], real({ v: null, e: null }), ['answer.v: null where the backend answers string']],
      ['the recorded rejection', [{ ok: false, error: '目录选择被取消' }], { ok: false, error: '目录选择被取消' }, []],
      ['another rejection text', [{ ok: false, error: '目录选择被取消' }], { ok: false, error: 'cancelled' }, ['answer: rejects with "cancelled" where the backend rejects with "目录选择被取消"']],
      ['an answer for a rejection', [{ ok: false, error: '目录选择被取消' }], real(null), ['answer: answers null where the backend rejects']],
    ]) {
      test(name, () => assert.deepEqual(outcomeFaults(recorded, outcome), faults));
    }
  });

  describe('against the application core', { skip: PROGRAM ? false : 'MIREL_IPC_HARNESS not set' }, () => {
    test('sign-in brings the four services up, a chat runs the scripted agent, sign-out leaves no child process', { skip: STANDIN ? false : 'MIREL_SIDECAR_STANDIN not set' }, async () => {
      env.platform.reset();
      await withStack(env, { 'setup.completed': true }, async ({ backend, app, ports: { agent: agentPort }, agentLog }) => {
        const s = new Scenario({ backend });
        const page = await env.browser.open(s);
        const form = page.locator('form.login-form');
        await form.locator('input[name=username]').fill('stack_user');
        await form.locator('input[name=password]').fill('code-1');
        await form.locator('button[type=submit]').click();
        await page.locator('.account-card').waitFor({ timeout: WAIT });

        // the restart after the sign-in: every service up, in the backend and on the page
        await page.locator('.services-count .mk-tag', { hasText: '4/4' }).waitFor({ timeout: 60_000 }).catch((e) => {
          console.log('DEBUG', s.console.filter((l) => /失败|Error|error|重启/.test(l)).join('\n'));
          throw e;
        });
        await page.getByText('所有服务运行正常').waitFor({ timeout: WAIT });
        const status = await backend.invoke('services_status_all');
        assert.deepEqual(status.map((x) => [x.service_type, x.state]), [
          ['MirelFileServer', 'Running'],
          ['MirelLanproxy', 'Running'],
          ['Drovik', 'Running'],
          ['McpProxy', 'Running'],
        ]);
        const lanArgs = JSON.parse(readFileSync(path.join(app, 'standin', 'mirel-lanproxy.record.jsonl'), 'utf8').trim().split('\n').pop()).argv;
        assert.deepEqual(lanArgs.slice(1, 5), ['-s', 'proxy.example.test', '-p', '4900']);
        assert.ok(!(await page.getByRole('button', { name: '开始会话' }).isDisabled()));
        await screenshot(page, 'client-page-services');

        // a chat on the runner's port: the scripted agent runs the turn to its end
        const chat = await fetch(`http://127.0.0.1:${agentPort}/computer/chat`, {
          method: 'POST',
          headers: { 'content-type': 'application/json' },
          body: JSON.stringify({ user_id: 'stack_user', project_id: 'ui-stack', prompt: 'slow:10' }),
        });
        assert.equal(chat.status, 200);
        const sid = (await chat.json()).data.session_id;
        const turn = await readTurn(`http://127.0.0.1:${agentPort}/computer/progress/${sid}`);
        assert.equal(turn.endData.data.reason, 'EndTurn');
        assert.ok(turn.names.includes('agent_message_chunk') || turn.endData.data.description === 'Agent 当前无在执行任务', turn.names.join());
        const received = readFileSync(agentLog, 'utf8').trim().split('\n').map((l) => JSON.parse(l));
        assert.ok(received.some((m) => m.method === 'session/prompt' && JSON.stringify(m.params.prompt).includes('slow:10')));

        // sign-out stops every service and leaves no process behind
        await page.getByRole('button', { name: '退出' }).click();
        await page.locator('form.login-form').waitFor({ timeout: WAIT });
        await s.waitForCall('services_stop_all', 2);
        await page.locator('.services-count .mk-tag', { hasText: '0/4' }).waitFor({ timeout: WAIT });
        const after = await backend.invoke('services_status_all');
        assert.deepEqual(after.map((x) => x.state), ['Stopped', 'Stopped', 'Stopped', 'Stopped']);
        await until(() => descendants(backend.child.pid).length === 0, 'no child process of the application').catch((e) => {
          const left = descendants(backend.child.pid).map((p) => readFileSync(`/proc/${p}/cmdline`, 'utf8').replace(/\0/g, ' '));
          throw new Error(`${e.message}: ${left.join('; ')}`);
        });
        await env.browser.closePage(page);
      });
    });

    test('secrets given to the application or printed by its agent reach no log file, console output, answer or page', { skip: STANDIN ? false : 'MIREL_SIDECAR_STANDIN not set' }, async () => {
      env.platform.reset();
      const secret = {
        query: 'QUERYtok-7f3a91', header: 'HDRtok-c41e08', oauth: 'QmFzZTY0UGFzc3dvcmQ=', registry: 'REGpw-5b2d7e',
        index: 'IDXpw-9e61c4', proxy: 'PRXpw-2a8f3d', stderr: 'CAROLpw-6d0b95', rpc: 'DAVEpw-13c7ae', start: 'EVEpw-80f2b1',
        store: 'STOREpw-4c9e2d',
        // known to the application only: printed where no pattern can tell them
        clientKey: 'CLIENTkey-77aa1b', tunnel: 'TUNNELpw-3f5e', apiKey: 'sk-live-Kq8 #2x', mcpProxy: 'MCPPXpw-61d0',
        // cut: a URL across a record's cut, a long password under the 50-character excerpt
        cut: 'CUTpw-0e4f71', excerpt: 'EXCERPTpw-aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa',
        // in another program's log file, which the logs page reads
        foreign: 'FOREIGNpw-5d21', foreignToken: 'FTOKEN-9b3c7e',
        // held in the units programs print them: a hosted server's path token, a chat's key in
        // its prompt too, a custom agent's arguments and environment override
        pathToken: 'Tk9xQ2mZ7pLw4vR8', promptKey: 'CTXkey-81f2 #z', agentKey: 'AGENTkey-77 #q',
        pat: 'ghp_16C7e42F292c6912E7710c838347Ae178B4a',
      };
      const registryArg = `https://oauth2:${secret.oauth}@git.example.test/`;
      const mcpConfig = JSON.stringify({ mcpServers: {
        remote: { url: `https://mcp.example.test/sse?api_key=${secret.query}` },
        hosted: { url: 'https://mcp.example.test/mcp', headers: { Authorization: `Bearer ${secret.header}` } },
        tools: { command: 'node', args: ['tools.js', '--registry', registryArg] },
        pathy: { url: `https://mcp.example.test/v1/${secret.pathToken}/sse` },
        // values under secret names that read as the application's own words and names: held,
        // yet no state of an event, no rejection of a page's call may change for them
        words: { command: 'node', args: ['words.js'], env: { DB_PASSWORD: 'production', STATE_TOKEN: 'Running', NODE_ENV: 'production' } },
      } });
      const answers = [];
      const seen = (what, value) => answers.push([what, typeof value === 'string' ? value : JSON.stringify(value)]);
      const vars = {
        npm_config_registry: `https://bob:${secret.registry}@registry.example.test/`,
        UV_INDEX_URL: `https://bob:${secret.index}@pypi.example.test/simple/`,
        PIP_INDEX_URL: `https://bob:${secret.index}@pypi.example.test/simple/`,
        HTTPS_PROXY: `bob:${secret.proxy}@proxy.example.test:3128`,
        MIREL_LOG: 'debug',
      };
      // a proxy that prints the servers it serves, as it got them, and a LAN proxy that prints its
      // arguments (the tunnel's password without a scheme, the client key after "-k")
      const controls = {
        'mcp-proxy': { stderr: [`serving remote at https://mcp.example.test/sse?api_key=${secret.query} and tools with --registry ${registryArg}`,
          `hosted token ${secret.header}`, `pathy session ${secret.pathToken}`] },
        'mirel-lanproxy': { echo_args: true },
      };
      const stored = {
        'setup.completed': true, 'setup.mcp_proxy_config': mcpConfig, 'auth.saved_key': secret.clientKey,
        'lanproxy.server_host': `bob:${secret.tunnel}@tunnel.example.test`, 'lanproxy.server_port': 4900,
      };
      let foreignLog;
      await withStack(env, stored, async ({ backend, root, agentLog, ports: { agent: agentPort } }) => {
        const events = [];
        backend.onEvent = (event, payload) => events.push([event, payload]);
        seen('restart', await backend.invoke('services_restart_all').catch((e) => e));
        // structured fields and the application's own parts of a rejection are not masked
        const states = events.filter(([e]) => e === 'service_status_change').flatMap(([, list]) => list.map((x) => x.state));
        assert.ok(states.length === 4 && states.every((x) => ['Running', 'Stopped'].includes(x)), JSON.stringify(events));
        seen('events', events);
        assert.equal(await backend.invoke('plugin:store|load', { path: '../production/settings.bin' }).catch((e) => e),
          'invalid store path: ../production/settings.bin');
        assert.equal(await backend.invoke('permission_check', { permission: 'production' }).catch((e) => e),
          'Unknown permission: production');
        seen('mcp_proxy_restart', await backend.invoke('mcp_proxy_restart', { configJson: mcpConfig }).catch((e) => e));
        seen('status', await backend.invoke('services_status_all'));

        const chat = async (project_id, prompt, agent_config) => {
          const res = await fetch(`http://127.0.0.1:${agentPort}/computer/chat`, {
            method: 'POST',
            headers: { 'content-type': 'application/json' },
            body: JSON.stringify({ user_id: 'u', project_id, prompt, agent_config }),
          });
          const text = await res.text();
          seen(`chat ${project_id}`, text);
          return JSON.parse(text);
        };
        const stream = async (sid) => {
          const res = await fetch(`http://127.0.0.1:${agentPort}/computer/progress/${sid}`, { headers: { accept: 'text/event-stream' } });
          const reader = res.body.getReader();
          let text = '';
          const decoder = new TextDecoder();
          const deadline = Date.now() + WAIT;
          while (!/^event: ?(end_turn|error)/m.test(text) && Date.now() < deadline) {
            const { value, done } = await reader.read();
            if (done) break;
            text += decoder.decode(value, { stream: true });
          }
          await reader.cancel();
          seen(`stream ${sid}`, text);
          return text;
        };
        // a context server with the registry argument; the agent prints a credentialed address, and
        // the environment it inherited (a proxy without a scheme among it)
        const contexts = { context_servers: { tools: { source: 'custom', enabled: true, command: 'node', args: ['tools.js', '--registry', registryArg, secret.promptKey], env: {} } } };
        const first = await chat('secrets', `stderr:npm http fetch GET 200 https://carol:${secret.stderr}@registry.example.test/x 35ms ${secret.promptKey}`, contexts);
        assert.equal(first.code, '0000', JSON.stringify(first));
        assert.match(await stream(first.data.session_id), /end_turn/);
        const inherited = await chat('secrets', 'env:HTTPS_PROXY,npm_config_registry,UV_INDEX_URL', contexts);
        assert.match(await stream(inherited.data.session_id), /end_turn/);
        // its JSON-RPC error quotes one
        const second = await chat('secrets', `fail:-32603:npm error 401 https://dave:${secret.rpc}@registry.example.test/x`, contexts);
        assert.match(await stream(second.data.session_id), /https:\/\/\*\*\*\*@registry\.example\.test\/x/);
        // an agent that prints one and exits at start: its stderr tail is in the answer
        const start = { agent_server: { env: { SCRIPTED_AGENT_EXIT_AT_START: '1', SCRIPTED_AGENT_START_STDERR: `fetch https://eve:${secret.start}@registry.example.test/ failed` } } };
        const failed = await chat('exits', 'hello', start);
        assert.match(failed.data?.error ?? failed.message ?? '', /registry\.example\.test/, JSON.stringify(failed));
        // a custom agent that prints its arguments one a line and its environment override, and exits
        const custom = { agent_server: { command: '/bin/sh', env: { GH_PAT: secret.pat },
          args: ['-c', 'for a in "$@"; do echo "$a" >&2; done; echo "pat $GH_PAT" >&2; exit 3', 'sh', '--api-key', secret.agentKey] } };
        const customFailed = await chat('custom', 'hello', custom);
        assert.match(customFailed.data?.error ?? customFailed.message ?? '', /stderr 最后输出[\s\S]*pat \*\*\*/, JSON.stringify(customFailed));
        await until(() => /Claude Code Agent stderr: UV_INDEX_URL/.test(backend.console), 'the agent stderr lines in the console');
        // a context server that cannot start: node's spawn error prints its arguments one a line
        const unstartable = {
          context_servers: { tools: { source: 'custom', enabled: true, command: 'mirel-no-such-mcp', env: {},
            args: ['-y', 'some-mcp', '--api-key', secret.apiKey, '--proxy', `bob:${secret.mcpProxy}@proxy.test:3128`] } },
          agent_server: { env: { SCRIPTED_AGENT_START_MCP: 'print' } },
        };
        const spawnError = await chat('spawn', 'echo:started anyway', unstartable);
        assert.match(await stream(spawnError.data.session_id), /end_turn/);
        await until(() => /spawnargs/.test(backend.console), 'the spawn error in the console');
        // a record cut where a URL stands, and an excerpt of a message nobody is streaming
        const cutLine = `stderr:${'x'.repeat(64 * 1024 - 24)} https://frank:${secret.cut}@registry.example.test/ end`;
        const cut = await chat('cut', cutLine, contexts);
        assert.match(await stream(cut.data.session_id), /end_turn/);
        const unread = await chat('unread', `echo:https://gina:${secret.excerpt}@h.example.test/`, contexts);
        assert.equal(unread.code, '0000', JSON.stringify(unread));
        await until(() => /SSE sender 不存在.*agent_message_chunk/.test(backend.console), 'the unread message in the log');
        await until(() => /Lanproxy stdout/.test(backend.console), 'the LAN proxy output in the log');
        // another program's log file beside ours, as the logs page reads it
        const logDir = await backend.invoke('log_dir_get');
        foreignLog = path.join(logDir, 'mcp-proxy.log');
        writeFileSync(foreignLog,
          `proxy start https://hank:${secret.foreign}@r.example.test/ token=${secret.foreignToken}\n`);
        // every line read_logs gives: ours come first, so the foreign line is among them whatever
        // the application logs meanwhile
        const logLines = await backend.invoke('read_logs', { count: 0xffffffff });
        seen('read_logs', logLines);
        // the logger's own records are masked in their message, never in their header
        assert.ok(logLines.some((l) => l.includes('zudad::plugins::secret: [Secret] ⚠️')), 'the secret store record, header whole');
        // the page over it all (its start-up stops the services: no saved key)
        const s = new Scenario({ backend });
        const page = await env.browser.open(s);
        await s.waitForCall('services_stop_all');
        seen('page', await page.locator('body').innerText());
        await env.browser.closePage(page);
        seen('stop', await backend.invoke('services_stop_all'));
        await backend.end();

        const logs = [];
        const walk = (dir) => {
          for (const e of readdirSync(dir, { withFileTypes: true })) {
            const p = path.join(dir, e.name);
            if (e.isDirectory()) walk(p);
            else if (e.isFile() && /^mirel-agent\.log|\.log$/.test(e.name) && p !== agentLog && p !== foreignLog) logs.push(p);
          }
        };
        walk(root);
        assert.ok(logs.some((f) => path.basename(f).startsWith('mirel-agent.log')), logs.join());
        const written = [...logs.map((f) => [f, readFileSync(f, 'utf8')]), ['console', backend.console], ...answers, ...s.console.map((l) => ['page console', l])];
        // what was logged went through the masks, not around them
        for (const part of ['api_key=***', 'https://****@git.example.test/', 'https://****@registry.example.test/x', 'HTTPS_PROXY=****@proxy',
          "'--api-key',", '[Lanproxy stdout]', '…[line cut', 'https://****@r.example.test/', 'https://mcp.example.test/v1/***/sse',
          'hosted token ***', 'pathy session ***', `启动 Agent 命令: ${backend.dataDir}/node_modules/.bin/`])
          assert.ok(written.some(([, text]) => text.includes(part)), `nothing logged ${part}`);
        // the application's own data directory is no secret (the proxy's servers get it as their mark)
        for (const [where, text] of written) assert.ok(!text.includes('***/node_modules'), `a path masked in ${where}`);
        for (const [where, text] of written)
          for (const [name, value] of Object.entries(secret)) {
            assert.ok(!text.includes(value), `${name} in ${where}: ${text.slice(Math.max(0, text.indexOf(value) - 200), text.indexOf(value) + 100)}`);
            if (name === 'oauth') assert.ok(!text.includes(value.slice(0, -1)), `the oauth password less its padding in ${where}`);
          }
      }, { vars, controls });

      // a settings file that does not parse where a password stands: the page names the file, not it
      const backend = new HarnessBackend(PROGRAM);
      const file = path.join(backend.dataDir, 'mirel_store.bin');
      mkdirSync(backend.dataDir, { recursive: true });
      writeFileSync(file, `{"setup.npm_registry": "https://bob:${secret.store}\\q@r.test/"}`, { mode: 0o600 });
      backend.start();
      try {
        const page = await env.browser.open(new Scenario({ backend }));
        const screen = page.locator('.store-error');
        await screen.waitFor({ timeout: WAIT });
        const shown = await screen.innerText();
        assert.ok(shown.includes(file) && !shown.includes(secret.store), shown);
        await env.browser.closePage(page);
        await backend.end();
        assert.ok(!backend.console.includes(secret.store), backend.console);
      } finally {
        await backend.stop();
      }
    });

    test('a fresh setup through the wizard, then stop all, then start all', { skip: STANDIN ? false : 'MIREL_SIDECAR_STANDIN not set' }, async () => {
      env.platform.reset();
      await withStack(env, {}, async ({ backend }) => {
        // the network probe's outside hosts are out of reach here
        const s = new Scenario({ backend, handlers: { check_network_cn: () => true } });
        const page = await env.browser.open(s);
        await page.locator('form.setup-step1').waitFor({ timeout: 60_000 });
        await page.getByRole('button', { name: '下一步' }).click();
        const form = page.locator('form.setup-step2');
        await form.locator('input[name=domain]').fill(env.platform.base);
        await form.locator('input[name=username]').fill('fresh_user');
        await form.locator('input[name=password]').fill('code-1');
        await form.locator('button[type=submit]').click();
        await page.getByText('初始化完成').waitFor({ timeout: 60_000 });
        await page.locator('.account-card').waitFor({ timeout: WAIT });
        const tag = page.locator('.services-count .mk-tag');
        await tag.filter({ hasText: '4/4' }).waitFor({ timeout: 60_000 });

        await page.getByRole('button', { name: '停止全部' }).click();
        await tag.filter({ hasText: '0/4' }).waitFor({ timeout: WAIT });
        // the pre-check of the client page finds what the wizard found
        await page.locator('.services button:not([disabled])', { hasText: '启动全部' }).click({ timeout: WAIT });
        await page.locator('.mk-toast-success', { hasText: '服务启动成功' }).waitFor({ timeout: 60_000 });
        await tag.filter({ hasText: '4/4' }).waitFor({ timeout: WAIT });
        assert.equal(await page.getByText('缺少必需依赖，无法启动服务').count(), 0);
        await env.browser.closePage(page);
      });
    });

    test('a platform that answers after 20 s, with three submissions meanwhile: one registration, signed in', async () => {
      env.platform.reset();
      let arrived;
      const first = new Promise((r) => (arrived = r));
      // longer than the backend's old 15 s limit, well inside the page's 30 s
      env.platform.respond = async () => {
        arrived();
        await new Promise((r) => setTimeout(r, 20_000));
        return { status: 200, body: { code: '0000', data: FakePlatform.registration() } };
      };
      await withBackend({ 'setup.completed': true, 'setup.server_host': env.platform.base }, async (backend) => {
        const s = new Scenario({ backend });
        const page = await env.browser.open(s);
        const form = page.locator('form.login-form');
        await form.locator('input[name=username]').fill('patient_user');
        await form.locator('input[name=password]').fill('code-1');
        await form.locator('button[type=submit]').click();
        await first;
        await form.locator('input[name=password]').press('Enter');
        await form.locator('button[type=submit]').click({ force: true });
        await page.locator('.account-card').waitFor({ timeout: 60_000 });
        await s.waitForCall('services_restart_all');
        assert.equal(env.platform.requests.length, 1);
        assert.equal(s.count('services_restart_all'), 1);
        await env.browser.closePage(page);
      });
      env.platform.reset();
    });

    test('a settings file that does not parse: the page names it, and it stays as it was', async () => {
      const backend = new HarnessBackend(PROGRAM);
      const file = path.join(backend.dataDir, 'mirel_store.bin');
      mkdirSync(backend.dataDir, { recursive: true });
      const bytes = '{"setup.completed": true, "setup.agent_port": 600';
      writeFileSync(file, bytes, { mode: 0o600 });
      backend.start();
      try {
        const s = new Scenario({ backend });
        const page = await env.browser.open(s);
        const screen = page.locator('.store-error');
        await screen.waitFor({ timeout: WAIT });
        assert.ok((await screen.innerText()).includes(file), await screen.innerText());
        assert.equal(await page.locator('.wizard, .app-container').count(), 0);
        await env.browser.closePage(page);
        await backend.end();
        assert.equal(readFileSync(file, 'utf8'), bytes);
      } finally {
        await backend.stop();
      }
    });

    test('the scripted stand-in answers as the recorded backend does', { skip: env.browser?.recorded || STANDIN ? false : 'no recording' }, async () => {
      const recorded = env.browser.recorded;
      const defaults = defaultHandlers();
      const faults = [];
      for (const [cmd, cases] of recorded) {
        if (FREE_FORM.has(cmd) || !defaults[cmd]) continue;
        for (const { args, where } of cases) {
          // the stand-in as the recording ran: the folder dialog picks a folder on the stack only
          const s = new Scenario({ folder: where === 'stack' ? '/srv/picked' : null });
          s.page = { evaluate: async () => {} };
          faults.push(...outcomeFaults(cases, await outcomeOf(() => defaults[cmd](args, s)), `${cmd} ${JSON.stringify(args)}`));
        }
      }
      assert.deepEqual(faults, []);
      // the log directory has the backend's layout, not only its type
      assert.match(recorded.get('log_dir_get')[0].value, /\/data\/mirel-agent\/logs$/);
      assert.match(defaults.log_dir_get(), /\/\.local\/share\/mirel-agent\/logs$/);
      // stand-in answers that passed the looser check before, against the recording
      const caught = [
        ['autolaunch_set', { ok: true, value: 'on' }, ['autolaunch_set: string where the backend answers boolean']],
        ['autolaunch_set', { ok: true, value: null }, ['autolaunch_set: null where the backend answers boolean']],
        ['open_log_directory', { ok: true, value: null }, ['open_log_directory: null where the backend answers boolean']],
        ['dialog_select_directory', { ok: true, value: null }, ['dialog_select_directory: null where the backend answers string']],
        ['dialog_select_directory', { ok: false, error: 'cancelled' }, ['dialog_select_directory: rejects with "cancelled" where the backend rejects with "目录选择被取消"']],
        ['services_stop_all', { ok: false, error: 'x' }, ['services_stop_all: rejects with "x" where the backend answers']],
        ['permission_check', { ok: true, value: 'NotDetermined' }, ['permission_check: string where the backend answers object']],
        [
          'dependency_local_check',
          { ok: true, value: { installed: true, version: '1.0.0' } },
          ['dependency_local_check.binPath: missing, the backend always sends it', 'dependency_local_check.bundled: missing, the backend always sends it'],
        ],
        ['dependency_local_install', { ok: true, value: { success: true, version: '1.0.0', binPath: '/x/bin', error: null, log: '' } }, ["dependency_local_install.log: no such member in the backend's answer"]],
        ['node_install_auto', { ok: true, value: { success: true, version: null, error: null } }, ['node_install_auto.version: null where the backend answers string']],
      ];
      for (const [cmd, outcome, want] of caught) assert.deepEqual(outcomeFaults(recorded.get(cmd), outcome, cmd), want, `${cmd} ${JSON.stringify(outcome)}`);
    });

    test('nothing saved: the real stop-all and its event set the badge', async () => {
      await withBackend({ 'setup.completed': true }, async (backend) => {
        const s = new Scenario({ backend });
        const page = await env.browser.open(s);
        await s.waitForCall('services_stop_all');
        await page.locator('.mk-badge', { hasText: '已停止' }).waitFor({ timeout: WAIT });
        assert.equal(s.count('services_stop_all'), 1);
        await env.browser.closePage(page);
        await backend.invoke('plugin:store|save', { rid: 1 });
        const file = backend.storeFile();
        assert.equal(file['config.version'], '1');
        assert.equal(file['setup.mcp_proxy_port'], 18099);
      });
    });

    test('sign-in through the platform plugin: keys and LAN proxy values saved, the auth code kept out of the file', async () => {
      env.platform.reset();
      await withBackend({ 'setup.completed': true, 'setup.server_host': env.platform.base }, async (backend) => {
        const s = new Scenario({ backend });
        const page = await env.browser.open(s);
        const form = page.locator('form.login-form');
        await form.locator('input[name=username]').fill('full_stack');
        await form.locator('input[name=password]').fill('code-from-profile');
        await form.locator('button[type=submit]').click();
        await page.locator('.account-card').waitFor({ timeout: WAIT });
        const [req] = env.platform.requests;
        assert.ok(!('savedKey' in req.body));
        assert.equal(req.body.password, 'code-from-profile');
        // the restart reads what the sign-in wrote (it stops at a later step: no sidecars here)
        await s.waitUntil(() => s.calls.some((c) => c.cmd === 'services_restart_all'), 'the restart');
        await env.browser.closePage(page);
        assert.equal(await backend.invoke('plugin:secret|get', { account: 'auth_code' }), 'code-from-profile');
        await backend.invoke('plugin:store|save', { rid: await backend.invoke('plugin:store|load', { path: 'mirel_store.bin' }) });
        const file = backend.storeFile();
        assert.equal(file['lanproxy.server_host'], 'proxy.example.test');
        assert.equal(file['lanproxy.server_port'], 4900);
        assert.equal(file['auth.saved_key'], 'ck-new-1');
        assert.ok(!JSON.stringify(file).includes('code-from-profile'));
      });
    });
  });
}
