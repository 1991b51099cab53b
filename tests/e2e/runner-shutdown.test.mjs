// Stopping the runner program: open progress streams end at once, and no agent outlives it.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
    startRunner, scriptedAppData, tempDir, postJson, sseClient, launchedAgents, groupMembers,
    waitFor, cleanEnv,
} from './lib.mjs';

const appData = scriptedAppData(tempDir('mirel-e2e-appdata-'));

for (const signal of ['SIGTERM', 'SIGINT']) {
    test(`${signal} with a progress stream open stops at once and leaves no agent process`, async () => {
        const runner = await startRunner({ args: ['--app-data-dir', appData], env: cleanEnv({ SCRIPTED_AGENT_TICK_MS: '100' }) });
        try {
            const pgids = [];
            for (const project of ['a', 'b']) {
                // "child" leaves a `sleep 1000` in the agent's group; then a long turn keeps it busy.
                await postJson(`${runner.url}/computer/chat`, { user_id: 'u', project_id: project, prompt: 'child' });
                pgids.push(await waitFor(() => launchedAgents(runner.stderr()).find((a) => a.project === project)?.pgid, 10000, 'agent'));
            }
            await waitFor(async () => (await postJson(`${runner.url}/computer/agent/status`, { user_id: 'u', project_id: 'a' })).json.data.status === 'Idle', 10000, 'idle');
            const r = await postJson(`${runner.url}/computer/chat`, { user_id: 'u', project_id: 'a', prompt: 'slow:1000' });
            const sse = sseClient(`${runner.url}/computer/progress/${r.json.data.session_id}`);
            await sse.waitEvent('agent_message_chunk');
            assert.ok(pgids.every((g) => groupMembers(g).length >= 2), 'agent and its child run');

            // At once: without waiting out its 3 s limit for the tasks (no time-out line below),
            // however long a loaded machine takes to run the stop itself.
            await runner.stop(signal);
            const { code } = await runner.exited;
            assert.equal(code, 0);
            await waitFor(() => sse.ended(), 5000, 'stream end');
            await sse.close();
            const log = runner.stderr();
            assert.equal(log.match(/任务正常结束/g)?.length, 2);
            assert.doesNotMatch(log, /等待任务完成超时/);
            assert.match(log, /HTTP 服务器已停止/);
            for (const g of pgids) assert.deepEqual(groupMembers(g), [], `group ${g}`);
        } finally {
            await runner.stop('SIGKILL');
        }
    });
}

test('a live stream gets a ping at once and then one per heartbeat period', async () => {
    const runner = await startRunner({ args: ['--app-data-dir', appData, '--sse-heartbeat-ms', '300'] });
    try {
        const r = await postJson(`${runner.url}/computer/chat`, { user_id: 'u', project_id: 'hb', prompt: 'hang' });
        const sse = sseClient(`${runner.url}/computer/progress/${r.json.data.session_id}`, 'ping');
        await waitFor(() => sse.events().length >= 4, 10000, 'four pings');
        await sse.close();
        const times = sse.events().map((e) => Date.parse(JSON.parse(e.data).timestamp));
        // The k-th periodic ping is due k periods after the first ping at the earliest; a late one
        // may be followed closely by the next (missed ticks catch up), so single gaps prove nothing.
        const span = times.at(-1) - times[0];
        assert.ok(span >= (times.length - 1) * 300 - 20, `${times.length} pings in ${span} ms`);
    } finally {
        await runner.stop();
    }
});

// Agents and the processes they started, from the runner's launch lines: each guard's group.
async function busyAndIdleAgents(runner) {
    const chat = (project_id, prompt) =>
        postJson(`${runner.url}/computer/chat`, { user_id: 'u', project_id, prompt });
    const pgids = {};
    for (const project of ['idle', 'busy']) {
        await chat(project, 'child');
        pgids[project] = await waitFor(() => launchedAgents(runner.stderr()).find((a) => a.project === project)?.pgid, 20000, 'agent');
    }
    await waitFor(async () => (await postJson(`${runner.url}/computer/agent/status`, { user_id: 'u', project_id: 'busy' })).json.data.status === 'Idle', 20000, 'idle');
    const r = await chat('busy', 'slow:100000');
    const sse = sseClient(`${runner.url}/computer/progress/${r.json.data.session_id}`);
    await sse.waitEvent('agent_message_chunk');
    await sse.close();
    // Guard, agent and the agent's `sleep` child.
    for (const g of Object.values(pgids)) assert.ok(groupMembers(g).length >= 3, `group ${g}: ${groupMembers(g)}`);
    return pgids;
}

test('SIGKILL of the runner with a busy and an idle agent leaves no process of theirs after 5 s', async () => {
    // Agents that, like the real adapter, outlive the end of their input.
    const runner = await startRunner({ args: ['--app-data-dir', appData], env: cleanEnv({ SCRIPTED_AGENT_TICK_MS: '100', SCRIPTED_AGENT_IGNORE_EOF: '1' }) });
    try {
        const pgids = await busyAndIdleAgents(runner);
        runner.child.kill('SIGKILL');
        await runner.exited;
        const killedAt = Date.now();
        for (const g of Object.values(pgids)) {
            const left = Math.max(0, 5000 - (Date.now() - killedAt));
            await waitFor(() => groupMembers(g).length === 0, left, `group ${g} gone 5 s after SIGKILL`);
        }
    } finally {
        await runner.stop('SIGKILL');
    }
});

// An agent whose guard died with the runner runs on; the next runner of the workspace ends it,
// and only it: a process of the same program from another run is left alone.
// Every thread of `pid` is stopped (state T).
function allThreadsStopped(pid) {
    try {
        return fs.readdirSync(`/proc/${pid}/task`).every((t) => {
            const stat = fs.readFileSync(`/proc/${pid}/task/${t}/stat`, 'utf8');
            return stat.slice(stat.lastIndexOf(')') + 2).startsWith('T');
        });
    } catch {
        return false;
    }
}

// The processes of group `g` as ps shows them, for failure messages.
function groupListing(g) { try { return execFileSync('ps', ['-eo', 'pid,ppid,pgid,stat,args']).toString().split('\n').filter((l) => l.includes(String(g))).join(' | '); } catch (e) { return String(e); } }

test('a runner start ends the agents an earlier killed run left behind', async () => {
    const workspace = tempDir('mirel-e2e-ws-');
    // Ticks a minute apart: an orphaned agent writing into its dead runner's pipe would end itself.
    const env = cleanEnv({ SCRIPTED_AGENT_IGNORE_EOF: '1', SCRIPTED_AGENT_TICK_MS: '60000' });
    const first = await startRunner({ args: ['--app-data-dir', appData], env, workspace });
    const bystander = await startRunner({ args: ['--app-data-dir', appData], env });
    let second;
    try {
        const pgids = await busyAndIdleAgents(first);
        await postJson(`${bystander.url}/computer/chat`, { user_id: 'u', project_id: 'other', prompt: 'echo:hi' });
        const other = await waitFor(() => launchedAgents(bystander.stderr()).find((a) => a.project === 'other')?.pgid, 20000, 'agent');
        // Freeze the runner, kill the guards, then the runner: their agents are orphaned.
        // A stop takes hold when each thread next handles signals: until then a thread that
        // sees a guard die still kills that guard's group, as a live runner must.
        first.child.kill('SIGSTOP');
        await waitFor(() => allThreadsStopped(first.child.pid), 20000, 'runner stopped');
        for (const g of Object.values(pgids)) process.kill(g, 'SIGKILL');
        await waitFor(() => Object.values(pgids).every((g) => !groupMembers(g).includes(g)), 20000, 'guards gone');
        for (const g of Object.values(pgids)) assert.ok(groupMembers(g).length >= 2, `orphaned agent of ${g} runs: ${groupMembers(g)} ${groupListing(g)}`);
        first.child.kill('SIGKILL');
        await first.exited;

        second = await startRunner({ args: ['--app-data-dir', appData], env, workspace });
        for (const g of Object.values(pgids)) await waitFor(() => groupMembers(g).length === 0, 20000, `leftovers of ${g}`);
        assert.match(second.stderr(), /已清理上次运行遗留的 Agent 进程: count=[1-9]/);
        assert.ok(groupMembers(other).length >= 2, 'the other runner\'s agent still runs');
    } finally {
        await first.stop('SIGKILL');
        await bystander.stop();
        await second?.stop();
    }
});
