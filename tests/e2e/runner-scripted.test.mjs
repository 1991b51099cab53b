// The runner program end to end with the scripted ACP agent installed as claude-code-acp-ts in
// the application data directory (found through CLAUDE_CODE_ACP_PATH).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import net from 'node:net';
import fs from 'node:fs';
import path from 'node:path';
import {
    startRunner, scriptedAppData, tempDir, postJson, curl, sseClient, maskTimes, launchedAgents,
    groupMembers, waitFor, cleanEnv, connectionErrors,
} from './lib.mjs';

const appData = scriptedAppData(tempDir('mirel-e2e-appdata-'));
let runner;

before(async () => {
    runner = await startRunner({
        args: ['--app-data-dir', appData, '--sse-heartbeat-ms', '15000'],
        env: cleanEnv({ SCRIPTED_AGENT_TICK_MS: '150' }),
    });
});
after(async () => {
    await runner?.stop();
    assert.deepEqual(connectionErrors(runner?.stderr() ?? ''), []);
});

function chat(body) {
    return postJson(`${runner.url}/computer/chat`, body);
}

test('a chat runs a turn; a client attached after the answer gets ping, start, updates, end', async () => {
    // 20 ticks of 150 ms: the turn is still running when the client attaches.
    const r = await chat({ user_id: 'u1', project_id: 'turn', prompt: 'slow:20', request_id: 'req-1' });
    assert.equal(r.status, 200);
    assert.equal(r.headers['content-type'], 'application/json');
    const sid = r.json.data.session_id;
    assert.match(sid, /^[0-9a-f-]{36}$/);
    assert.equal(r.body, `{"code":"0000","message":"成功","data":{"project_id":"turn","session_id":"${sid}","error":null,"request_id":"req-1"},"tid":null,"success":true}`);
    assert.ok(fs.statSync(path.join(runner.workspace, 'u1', 'turn')).isDirectory());
    assert.match(runner.stderr(), /\[DrovikAgentRunner\] ✅ 已设置 CLAUDE_CODE_ACP_PATH: .*node_modules\/\.bin\/claude-code-acp-ts/);

    const sse = sseClient(`${runner.url}/computer/progress/${sid}`);
    try {
        await sse.waitEvent('end_turn');
        const events = sse.events().map((e) => [e.event, maskTimes(e.data)]);
        assert.deepEqual(events, [
            ['ping', `{"sessionId":"${sid}","messageType":"heartbeat","subType":"ping","data":{"message":"keep-alive","timestamp":"<T+00:00>","type":"heartbeat"},"timestamp":"<TZ>"}`],
            ['prompt_start', `{"sessionId":"${sid}","messageType":"sessionPromptStart","subType":"prompt_start","data":{"request_id":"req-1"},"timestamp":"<TZ>"}`],
            ...Array.from({ length: 20 }, (_, i) => ['agent_message_chunk',
                `{"sessionId":"${sid}","messageType":"agentSessionUpdate","subType":"agent_message_chunk","data":{"content":{"text":"tick ${i + 1}\\n","type":"text"}},"timestamp":"<TZ>"}`]),
            ['end_turn', `{"sessionId":"${sid}","messageType":"sessionPromptEnd","subType":"end_turn","data":{"description":"正常结束","reason":"EndTurn","request_id":"req-1"},"timestamp":"<TZ>"}`],
        ]);
    } finally {
        await sse.close();
    }

    // Now idle: a new client gets the single closing message and the stream ends.
    const idle = sseClient(`${runner.url}/computer/progress/${sid}`);
    await waitFor(() => idle.ended(), 10000, 'idle stream end');
    assert.deepEqual(idle.events().map((e) => [e.event, maskTimes(e.data)]), [
        ['end_turn', `{"sessionId":"${sid}","messageType":"sessionPromptEnd","subType":"end_turn","data":{"description":"Agent 当前无在执行任务","reason":"EndTurn"},"timestamp":"<TZ>"}`],
    ]);
    await idle.close();
});

test('status, cancel and stop answer with their documented texts, and twice alike', async () => {
    const status = (project_id) => postJson(`${runner.url}/computer/agent/status`, { user_id: 'u1', project_id });
    const stop = (project_id) => postJson(`${runner.url}/computer/agent/stop`, { user_id: 'u1', project_id, session_id: 'ignored' });
    const cancel = (q) => curl(['-X', 'POST', `${runner.url}/computer/agent/session/cancel?${q}`]);

    let r = await status('nobody');
    assert.equal(r.body, '{"code":"0000","message":"成功","data":{"user_id":"u1","project_id":"nobody","is_alive":false},"tid":null,"success":true}');

    const c = await chat({ user_id: 'u1', project_id: 'ctl', prompt: 'echo:hi' });
    const sid = c.json.data.session_id;
    const pgid = await waitFor(() => launchedAgents(runner.stderr()).find((a) => a.project === 'ctl')?.pgid, 10000, 'agent pid');
    r = await waitFor(async () => {
        const s = await status('ctl');
        return s.json.data.status === 'Idle' && s;
    }, 10000, 'Idle status');
    assert.deepEqual(Object.keys(r.json.data), ['user_id', 'project_id', 'is_alive', 'session_id', 'status', 'last_activity', 'created_at']);
    assert.equal(r.json.data.is_alive, true);
    assert.equal(r.json.data.session_id, sid);
    assert.match(r.json.data.created_at, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?Z$/);

    for (let i = 0; i < 2; i++) {
        r = await cancel('user_id=u1&project_id=ctl');
        assert.equal(r.status, 200);
        assert.equal(r.body, `{"code":"0000","message":"成功","data":{"success":true,"session_id":"${sid}"},"tid":null,"success":true}`);
    }
    r = await cancel('user_id=u1&project_id=unknown');
    assert.equal(r.body, '{"code":"0000","message":"成功","data":{"success":true,"session_id":""},"tid":null,"success":true}');
    r = await cancel('user_id=u1&project_id=unknown&session_id=s%201');
    assert.equal(r.json?.data?.session_id ?? JSON.parse(r.body).data.session_id, 's 1');

    r = await stop('ctl');
    assert.equal(r.body, '{"code":"0000","message":"成功","data":{"success":true,"message":"Agent stopped successfully","user_id":"u1","project_id":"ctl"},"tid":null,"success":true}');
    await waitFor(() => groupMembers(pgid).length === 0, 10000, `group ${pgid} to end`);
    for (let i = 0; i < 2; i++) {
        r = await stop('ctl');
        assert.equal(r.json.data.message, 'Agent not found (already stopped)');
        assert.equal(r.json.success, true);
    }
    r = await status('ctl');
    assert.equal(r.json.data.is_alive, false);

    // /health is the bare record.
    r = await curl([`${runner.url}/health`]);
    assert.equal(r.status, 200);
    assert.match(r.body, /^\{"status":"healthy","timestamp":"\d{4}-\d\d-\d\dT[0-9:.]+Z","service":"agent-runner"\}$/);
});

test('a cancel mid-stream ends the prompt as cancelled; the agent stays registered', async () => {
    const c = await chat({ user_id: 'u1', project_id: 'cancel', prompt: 'slow:200' });
    const sid = c.json.data.session_id;
    const sse = sseClient(`${runner.url}/computer/progress/${sid}`);
    try {
        await sse.waitEvent('agent_message_chunk');
        const r = await curl(['-X', 'POST', `${runner.url}/computer/agent/session/cancel?user_id=u1&project_id=cancel`]);
        assert.equal(JSON.parse(r.body).data.session_id, sid);
        const end = await sse.waitEvent('cancelled', 15000);
        assert.match(end.data, /"messageType":"sessionPromptEnd","subType":"cancelled"/);
        assert.ok(sse.events().filter((e) => e.event === 'agent_message_chunk').length < 200);
    } finally {
        await sse.close();
    }
    const s = await postJson(`${runner.url}/computer/agent/status`, { user_id: 'u1', project_id: 'cancel' });
    assert.equal(s.json.data.is_alive, true);
});

test('every refusal has its status and plain text', async () => {
    const chatUrl = `${runner.url}/computer/chat`;
    const big = path.join(tempDir(), 'big.json');
    fs.writeFileSync(big, JSON.stringify({ user_id: 'u', prompt: 'x'.repeat(2_100_000) }));
    const cases = [
        ['415 text/plain', ['-X', 'POST', '-H', 'content-type: text/plain', '--data-binary', '{}', chatUrl],
            415, 'Expected request with `Content-Type: application/json`'],
        ['413 JSON over 2 MiB', ['-X', 'POST', '-H', 'content-type: application/json', '--data-binary', `@${big}`, chatUrl],
            413, 'Failed to buffer the request body: length limit exceeded'],
        ['400 bad JSON', ['-X', 'POST', '-H', 'content-type: application/json', '--data-binary', '{"user_id":', chatUrl],
            400, /^Failed to parse the request body as JSON: /],
        ['422 no user_id', ['-X', 'POST', '-H', 'content-type: application/json; charset=utf-8', '--data-binary', '{"prompt":"p"}', chatUrl],
            422, 'Failed to deserialize the JSON body into the target type: missing field `user_id` at line 1 column 14'],
        ['422 status without project_id', ['-X', 'POST', '-H', 'content-type: application/json', '--data-binary', '{"user_id":"u"}', `${runner.url}/computer/agent/status`],
            422, /^Failed to deserialize the JSON body into the target type: missing field `project_id`/],
        ['400 cancel query', ['-X', 'POST', '-H', 'content-type: application/json', '--data-binary', '{"user_id":"u","project_id":"p"}', `${runner.url}/computer/agent/session/cancel`],
            400, 'Failed to deserialize query string: missing field `user_id`'],
        ['400 cancel query twice', ['-X', 'POST', `${runner.url}/computer/agent/session/cancel?user_id=a&user_id=b&project_id=p`],
            400, 'Failed to deserialize query string: duplicate field `user_id`'],
        ['404 unknown path', [`${runner.url}/computer/nothing`], 404, ''],
        ['405 GET chat', [chatUrl], 405, ''],
        ['400 path not UTF-8', [`${runner.url}/computer/progress/%FF`], 400, /^Invalid URL: /],
        ['403 foreign Origin', ['-H', 'Origin: http://evil.example', `${runner.url}/health`],
            403, 'Forbidden: cross-origin request refused'],
    ];
    for (const [name, args, status, text] of cases) {
        const r = await curl(args);
        assert.equal(r.status, status, name);
        if (text instanceof RegExp) assert.match(r.body, text, name);
        else assert.equal(r.body, text, name);
        if (status !== 404 && status !== 405) assert.match(r.headers['content-type'] ?? '', /^text\/plain/, name);
    }

    // Validation answers are envelopes with status 400.
    const envelopes = [
        [chatUrl, { user_id: '', prompt: 'p' }, 'user_id is required for ComputerAgentRunner'],
        [chatUrl, { user_id: '..', prompt: 'p' }, 'user_id must be a single path component'],
        [chatUrl, { user_id: 'u', project_id: '../x', prompt: 'p' }, 'project_id must be a single path component'],
        [`${runner.url}/computer/agent/stop`, { user_id: '', project_id: '' }, 'user_id is required'],
        [`${runner.url}/computer/agent/status`, { user_id: 'u', project_id: '' }, 'project_id is required'],
    ];
    for (const [url, body, message] of envelopes) {
        const r = await postJson(url, body);
        assert.equal(r.status, 400, message);
        assert.equal(r.body, `{"code":"VALIDATION_ERROR","message":"${message}","data":null,"tid":null,"success":false}`);
    }
    assert.ok(!fs.existsSync(path.join(runner.workspace, '..')) || !fs.existsSync(path.join(runner.workspace, 'x')));

    // A declared body over the 50 MiB request limit is refused before anything is read.
    const raw = await new Promise((resolve, reject) => {
        const socket = net.connect(runner.port, '127.0.0.1');
        let data = '';
        socket.setEncoding('utf8');
        socket.on('data', (d) => { data += d; if (data.includes('length limit exceeded')) socket.end(); });
        socket.on('end', () => resolve(data));
        socket.on('error', reject);
        socket.write('POST /computer/chat HTTP/1.1\r\nHost: x\r\ncontent-type: application/json\r\ncontent-length: 52428801\r\n\r\n');
    });
    assert.match(raw, /^HTTP\/1\.1 413 /);
    assert.match(raw, /\r\n\r\nlength limit exceeded$/);
});

test('a taken port fails the start with the system text', async () => {
    const other = await startRunner({ args: ['--app-data-dir', appData] }).catch((e) => e);
    assert.ok(other.port);
    const child = await import('node:child_process');
    const r = child.spawnSync(process.env.MIREL_RUNNER ?? (await import('./lib.mjs')).RUNNER,
        ['--port', String(other.port), '--workspace', tempDir()], { env: cleanEnv(), encoding: 'utf8', timeout: 20000 });
    await other.stop();
    assert.equal(r.status, 1);
    assert.match(r.stderr, /^启动 HTTP 服务器失败: Address already in use \(os error 98\)$/m);
});
