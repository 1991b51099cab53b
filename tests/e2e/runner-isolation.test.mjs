// The runner program keeps requests to what they may reach: file attachments inside the
// workspace only, another user's agent out of reach, and an agent that dies at start reported
// as such.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {
    startRunner, scriptedAppData, tempDir, postJson, curl, launchedAgents, groupMembers, waitFor,
    cleanEnv, connectionErrors,
} from './lib.mjs';

const appData = scriptedAppData(tempDir('mirel-e2e-appdata-'));
const agentLog = path.join(tempDir('mirel-e2e-agentlog-'), 'agent.log');
let runner;

before(async () => {
    // As if started below a proxy of the application (from its DevTools browser, by a program one
    // of its servers launched): the proxy's mark is in the runner's environment.
    runner = await startRunner({
        args: ['--app-data-dir', appData],
        env: cleanEnv({ SCRIPTED_AGENT_LOG: agentLog, MIREL_SIDECAR_OF: appData }),
    });
});
after(async () => {
    await runner?.stop();
    assert.deepEqual(connectionErrors(runner?.stderr() ?? ''), []);
});

// Prompt blocks the scripted agent received for a request.
function promptOf(requestId) {
    if (!fs.existsSync(agentLog)) return undefined;
    for (const line of fs.readFileSync(agentLog, 'utf8').split('\n')) {
        if (!line) continue;
        const m = JSON.parse(line);
        if (m.method === 'session/prompt' && m.params._meta?.request_id === requestId) return m.params.prompt;
    }
    return undefined;
}

test('file attachments inside the project reach the agent; escapes, outside paths and links out do not', async () => {
    const project = path.join(runner.workspace, 'u1', 'files');
    fs.mkdirSync(project, { recursive: true });
    fs.writeFileSync(path.join(project, 'notes.txt'), 'inside notes');
    const outside = tempDir('mirel-e2e-outside-');
    fs.writeFileSync(path.join(outside, 'secret.txt'), 'top secret');
    fs.symlinkSync(path.join(outside, 'secret.txt'), path.join(project, 'link.txt'));
    const file = (id, p) => ({ type: 'Text', content: { id, source: { source_type: 'FilePath', data: { path: p } } } });

    const r = await postJson(`${runner.url}/computer/chat`, {
        user_id: 'u1', project_id: 'files', prompt: 'echo:with files', request_id: 'req-files',
        attachments: [
            file('inside', 'notes.txt'),
            file('escape', `../../../${path.basename(outside)}/secret.txt`),
            file('absolute', path.join(outside, 'secret.txt')),
            file('link', 'link.txt'),
        ],
    });
    assert.equal(r.json.code, '0000', r.body);
    const prompt = await waitFor(() => promptOf('req-files'), 20000, 'the prompt');
    assert.deepEqual(prompt.map((b) => b.text), ['echo:with files', 'inside notes']);
    assert.doesNotMatch(fs.readFileSync(agentLog, 'utf8'), /top secret/);
    for (const id of ['escape', 'absolute', 'link'])
        assert.match(runner.stderr(), new RegExp(`附件无法加载，已忽略: attachment_id=${id}`));
});

test('chat, stop and cancel of another user\'s agent are refused and leave it running', async () => {
    const as = (user_id, extra = {}) => ({ user_id, project_id: 'owned', ...extra });
    const first = await postJson(`${runner.url}/computer/chat`, as('alice', { prompt: 'echo:mine' }));
    assert.equal(first.json.code, '0000', first.body);
    const sid = first.json.data.session_id;
    const pgid = await waitFor(() => launchedAgents(runner.stderr()).find((a) => a.project === 'owned')?.pgid, 10000, 'agent');
    await waitFor(async () => (await postJson(`${runner.url}/computer/agent/status`, as('alice'))).json.data.status === 'Idle', 10000, 'Idle');

    const chat = await postJson(`${runner.url}/computer/chat`, as('bob', { prompt: 'echo:theirs' }));
    assert.equal(chat.json.code, 'FORBIDDEN', chat.body);
    assert.equal(chat.json.message, '该项目的 Agent 属于其他用户，拒绝操作');
    const bySession = await postJson(`${runner.url}/computer/chat`, { user_id: 'bob', project_id: 'elsewhere', session_id: sid, prompt: 'echo:x' });
    assert.equal(bySession.json.code, 'FORBIDDEN', bySession.body);

    const stop = await postJson(`${runner.url}/computer/agent/stop`, as('bob', { session_id: sid }));
    assert.equal(stop.status, 403);
    assert.equal(stop.body, '{"code":"FORBIDDEN","message":"该项目的 Agent 属于其他用户，拒绝操作","data":null,"tid":null,"success":false}');
    for (const q of ['user_id=bob&project_id=owned', `user_id=bob&project_id=owned&session_id=${sid}`]) {
        const cancel = await curl(['-X', 'POST', `${runner.url}/computer/agent/session/cancel?${q}`]);
        assert.equal(cancel.status, 403, q);
    }
    assert.ok(groupMembers(pgid).length > 0, 'the agent still runs');
    const status = await postJson(`${runner.url}/computer/agent/status`, as('alice'));
    assert.equal(status.json.data.status, 'Idle');

    const own = await postJson(`${runner.url}/computer/agent/stop`, as('alice', { session_id: sid }));
    assert.equal(own.json.data.message, 'Agent stopped successfully');
    await waitFor(() => groupMembers(pgid).length === 0, 10000, 'agent gone');
});

test('the mark of a proxy above the runner reaches no agent, whose own DevTools servers a clean-up would end', async () => {
    const r = await postJson(`${runner.url}/computer/chat`, { user_id: 'u1', project_id: 'marked', prompt: 'env:MIREL_SIDECAR_OF,HOME' });
    assert.equal(r.json.code, '0000', r.body);
    // The agent writes the two lines in this order.
    await waitFor(() => /Claude Code Agent stderr: HOME=/.test(runner.stderr()), 20000, 'the agent\'s environment');
    assert.deepEqual([...runner.stderr().matchAll(/Claude Code Agent stderr: (MIREL_SIDECAR_OF=.*)$/gm)].map((m) => m[1]),
        ['MIREL_SIDECAR_OF=']);
});

test('an agent that exits at start is reported with its exit status and last stderr lines', async () => {
    const dying = await startRunner({ args: ['--app-data-dir', appData], env: cleanEnv({ SCRIPTED_AGENT_EXIT_AT_START: '3' }) });
    try {
        const r = await postJson(`${dying.url}/computer/chat`, { user_id: 'u1', project_id: 'dies', prompt: 'echo:hi' });
        assert.equal(r.json.success, false, r.body);
        assert.match(r.json.message, /智能体进程启动后即退出（exit code 3），stderr 最后输出：\nscripted-agent: exiting at start/);
        assert.doesNotMatch(r.body, /初始化超时/);
        // Nothing stays Pending: the next chat gets the same answer, not "9010".
        const again = await postJson(`${dying.url}/computer/chat`, { user_id: 'u1', project_id: 'dies', prompt: 'echo:hi' });
        assert.notEqual(again.json.code, '9010', again.body);
    } finally {
        await dying.stop();
    }
});
