// The runner program with the REAL ACP adapter (tests/peers/bin first on PATH) against the local
// fake model: a full turn, a cancel mid-stream and a stop that ends the agent's process group.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { startFakeModel } from '../peers/lib/fake-model-process.mjs';
import {
    PEERS, startRunner, tempDir, postJson, curl, sseClient, launchedAgents, groupMembers, waitFor,
    cleanEnv, connectionErrors,
} from './lib.mjs';

let model;
let runner;
let provider;

before(async () => {
    model = await startFakeModel({ FAKE_MODEL_DELTA_MS: '100' });
    const home = tempDir('mirel-e2e-home-');
    const config = path.join(home, 'config');
    fs.mkdirSync(config);
    runner = await startRunner({
        env: cleanEnv({
            PATH: `${path.join(PEERS, 'bin')}:${process.env.PATH}`,
            HOME: home,
            CLAUDE_CONFIG_DIR: config,
            CLAUDE_CODE_MAX_RETRIES: '0',
        }),
    });
    provider = {
        id: 'fake', name: 'fake', default_model: 'claude-sonnet-4-5-20250929', base_url: model.url,
        api_key: 'test', requires_openai_auth: false, api_protocol: 'anthropic',
    };
});
after(async () => {
    await runner?.stop();
    await model?.stop();
    assert.deepEqual(connectionErrors(runner?.stderr() ?? ''), []);
});

const chat = (project_id, prompt) =>
    postJson(`${runner.url}/computer/chat`, { user_id: 'u', project_id, prompt, model_provider: provider });
const idle = async (project_id) =>
    waitFor(async () => (await postJson(`${runner.url}/computer/agent/status`, { user_id: 'u', project_id })).json.data.status === 'Idle', 30000, 'Idle');

test('a full turn streams the adapter\'s answer; a cancel ends a streaming turn; stop ends the group', { timeout: 180000 }, async () => {
    // The first prompt starts the adapter (session/new takes seconds).
    const first = await chat('real', 'hello adapter');
    assert.equal(first.json.code, '0000', first.body);
    const sid = first.json.data.session_id;
    await idle('real');

    // The turn ended before any client came: a client now gets that turn, then the stream ends.
    const late = sseClient(`${runner.url}/computer/progress/${sid}`);
    await waitFor(() => late.ended(), 30000, 'late stream end');
    const lateNames = late.events().map((e) => e.event).filter((n) => n !== 'available_commands_update');
    assert.equal(lateNames[0], 'prompt_start');
    assert.equal(lateNames.at(-1), 'end_turn');
    assert.deepEqual([...new Set(lateNames.slice(1, -1))], ['agent_message_chunk']);
    const text = (list) => list.filter((e) => e.event === 'agent_message_chunk')
        .map((e) => JSON.parse(e.data).data.content.text).join('');
    assert.match(text(late.events()), /^You said: [^]*hello adapter/);

    // Second turn on the same session, long enough to attach: 20 deltas 100 ms apart. Its client
    // gets this turn only, nothing of the first.
    const second = await chat('real', 'slow:20');
    assert.equal(second.json.data.session_id, sid);
    let sse = sseClient(`${runner.url}/computer/progress/${sid}`);
    await sse.waitEvent('end_turn');
    await sse.close();
    const events = sse.events().filter((e) => e.event !== 'available_commands_update');
    const names = events.map((e) => e.event);
    assert.equal(names[0], 'ping');
    assert.equal(names[1], 'prompt_start');
    assert.equal(names.indexOf('end_turn'), names.length - 1);
    assert.deepEqual([...new Set(names.slice(2, -1))], ['agent_message_chunk']);
    assert.match(text(events), /^part 1 .*part 20 /);
    for (const e of sse.events()) {
        const m = JSON.parse(e.data);
        assert.deepEqual(Object.keys(m), ['sessionId', 'messageType', 'subType', 'data', 'timestamp']);
        assert.equal(m.subType, e.event);
    }

    // Cancel mid-stream through the endpoint.
    await chat('real', 'slow:100');
    sse = sseClient(`${runner.url}/computer/progress/${sid}`);
    await sse.waitEvent('agent_message_chunk', 30000);
    const c = await curl(['-X', 'POST', `${runner.url}/computer/agent/session/cancel?user_id=u&project_id=real`]);
    assert.equal(JSON.parse(c.body).data.session_id, sid);
    const end = await sse.waitEvent('cancelled', 15000);
    assert.equal(JSON.parse(end.data).messageType, 'sessionPromptEnd');
    await sse.close();
    await idle('real');

    // Stop: the adapter, its CLI child and everything in the group end.
    const { pgid } = launchedAgents(runner.stderr()).find((a) => a.project === 'real');
    assert.ok(groupMembers(pgid).length >= 2, 'adapter and CLI run');
    const s = await postJson(`${runner.url}/computer/agent/stop`, { user_id: 'u', project_id: 'real' });
    assert.equal(s.json.data.message, 'Agent stopped successfully');
    await waitFor(() => groupMembers(pgid).length === 0, 10000, `group ${pgid} to end`);
});
