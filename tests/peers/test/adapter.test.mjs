// The real ACP adapter, offline against the fake model: the facts the C++ client relies on.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { NdjsonPeer, INITIALIZE_PARAMS } from '../lib/ndjson-client.mjs';
import { startFakeModel } from '../lib/fake-model-process.mjs';

const WRAPPER = fileURLToPath(new URL('../bin/claude-code-acp-ts', import.meta.url));
const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/;
const T = { timeout: 90000 };

// Inherited model or sandbox settings would send the agent elsewhere or break session/new as root.
function adapterEnv(dirs, modelUrl) {
    const env = {};
    for (const [k, v] of Object.entries(process.env)) {
        if (k === 'IS_SANDBOX' || k.startsWith('ANTHROPIC_') || k.startsWith('CLAUDE')) continue;
        env[k] = v;
    }
    return {
        ...env,
        HOME: dirs.home,
        CLAUDE_CONFIG_DIR: dirs.config,
        ANTHROPIC_BASE_URL: modelUrl,
        ANTHROPIC_API_KEY: 'test',
        CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC: '1',
        CLAUDE_CODE_MAX_RETRIES: '0',
    };
}

// Own process group, so the agent and whatever it spawned go together, as the runner does it.
function startAdapter(dirs, modelUrl) {
    const peer = new NdjsonPeer(WRAPPER, [], { env: adapterEnv(dirs, modelUrl), cwd: dirs.cwd, detached: true });
    peer.onRequest('session/request_permission', (params) => {
        const pick = params.options.find((o) => o.kind === 'allow_always') ?? params.options.find((o) => o.kind === 'allow_once') ?? params.options[0];
        return { outcome: pick ? { outcome: 'selected', optionId: pick.optionId } : { outcome: 'cancelled' } };
    });
    return peer;
}

async function stopAdapter(peer) {
    if (!peer) return;
    try {
        process.kill(-peer.child.pid, 'SIGTERM');
    } catch {}
    const timer = setTimeout(() => {
        try {
            process.kill(-peer.child.pid, 'SIGKILL');
        } catch {}
    }, 3000);
    await peer.exit;
    clearTimeout(timer);
}

function newSessionParams(cwd, resume) {
    const options = { settingSources: ['project'] };
    if (resume) options.resume = resume;
    return { cwd, mcpServers: [], _meta: { claudeCode: { options } } };
}

const sessionFolder = (cwd) => cwd.replace(/[^A-Za-z0-9]/g, '-');

describe('real claude-code-acp adapter against the fake model', () => {
    let model;
    let dirs;
    let peer;
    let sessionId;

    before(async () => {
        const root = fs.mkdtempSync(path.join(os.tmpdir(), 'adapter-test-'));
        dirs = { root, home: path.join(root, 'home'), config: path.join(root, 'config'), cwd: path.join(root, 'work dir.1') };
        for (const d of [dirs.home, dirs.config, dirs.cwd]) fs.mkdirSync(d);
        model = await startFakeModel({ FAKE_MODEL_LOG: path.join(root, 'model.jsonl') });
        peer = startAdapter(dirs, model.url);
    });

    after(async () => {
        await stopAdapter(peer);
        await model?.stop();
        if (dirs) fs.rmSync(dirs.root, { recursive: true, force: true });
    });

    test('initialize and session/new', T, async () => {
        const init = await peer.request('initialize', INITIALIZE_PARAMS, 30000);
        assert.equal(init.result?.protocolVersion, 1, JSON.stringify(init));
        assert.equal(init.result.agentInfo.name, '@zed-industries/claude-code-acp');
        const created = await peer.request('session/new', newSessionParams(dirs.cwd), 60000);
        assert.match(created.result?.sessionId ?? '', UUID, JSON.stringify(created));
        sessionId = created.result.sessionId;
        assert.equal(created.result.modes.currentModeId, 'default');
    });

    test('a prompt streams agent_message_chunk updates and ends with end_turn', T, async () => {
        const answer = await peer.request('session/prompt', { sessionId, prompt: [{ type: 'text', text: 'hello adapter' }], _meta: { request_id: 'req-1' } }, 60000);
        assert.deepEqual(answer.result, { stopReason: 'end_turn' }, JSON.stringify(answer));
        const chunks = peer.updates(sessionId).filter((m) => m.params.update.sessionUpdate === 'agent_message_chunk');
        assert.equal(chunks.map((m) => m.params.update.content.text).join(''), 'You said: hello adapter');
        // The adapter does not echo the prompt's _meta on its updates.
        assert.ok(peer.updates().every((m) => m.params._meta === undefined));
        const file = path.join(dirs.config, 'projects', sessionFolder(dirs.cwd), `${sessionId}.jsonl`);
        // The adapter writes the session file on its own schedule, after the turn's answer.
        const deadline = Date.now() + 10000;
        while (!fs.existsSync(file) && Date.now() < deadline) await new Promise((r) => setTimeout(r, 50));
        assert.ok(fs.existsSync(file), `session file ${file}`);
    });

    test('bash: asks permission, runs the command in cwd after allow_always', T, async () => {
        const from = peer.messages.length;
        const answer = await peer.request('session/prompt', { sessionId, prompt: [{ type: 'text', text: 'bash:echo made > created-by-agent.txt' }] }, 60000);
        assert.deepEqual(answer.result, { stopReason: 'end_turn' }, JSON.stringify(answer));
        const turn = peer.messages.slice(from);
        const permission = turn.find((m) => m.method === 'session/request_permission');
        assert.ok(permission, 'permission requested');
        assert.equal(permission.params.sessionId, sessionId);
        assert.deepEqual(permission.params.options.map((o) => o.kind), ['allow_always', 'allow_once', 'reject_once']);
        assert.equal(permission.params.toolCall.rawInput.command, 'echo made > created-by-agent.txt');
        assert.equal(fs.readFileSync(path.join(dirs.cwd, 'created-by-agent.txt'), 'utf8'), 'made\n');
        const kinds = turn.filter((m) => m.method === 'session/update').map((m) => m.params.update.sessionUpdate);
        assert.ok(kinds.includes('tool_call') && kinds.includes('tool_call_update'), kinds.join(','));
        const update = turn.filter((m) => m.method === 'session/update').map((m) => m.params.update).find((u) => u.status === 'completed');
        assert.equal(update.toolCallId, permission.params.toolCall.toolCallId);
    });

    test('session/cancel during a slow answer ends the turn with cancelled', T, async () => {
        const from = peer.messages.length;
        const pending = peer.request('session/prompt', { sessionId, prompt: [{ type: 'text', text: 'slow' }] }, 60000);
        await peer.waitFor((m) => peer.messages.indexOf(m) >= from && m.params?.update?.content?.text === 'part 2 ', 30000, 'second slow delta');
        const t0 = Date.now();
        peer.notify('session/cancel', { sessionId });
        const answer = await pending;
        assert.deepEqual(answer.result, { stopReason: 'cancelled' }, JSON.stringify(answer));
        assert.ok(Date.now() - t0 < 10000, 'answered within the 10 s cancel wait');
        // The session is usable again afterwards.
        const next = await peer.request('session/prompt', { sessionId, prompt: [{ type: 'text', text: 'after cancel' }] }, 60000);
        assert.deepEqual(next.result, { stopReason: 'end_turn' });
    });

    test('a model API error fails the prompt with -32603', T, async () => {
        const answer = await peer.request('session/prompt', { sessionId, prompt: [{ type: 'text', text: 'error:500' }] }, 60000);
        assert.equal(answer.error?.code, -32603, JSON.stringify(answer));
        assert.match(answer.error.message, /^Internal error: API Error: 500 .*fake failure 500/);
    });

    test('a new adapter process resumes the session id given in _meta', T, async () => {
        const second = startAdapter(dirs, model.url);
        try {
            await second.request('initialize', INITIALIZE_PARAMS, 30000);
            const resumed = await second.request('session/new', newSessionParams(dirs.cwd, sessionId), 60000);
            assert.equal(resumed.result?.sessionId, sessionId, JSON.stringify(resumed));
            const answer = await second.request('session/prompt', { sessionId, prompt: [{ type: 'text', text: 'resumed' }] }, 60000);
            assert.deepEqual(answer.result, { stopReason: 'end_turn' });
        } finally {
            await stopAdapter(second);
        }
    });
});
