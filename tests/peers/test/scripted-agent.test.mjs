// Drives scripted-agent.mjs over raw NDJSON, the way the C++ client will.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { NdjsonPeer, INITIALIZE_PARAMS } from '../lib/ndjson-client.mjs';

const AGENT = fileURLToPath(new URL('../scripted-agent.mjs', import.meta.url));
const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/;
const T = { timeout: 30000 };

function tempDir() {
    return fs.mkdtempSync(path.join(os.tmpdir(), 'scripted-agent-test-'));
}

function startAgent(extraEnv = {}) {
    const env = { ...process.env, ...extraEnv };
    for (const k of Object.keys(env)) if (k.startsWith('SCRIPTED_AGENT_') && !(k in extraEnv)) delete env[k];
    return new NdjsonPeer(process.execPath, [AGENT], { env });
}

async function startSession(extraEnv = {}, newSessionParams = {}) {
    const peer = startAgent(extraEnv);
    const init = await peer.request('initialize', INITIALIZE_PARAMS);
    assert.ok(init.result, JSON.stringify(init));
    const created = await peer.request('session/new', { cwd: os.tmpdir(), mcpServers: [], ...newSessionParams });
    assert.ok(created.result, JSON.stringify(created));
    return { peer, sessionId: created.result.sessionId };
}

function prompt(peer, sessionId, text, extra = {}, timeoutMs = 10000) {
    return peer.request('session/prompt', { sessionId, prompt: [{ type: 'text', text }], ...extra }, timeoutMs);
}

function chunkText(peer, sessionId) {
    return peer
        .updates(sessionId)
        .filter((m) => m.params.update.sessionUpdate === 'agent_message_chunk')
        .map((m) => m.params.update.content.text)
        .join('');
}

test('initialize and session/new: ids, resume, fixed id, strict MCP entries', T, async () => {
    const peer = startAgent();
    try {
        const init = await peer.request('initialize', INITIALIZE_PARAMS);
        assert.equal(init.result.protocolVersion, 1);
        assert.equal(init.result.agentInfo.name, 'scripted-agent');

        const fresh = await peer.request('session/new', { cwd: os.tmpdir(), mcpServers: [] });
        assert.match(fresh.result.sessionId, UUID);
        const other = await peer.request('session/new', { cwd: os.tmpdir(), mcpServers: [] });
        assert.notEqual(other.result.sessionId, fresh.result.sessionId);

        const resumed = await peer.request('session/new', {
            cwd: os.tmpdir(),
            mcpServers: [],
            _meta: { systemPrompt: { append: 'x' }, claudeCode: { options: { settingSources: ['project'], resume: 'earlier-session' } } },
        });
        assert.equal(resumed.result.sessionId, 'earlier-session');

        // The SDK refuses a stdio entry without env, as the real adapter does.
        const stdio = { name: 'fs', command: 'node', args: ['server.js'] };
        const refused = await peer.request('session/new', { cwd: os.tmpdir(), mcpServers: [stdio] });
        assert.equal(refused.error?.code, -32602);
        const accepted = await peer.request('session/new', {
            cwd: os.tmpdir(),
            mcpServers: [{ ...stdio, env: [{ name: 'TOKEN', value: 'secret' }] }, { type: 'http', name: 'web', url: 'http://127.0.0.1:1/mcp', headers: [] }],
        });
        assert.ok(accepted.result?.sessionId, JSON.stringify(accepted));
    } finally {
        await peer.close();
    }

    const fixed = startAgent({ SCRIPTED_AGENT_SESSION_ID: 'fixed-id' });
    try {
        await fixed.request('initialize', INITIALIZE_PARAMS);
        const plain = await fixed.request('session/new', { cwd: os.tmpdir(), mcpServers: [] });
        assert.equal(plain.result.sessionId, 'fixed-id');
        const resumed = await fixed.request('session/new', { cwd: os.tmpdir(), mcpServers: [], _meta: { claudeCode: { options: { resume: 'r-1' } } } });
        assert.equal(resumed.result.sessionId, 'r-1');
    } finally {
        await fixed.close();
    }
});

test('echo streams chunks in order and ends the turn; _meta echo is opt-in', T, async () => {
    for (const echo of [false, true]) {
        const { peer, sessionId } = await startSession(echo ? { SCRIPTED_AGENT_ECHO_META: '1' } : {});
        try {
            const meta = { request_id: 'req-7' };
            const answer = await prompt(peer, sessionId, 'echo:hello  big\nworld', { _meta: meta });
            assert.deepEqual(answer.result, { stopReason: 'end_turn' });
            const updates = peer.updates(sessionId);
            assert.ok(updates.length >= 3);
            assert.equal(chunkText(peer, sessionId), 'hello  big\nworld');
            for (const u of updates) assert.deepEqual(u.params._meta, echo ? meta : undefined);
            // Every update of the turn arrives before its answer.
            const answerIndex = peer.messages.indexOf(answer);
            assert.ok(peer.messages.indexOf(updates.at(-1)) < answerIndex);
        } finally {
            await peer.close();
        }
    }
});

test('prompt outcomes: chunks, stop reasons, errors, unknown session', T, async () => {
    const { peer, sessionId } = await startSession();
    try {
        const cases = [
            { text: 'chunks:3', result: { stopReason: 'end_turn' }, chunks: 'chunk 1\nchunk 2\nchunk 3\n' },
            { text: 'stop:max_tokens', result: { stopReason: 'max_tokens' }, chunks: 'stopping\n' },
            { text: 'stop:refusal', result: { stopReason: 'refusal' }, chunks: 'stopping\n' },
            { text: 'fail:-32050:agent says no', error: { code: -32050, message: 'agent says no' } },
            { text: 'fail:-32603:内部错误', error: { code: -32603, message: '内部错误' } },
            { text: 'plain words', result: { stopReason: 'end_turn' }, chunks: 'plain words' },
        ];
        for (const c of cases) {
            const before = peer.updates(sessionId).length;
            const answer = await prompt(peer, sessionId, c.text);
            if (c.error) {
                assert.equal(answer.error?.code, c.error.code, c.text);
                assert.equal(answer.error?.message, c.error.message, c.text);
            } else {
                assert.deepEqual(answer.result, c.result, c.text);
                const text = peer.updates(sessionId).slice(before).map((m) => m.params.update.content.text).join('');
                assert.equal(text, c.chunks, c.text);
            }
        }
        const unknown = await prompt(peer, 'no-such-session', 'echo:x');
        assert.deepEqual(unknown.error, { code: -32603, message: 'Internal error', data: { details: 'Session not found' } });
    } finally {
        await peer.close();
    }
});

test('permission round trip reports the client choice', T, async () => {
    const { peer, sessionId } = await startSession();
    try {
        const cases = [
            { kinds: 'reject_once,allow_once,allow_always', answer: (o) => ({ outcome: { outcome: 'selected', optionId: o.find((x) => x.kind === 'allow_always').optionId } }), report: 'permission outcome: selected opt-2-allow_always' },
            { kinds: 'allow_once', answer: () => ({ outcome: { outcome: 'cancelled' } }), report: 'permission outcome: cancelled' },
            { kinds: '', answer: () => ({ outcome: { outcome: 'cancelled' } }), report: 'permission outcome: cancelled' },
        ];
        for (const c of cases) {
            let seen = null;
            peer.onRequest('session/request_permission', (params) => {
                seen = params;
                return c.answer(params.options);
            });
            const before = peer.updates(sessionId).length;
            const answer = await prompt(peer, sessionId, `permission:${c.kinds}`);
            assert.deepEqual(answer.result, { stopReason: 'end_turn' });
            assert.equal(seen.sessionId, sessionId);
            assert.deepEqual(seen.options.map((o) => o.kind), c.kinds ? c.kinds.split(',') : []);
            assert.equal(seen.toolCall.status, 'pending');
            const updates = peer.updates(sessionId).slice(before).map((m) => m.params.update);
            assert.equal(updates[0].sessionUpdate, 'tool_call');
            assert.equal(updates[0].toolCallId, seen.toolCall.toolCallId);
            assert.equal(updates.at(-1).content.text, c.report);
        }
        // A client that answers the permission request with an error.
        peer.requestHandlers.delete('session/request_permission');
        const from = peer.messages.length;
        const pending = prompt(peer, sessionId, 'permission:allow_once');
        const req = await peer.waitFor((m) => m.method === 'session/request_permission' && peer.messages.indexOf(m) >= from);
        peer.send({ jsonrpc: '2.0', id: req.id, error: { code: -32601, message: 'Method not found' } });
        assert.deepEqual((await pending).result, { stopReason: 'end_turn' });
        assert.match(chunkText(peer, sessionId), /permission error: -32601 Method not found$/);
    } finally {
        await peer.close();
    }
});

test('session/cancel stops slow with cancelled; hang never answers; cancel_error answers with an error', T, async () => {
    const { peer, sessionId } = await startSession();
    try {
        const started = Date.now();
        const pending = prompt(peer, sessionId, 'slow:200', {}, 15000);
        await peer.waitFor((m) => m.method === 'session/update' && m.params.update.content?.text === 'tick 2\n');
        peer.notify('session/cancel', { sessionId });
        const answer = await pending;
        assert.deepEqual(answer.result, { stopReason: 'cancelled' });
        assert.ok(Date.now() - started < 10000);
        const ticks = peer.updates(sessionId).length;
        assert.ok(ticks >= 2 && ticks < 200, `ticks ${ticks}`);

        // A cancel while idle is harmless and the session still works.
        peer.notify('session/cancel', { sessionId });
        assert.deepEqual((await prompt(peer, sessionId, 'slow:2')).result, { stopReason: 'end_turn' });

        const failing = prompt(peer, sessionId, 'cancel_error:-32099:gave up');
        await new Promise((r) => setTimeout(r, 200));
        peer.notify('session/cancel', { sessionId });
        const failed = await failing;
        assert.deepEqual(failed.error, { code: -32099, message: 'gave up' });

        const hanging = prompt(peer, sessionId, 'hang', {}, 1500);
        await new Promise((r) => setTimeout(r, 200));
        peer.notify('session/cancel', { sessionId });
        await assert.rejects(hanging, /timed out/);
        // The connection still serves other requests while the prompt hangs.
        const again = await peer.request('session/new', { cwd: os.tmpdir(), mcpServers: [] });
        assert.match(again.result.sessionId, UUID);
    } finally {
        await peer.close();
    }
});

test('crash exits mid-turn after a chunk, with the requested status', T, async () => {
    for (const [command, status] of [
        ['crash', 1],
        ['crash:0', 0],
        ['crash:3', 3],
    ]) {
        const { peer, sessionId } = await startSession();
        peer.send({ jsonrpc: '2.0', id: 99, method: 'session/prompt', params: { sessionId, prompt: [{ type: 'text', text: command }] } });
        const { code } = await peer.exit;
        assert.equal(code, status, command);
        assert.equal(chunkText(peer, sessionId), 'about to crash\n');
        assert.ok(!peer.messages.some((m) => m.id === 99), 'no answer to the prompt');
    }
});

test('tool sequence, flood order and raw notifications', T, async () => {
    const { peer, sessionId } = await startSession();
    try {
        assert.deepEqual((await prompt(peer, sessionId, 'tool')).result, { stopReason: 'end_turn' });
        const kinds = peer.updates(sessionId).map((m) => m.params.update.sessionUpdate);
        assert.deepEqual(kinds, ['tool_call', 'tool_call_update', 'tool_call_update', 'plan', 'available_commands_update', 'current_mode_update', 'agent_message_chunk']);
        const [call, progress, done] = peer.updates(sessionId).map((m) => m.params.update);
        assert.equal(progress.toolCallId, call.toolCallId);
        assert.equal(done.status, 'completed');

        peer.messages.length = 0;
        assert.deepEqual((await prompt(peer, sessionId, 'flood:2000')).result, { stopReason: 'end_turn' });
        const texts = peer.updates(sessionId).map((m) => m.params.update.content.text);
        assert.equal(texts.length, 2000);
        texts.forEach((t, i) => assert.equal(t, `flood ${i + 1}\n`));
        peer.messages.length = 0;
        await prompt(peer, sessionId, 'flood:3:5');
        assert.equal(chunkText(peer, sessionId), 'xxxxxxxxxxxxxxx');

        const raw = [
            { method: 'session/update', params: { sessionId, update: { sessionUpdate: 'no_such_kind' } } },
            { method: 'session/update', params: { sessionId: 'someone-else', update: { sessionUpdate: 'agent_message_chunk', content: { type: 'text', text: 'x' } }, _meta: { request_id: 5 } } },
            { method: 'session/Update', params: {} },
        ];
        peer.messages.length = 0;
        await prompt(peer, sessionId, `notify:${JSON.stringify(raw)}`);
        const got = peer.messages.filter((m) => m.method && m.id === undefined).map(({ method, params }) => ({ method, params }));
        assert.deepEqual(got.slice(0, 3), raw);
        assert.equal(got[3].params.update.content.text, 'notified 3\n');
    } finally {
        await peer.close();
    }
});

test('log file records every incoming message raw and in order', T, async () => {
    const dir = tempDir();
    const log = path.join(dir, 'agent.jsonl');
    const { peer, sessionId } = await startSession({ SCRIPTED_AGENT_LOG: log }, { _meta: { claudeCode: { options: { settingSources: ['project'] } } } });
    try {
        peer.onRequest('session/request_permission', (p) => ({ outcome: { outcome: 'selected', optionId: p.options[0].optionId } }));
        await prompt(peer, sessionId, 'permission:allow_always', { _meta: { request_id: 'r-1' } });
        const slow = prompt(peer, sessionId, 'slow:100');
        await peer.waitFor((m) => m.params?.update?.content?.text === 'tick 1\n');
        peer.notify('session/cancel', { sessionId });
        await slow;
        const entries = fs.readFileSync(log, 'utf8').trim().split('\n').map((l) => JSON.parse(l));
        assert.deepEqual(
            entries.map((e) => e.method ?? 'response'),
            ['initialize', 'session/new', 'session/prompt', 'response', 'session/prompt', 'session/cancel'],
        );
        assert.deepEqual(entries[0], { id: 1, method: 'initialize', params: INITIALIZE_PARAMS });
        assert.deepEqual(entries[1].params._meta, { claudeCode: { options: { settingSources: ['project'] } } });
        assert.deepEqual(entries[2].params._meta, { request_id: 'r-1' });
        assert.deepEqual(entries[3].result, { outcome: { outcome: 'selected', optionId: 'opt-0-allow_always' } });
        assert.deepEqual(entries[5], { method: 'session/cancel', params: { sessionId } });
        assert.ok(entries.every((e) => !('jsonrpc' in e)));
    } finally {
        await peer.close();
        fs.rmSync(dir, { recursive: true, force: true });
    }
});

test('start-up knobs: muted initialize, slow session/new, stdin EOF', T, async () => {
    const muted = startAgent({ SCRIPTED_AGENT_MUTE_INITIALIZE: '1' });
    try {
        await assert.rejects(muted.request('initialize', INITIALIZE_PARAMS, 1000), /timed out/);
    } finally {
        assert.equal((await muted.close()).code, 0);
    }

    const delayed = startAgent({ SCRIPTED_AGENT_NEW_SESSION_DELAY_MS: '700' });
    try {
        await delayed.request('initialize', INITIALIZE_PARAMS);
        const t0 = Date.now();
        await delayed.request('session/new', { cwd: os.tmpdir(), mcpServers: [] });
        assert.ok(Date.now() - t0 >= 650);
    } finally {
        await delayed.close();
    }

    // Stdin EOF ends the agent with 0 unless told to ignore it, as the real adapter does.
    const stubborn = startAgent({ SCRIPTED_AGENT_IGNORE_EOF: '1' });
    await stubborn.request('initialize', INITIALIZE_PARAMS);
    stubborn.child.stdin.end();
    const outcome = await Promise.race([stubborn.exit, new Promise((r) => setTimeout(() => r('alive'), 800))]);
    assert.equal(outcome, 'alive');
    stubborn.child.kill('SIGKILL');
    assert.equal((await stubborn.exit).signal, 'SIGKILL');
    assert.match(stubborn.stderr, /scripted-agent: started pid=\d+/);
});

test('stderr and child helpers', T, async () => {
    const { peer, sessionId } = await startSession();
    try {
        await prompt(peer, sessionId, 'stderr:something went wrong 出错');
        assert.match(peer.stderr, /something went wrong 出错\n/);
        await prompt(peer, sessionId, 'child');
        const pid = Number(/child pid (\d+)/.exec(chunkText(peer, sessionId))[1]);
        // The child shares the agent's process group, so a group kill reaches it.
        const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
        const pgid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[2]);
        assert.equal(pgid, Number(fs.readFileSync(`/proc/${peer.child.pid}/stat`, 'utf8').split(') ')[1].split(' ')[2]));
        process.kill(pid, 'SIGKILL');
    } finally {
        await peer.close();
    }
});
