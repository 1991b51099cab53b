// The runner program with the REAL ACP adapter, a credentialed npm registry in its environment (a
// loopback one) and a chat whose npx context server names a registry with an `oauth2` user and a
// base64 password: the adapter runs npx against it, and no password reaches the runner's console,
// its log file, the answers or the progress stream. And an agent that cannot start its context
// server prints node's spawn error, one argument a line: no pattern can tell the key there, the
// runner knows it.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';
import { startFakeModel } from '../peers/lib/fake-model-process.mjs';
import { PEERS, startRunner, tempDir, postJson, sseClient, waitFor, cleanEnv, scriptedAppData } from './lib.mjs';

const REGISTRY_PASSWORD = 'REGpw-5b2d7e';
const OAUTH_PASSWORD = 'QmFzZTY0UGFzc3dvcmQ=';

let model;
let registry;
let registryDir;
let runner;
let logDir;

before(async () => {
    registryDir = tempDir('mirel-e2e-registry-');
    registry = spawn(process.execPath, [path.join(PEERS, 'fake-npm-registry.mjs'), registryDir],
        { stdio: ['ignore', 'pipe', 'inherit'] });
    const port = await new Promise((resolve, reject) => {
        readline.createInterface({ input: registry.stdout }).on('line', (l) => {
            const m = /^LISTENING (\d+)$/.exec(l);
            if (m) resolve(Number(m[1]));
        });
        registry.on('exit', (code) => reject(new Error(`the registry exited (${code})`)));
    });
    registry.base = `127.0.0.1:${port}`;
    model = await startFakeModel({ FAKE_MODEL_DELTA_MS: '10' });
    const home = tempDir('mirel-e2e-home-');
    const config = path.join(home, 'config');
    fs.mkdirSync(config);
    logDir = path.join(home, 'logs');
    runner = await startRunner({
        args: ['--log-dir', logDir],
        env: cleanEnv({
            PATH: `${path.join(PEERS, 'bin')}:${process.env.PATH}`,
            HOME: home,
            CLAUDE_CONFIG_DIR: config,
            CLAUDE_CODE_MAX_RETRIES: '0',
            MIREL_LOG: 'debug',
            npm_config_registry: `http://reguser:${REGISTRY_PASSWORD}@${registry.base}/`,
            npm_config_cache: path.join(home, 'npm-cache'),
            npm_config_loglevel: 'http',
        }),
    });
});
after(async () => {
    await runner?.stop();
    await model?.stop();
    registry?.kill('SIGKILL');
});

test('a context server with a credentialed registry: npx runs it, no password is written', { timeout: 180000 }, async () => {
    const provider = {
        id: 'fake', name: 'fake', default_model: 'claude-sonnet-4-5-20250929', base_url: model.url,
        api_key: 'test', requires_openai_auth: false, api_protocol: 'anthropic',
    };
    const registryArg = `http://oauth2:${OAUTH_PASSWORD}@${registry.base}/`;
    const agent_config = { context_servers: { tools: {
        source: 'custom', enabled: true, command: 'npx', args: ['-y', 'probe-mcp', '--registry', registryArg], env: {},
    } } };
    const answers = [];
    const chat = await postJson(`${runner.url}/computer/chat`,
        { user_id: 'u', project_id: 'secrets', prompt: 'hello adapter', model_provider: provider, agent_config });
    answers.push(chat.body);
    assert.equal(chat.json.code, '0000', chat.body);
    const sse = sseClient(`${runner.url}/computer/progress/${chat.json.data.session_id}`);
    await sse.waitEvent('end_turn', 60000);
    await sse.close();
    answers.push(JSON.stringify(sse.events()));
    // the adapter started the server: npx asked the registry for its package
    await waitFor(() => fs.existsSync(path.join(registryDir, 'requests.log')) &&
        fs.readFileSync(path.join(registryDir, 'requests.log'), 'utf8').includes('/probe-mcp'), 60000, 'npx asking for probe-mcp');
    const status = await postJson(`${runner.url}/computer/agent/status`, { user_id: 'u', project_id: 'secrets' });
    answers.push(status.body);
    await runner.stop();

    const files = fs.readdirSync(logDir).map((f) => path.join(logDir, f));
    assert.ok(files.length > 0, 'no log file');
    const written = [['console', runner.stderr()], ...files.map((f) => [f, fs.readFileSync(f, 'utf8')]),
        ...answers.map((a) => ['answer', a])];
    assert.ok(written.some(([, text]) => text.includes(`"--registry","http://****@${registry.base}/"`)),
        'the session request names the registry, masked');
    for (const [where, text] of written) {
        for (const password of [REGISTRY_PASSWORD, OAUTH_PASSWORD, OAUTH_PASSWORD.slice(0, -1)])
            assert.ok(!text.includes(password), `${password} in ${where}`);
    }
});

test('what a chat gives is held from its reading: its records, an agent printing its arguments and environment, its error answer', { timeout: 120000 }, async () => {
    const KEY = 'sk-live-Kq8 #2x';  // a space and a '#': no pattern finds where it ends
    const PROXY_PASSWORD = 'PXpw-99a1c';
    const AGENT_KEY = 'AGENTkey-77 #q';
    const PAT = 'ghp_16C7e42F292c6912E7710c838347Ae178B4a';  // under a name no pattern takes
    const PATH_TOKEN = 'Tk9xQ2mZ7pLw4vR8';
    const BEARER = 'BRtok-5d9e2a';
    const DB_PASSWORD = 'Pa55-w0rd!x';
    const SHORT = 'k9 #x';
    const STARRED = 'sk*live-Kq8 #2x';
    const home = tempDir('mirel-e2e-home-');
    const logs = path.join(home, 'logs');
    const scripted = await startRunner({
        args: ['--log-dir', logs, '--app-data-dir', scriptedAppData(tempDir('mirel-e2e-appdata-'))],
        env: cleanEnv({ HOME: home, SCRIPTED_AGENT_START_MCP: 'exit', MIREL_LOG: 'debug' }),
    });
    const answers = [];
    let failed;
    try {
        // A context server that cannot start: node's spawn error prints its arguments one a line.
        // The key stands in the prompt too, whose records come before the agent starts.
        const agent_config = { context_servers: { tools: {
            source: 'custom', enabled: true, command: 'mirel-no-such-mcp',
            args: ['-y', 'some-mcp', '--api-key', KEY, '--proxy', `bob:${PROXY_PASSWORD}@proxy.test:3128`,
                `https://mcp.example.test/v1/${PATH_TOKEN}/sse`, SHORT, STARRED],
            env: { SOME_TOKEN: `t0k-${PROXY_PASSWORD}`, NODE_ENV: 'production' },
        } } };
        const chat = await postJson(`${scripted.url}/computer/chat`,
            { user_id: 'u', project_id: 'spawn-error', prompt: `echo:hi, use ${KEY} and ${PATH_TOKEN}`, agent_config });
        answers.push(chat.body);
        // The start fails; whether the answer or the stream tells it, both are kept.
        if (chat.json.code === '0000') {
            const sse = sseClient(`${scripted.url}/computer/progress/${chat.json.data.session_id}`);
            await sse.waitEvent('sessionPromptEnd', 60000).catch(() => {});
            await sse.close();
            answers.push(JSON.stringify(sse.events()));
        }
        await waitFor(() => scripted.stderr().includes('spawnargs'), 30000, 'the spawn error in the log');
        // A custom agent that prints its arguments one a line, the token and password it takes
        // from them alone, and its environment, and exits: the chat's error answer quotes its
        // last lines.
        const script = 'for a in "$@"; do echo "$a" >&2; case "$a" in *Bearer*) echo "token ${a##* }" >&2;; '
            + '*Password=*) p=${a##*Password=}; echo "password ${p%;}" >&2;; esac; done; echo "pat $GH_PAT" >&2; exit 3';
        const custom = { agent_server: { command: '/bin/sh',
            args: ['-c', script, 'sh', '--api-key', AGENT_KEY, '--header', `Authorization: Bearer ${BEARER}`,
                '--dsn', `Server=db;Database=app;Password=${DB_PASSWORD};`],
            env: { GH_PAT: PAT } } };
        failed = await postJson(`${scripted.url}/computer/chat`,
            { user_id: 'u', project_id: 'custom-agent', prompt: 'hello', agent_config: custom });
        answers.push(failed.body);
    } finally {
        await scripted.stop();
    }
    assert.match(failed.json?.message ?? failed.body, /stderr 最后输出/, failed.body);
    const files = fs.readdirSync(logs).map((f) => path.join(logs, f));
    const written = [['console', scripted.stderr()], ...files.map((f) => [f, fs.readFileSync(f, 'utf8')]),
        ...answers.map((a) => ['answer', a])];
    const out = written[0][1];
    assert.ok(out.includes("'--api-key',"), 'the arguments were printed one a line');
    assert.ok(out.includes('prompt (') && out.includes('final_content='), 'the request and prompt records');
    for (const printed of ['pat ***', 'token ***', 'password ***'])
        assert.ok(out.includes(printed), `the custom agent printed ${printed}`);
    for (const [where, text] of written) {
        const held = [KEY, encodeURIComponent(KEY), PROXY_PASSWORD, AGENT_KEY, PAT, PATH_TOKEN, BEARER, DB_PASSWORD];
        for (const secret of [...held, SHORT, STARRED])
            assert.ok(!text.includes(secret), `${secret} in ${where}: ${text.slice(Math.max(0, text.indexOf(secret) - 300), text.indexOf(secret) + 50)}`);
    }
    // what is not secret is shown as it is
    assert.ok(out.includes('https://mcp.example.test/v1/***/sse'), 'the address with its token masked');
});
