// Stopping the runner program: open progress streams end at once, and no agent outlives it.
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

            const took = await runner.stop(signal);
            const { code } = await runner.exited;
            assert.equal(code, 0);
            assert.ok(took < 2500, `stop took ${took} ms`);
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
        for (let i = 1; i < times.length; i++) assert.ok(times[i] - times[i - 1] >= 250, `gap ${times[i] - times[i - 1]}`);
    } finally {
        await runner.stop();
    }
});
