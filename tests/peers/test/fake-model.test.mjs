// The fake Messages server must speak the wire format the agent's client library parses.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { startFakeModel } from '../lib/fake-model-process.mjs';

let model;
let logFile;
before(async () => {
    logFile = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'fake-model-test-')), 'model.jsonl');
    model = await startFakeModel({ FAKE_MODEL_LOG: logFile });
});
after(async () => {
    await model?.stop();
    fs.rmSync(path.dirname(logFile), { recursive: true, force: true });
});

const BASH_TOOL = { name: 'Bash', description: 'run', input_schema: { type: 'object' } };

function post(route, body) {
    return fetch(`${model.url}${route}`, { method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify(body) });
}

// Reads an SSE body into [{event, data, at}] with arrival times.
async function readEvents(response) {
    const events = [];
    const decoder = new TextDecoder();
    let buffer = '';
    for await (const chunk of response.body) {
        buffer += decoder.decode(chunk, { stream: true });
        let sep;
        while ((sep = buffer.indexOf('\n\n')) >= 0) {
            const block = buffer.slice(0, sep);
            buffer = buffer.slice(sep + 2);
            const event = /^event: (.*)$/m.exec(block)?.[1];
            const data = JSON.parse(/^data: (.*)$/m.exec(block)[1]);
            assert.equal(data.type, event);
            events.push({ event, data, at: Date.now() });
        }
    }
    return events;
}

const user = (content) => ({ model: 'm', max_tokens: 100, messages: [{ role: 'user', content }] });

test('routes: count_tokens, 404s, non-streaming JSON', async () => {
    const count = await post('/v1/messages/count_tokens?beta=true', user('hi'));
    assert.deepEqual(await count.json(), { input_tokens: 42 });
    for (const [method, route] of [
        ['POST', '/v1/complete'],
        ['GET', '/v1/messages'],
    ]) {
        const r = await fetch(`${model.url}${route}`, { method });
        assert.equal(r.status, 404);
        assert.equal((await r.json()).type, 'error');
    }
    const r = await post('/v1/messages', user('hello'));
    const msg = await r.json();
    assert.equal(msg.type, 'message');
    assert.equal(msg.stop_reason, 'end_turn');
    assert.deepEqual(msg.content, [{ type: 'text', text: 'You said: hello' }]);
});

test('streaming answer has the Messages event order and echoes the last user text', async () => {
    const body = {
        ...user([
            { type: 'text', text: '<system-reminder>context</system-reminder>' },
            { type: 'text', text: 'hi there' },
        ]),
        stream: true,
    };
    body.messages.unshift({ role: 'user', content: 'older' }, { role: 'assistant', content: 'ok' });
    const r = await post('/v1/messages?beta=true', body);
    assert.match(r.headers.get('content-type'), /text\/event-stream/);
    const events = await readEvents(r);
    assert.deepEqual(
        events.map((e) => e.event),
        ['message_start', 'content_block_start', 'content_block_delta', 'content_block_delta', 'content_block_delta', 'content_block_stop', 'message_delta', 'message_stop'],
    );
    const text = events.filter((e) => e.event === 'content_block_delta').map((e) => e.data.delta.text).join('');
    assert.equal(text, 'You said: hi there');
    assert.equal(events.find((e) => e.event === 'message_delta').data.delta.stop_reason, 'end_turn');
});

test('bash: gives a Bash tool_use only when the tool is offered, then a final text on tool_result', async () => {
    const events = await readEvents(await post('/v1/messages', { ...user('bash:touch x'), stream: true, tools: [BASH_TOOL] }));
    const toolStart = events.find((e) => e.event === 'content_block_start' && e.data.content_block.type === 'tool_use');
    assert.equal(toolStart.data.content_block.name, 'Bash');
    const json = events.filter((e) => e.data.delta?.type === 'input_json_delta').map((e) => e.data.delta.partial_json).join('');
    assert.equal(JSON.parse(json).command, 'touch x');
    assert.equal(events.find((e) => e.event === 'message_delta').data.delta.stop_reason, 'tool_use');

    const noTools = await (await post('/v1/messages', user('bash:touch x'))).json();
    assert.equal(noTools.stop_reason, 'end_turn');

    const follow = {
        model: 'm',
        max_tokens: 100,
        tools: [BASH_TOOL],
        messages: [
            { role: 'user', content: 'bash:echo ok' },
            { role: 'assistant', content: [{ type: 'tool_use', id: toolStart.data.content_block.id, name: 'Bash', input: { command: 'echo ok' } }] },
            { role: 'user', content: [{ type: 'tool_result', tool_use_id: toolStart.data.content_block.id, content: 'ok' }] },
        ],
    };
    const final = await (await post('/v1/messages', follow)).json();
    assert.deepEqual(final.content, [{ type: 'text', text: 'Command finished: ok' }]);
    assert.equal(final.stop_reason, 'end_turn');
});

test('slow streams spaced deltas, and a client that goes away ends the stream', async () => {
    const events = await readEvents(await post('/v1/messages', { ...user('slow:5'), stream: true }));
    const deltas = events.filter((e) => e.event === 'content_block_delta');
    assert.equal(deltas.length, 5);
    assert.ok(deltas.at(-1).at - deltas[0].at >= 300, 'deltas are spaced about 100 ms apart');

    const controller = new AbortController();
    const r = await fetch(`${model.url}/v1/messages`, { method: 'POST', body: JSON.stringify({ ...user('slow'), stream: true }), signal: controller.signal });
    const reader = r.body.getReader();
    await reader.read();
    controller.abort();
    // The server notices and logs an incomplete stream well before 40 x 100 ms.
    const deadline = Date.now() + 3000;
    let ended = null;
    while (!ended && Date.now() < deadline) {
        await new Promise((res) => setTimeout(res, 100));
        ended = fs.readFileSync(logFile, 'utf8').trim().split('\n').map((l) => JSON.parse(l)).find((e) => e.event === 'stream_end' && e.completed === false);
    }
    assert.ok(ended, 'aborted stream logged as incomplete');
    const requests = fs.readFileSync(logFile, 'utf8').trim().split('\n').map((l) => JSON.parse(l)).filter((e) => e.path);
    assert.ok(requests.some((e) => e.path === '/v1/messages/count_tokens' && e.body.messages[0].content === 'hi'));
});
