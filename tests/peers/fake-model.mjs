#!/usr/bin/env node
// Fake Anthropic Messages server for offline agent tests.
//
//   node fake-model.mjs [--port N] [--host H]     (port 0 = any free port, the default)
//
// Prints "LISTENING <port>" on stdout once bound. Routes:
//   POST /v1/messages               streaming SSE when "stream" is true, JSON otherwise
//   POST /v1/messages/count_tokens  {"input_tokens":42}
//   anything else                   404 with an Anthropic-style error body
// Query strings (e.g. "?beta=true") are ignored.
//
// Behaviour is chosen from the last user message (its text blocks, system reminders skipped):
//   the last user message carries a tool_result
//     and no text of its own                      -> final text "Command finished: <output>"
//   "slow" or "slow:N"                            -> N text deltas (default 40), one per 100 ms
//   "bash:<command>" and the request offers a
//     tool named Bash                             -> a tool_use block for Bash, stop_reason tool_use
//   "max_tokens"                                  -> short text, stop_reason max_tokens
//   "error:<status>"                              -> HTTP <status> with an Anthropic error body
//   anything else                                 -> "You said: <text>" in a few deltas, end_turn
//
// Env FAKE_MODEL_LOG: append one JSON line per request ({time, method, path, body}).
// Env FAKE_MODEL_DELTA_MS: delay between deltas of the slow answer (default 100).
import http from 'node:http';
import fs from 'node:fs';
import { randomUUID } from 'node:crypto';

const args = process.argv.slice(2);
function argValue(name, fallback) {
    const i = args.indexOf(name);
    return i >= 0 && i + 1 < args.length ? args[i + 1] : fallback;
}
const port = Number(argValue('--port', '0'));
const host = argValue('--host', '127.0.0.1');
const logFile = process.env.FAKE_MODEL_LOG;
const deltaMs = Number(process.env.FAKE_MODEL_DELTA_MS ?? 100);

function log(entry) {
    if (!logFile) return;
    fs.appendFileSync(logFile, JSON.stringify({ time: Date.now(), ...entry }) + '\n');
}

function blocksOf(message) {
    if (!message) return [];
    if (typeof message.content === 'string') return [{ type: 'text', text: message.content }];
    return Array.isArray(message.content) ? message.content : [];
}

function lastUserMessage(body) {
    const messages = Array.isArray(body.messages) ? body.messages : [];
    for (let i = messages.length - 1; i >= 0; i--) {
        if (messages[i]?.role === 'user') return messages[i];
    }
    return null;
}

// The agent wraps context into "<system-reminder>" text blocks; the user's own text is the rest.
function userText(message) {
    const texts = blocksOf(message)
        .filter((b) => b?.type === 'text' && typeof b.text === 'string')
        .map((b) => b.text.trim())
        .filter((t) => t && !t.startsWith('<system-reminder>'));
    return texts.length ? texts[texts.length - 1] : '';
}

function toolResultText(block) {
    if (typeof block.content === 'string') return block.content;
    if (Array.isArray(block.content)) {
        return block.content.map((c) => (c?.type === 'text' ? c.text : '')).join('');
    }
    return '';
}

// Returns {blocks: [{type:'text', deltas:[...]} | {type:'tool_use', name, input}], stopReason, delayMs}
function planAnswer(body) {
    const last = lastUserMessage(body);
    const text = userText(last);
    // After a refused tool the agent ends its turn; the next prompt then carries the tool_result
    // together with the new text, and the text wins.
    const toolResult = blocksOf(last).find((b) => b?.type === 'tool_result');
    if (toolResult && !text) {
        const out = toolResultText(toolResult).trim().slice(0, 200);
        return { blocks: [{ type: 'text', deltas: ['Command finished', ': ', out || '(no output)'] }], stopReason: 'end_turn', delayMs: 0 };
    }
    const offersBash = Array.isArray(body.tools) && body.tools.some((t) => t?.name === 'Bash');
    let m;
    if ((m = /^slow(?::(\d+))?$/.exec(text))) {
        const n = Number(m[1] ?? 40);
        const deltas = Array.from({ length: n }, (_, i) => `part ${i + 1} `);
        return { blocks: [{ type: 'text', deltas }], stopReason: 'end_turn', delayMs: deltaMs };
    }
    if ((m = /^bash:([\s\S]+)$/.exec(text)) && offersBash) {
        return {
            blocks: [
                { type: 'text', deltas: ['Running the command.'] },
                { type: 'tool_use', name: 'Bash', input: { command: m[1].trim(), description: 'Run the requested command' } },
            ],
            stopReason: 'tool_use',
            delayMs: 0,
        };
    }
    if (text === 'max_tokens') {
        return { blocks: [{ type: 'text', deltas: ['Cut ', 'short'] }], stopReason: 'max_tokens', delayMs: 0 };
    }
    const shown = text.slice(0, 200) || '(nothing)';
    return { blocks: [{ type: 'text', deltas: ['You ', 'said: ', shown] }], stopReason: 'end_turn', delayMs: 0 };
}

function materialize(plan) {
    return plan.blocks.map((b) =>
        b.type === 'text'
            ? { type: 'text', text: b.deltas.join('') }
            : { type: 'tool_use', id: `toolu_${randomUUID().replace(/-/g, '').slice(0, 24)}`, name: b.name, input: b.input },
    );
}

const usage = (output) => ({ input_tokens: 42, output_tokens: output, cache_creation_input_tokens: 0, cache_read_input_tokens: 0 });

function sendJson(res, status, value) {
    const data = JSON.stringify(value);
    res.writeHead(status, { 'content-type': 'application/json', 'content-length': Buffer.byteLength(data), 'request-id': `req_${randomUUID()}` });
    res.end(data);
}

function answerJson(res, body, plan) {
    sendJson(res, 200, {
        id: `msg_${randomUUID()}`,
        type: 'message',
        role: 'assistant',
        model: body.model ?? 'fake-model',
        content: materialize(plan),
        stop_reason: plan.stopReason,
        stop_sequence: null,
        usage: usage(10),
    });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function answerStream(req, res, body, plan) {
    let closed = false;
    res.on('close', () => {
        closed = true;
    });
    res.writeHead(200, { 'content-type': 'text/event-stream', 'cache-control': 'no-cache', connection: 'keep-alive', 'request-id': `req_${randomUUID()}` });
    const send = (type, data) => {
        if (!closed) res.write(`event: ${type}\ndata: ${JSON.stringify({ type, ...data })}\n\n`);
    };
    send('message_start', {
        message: { id: `msg_${randomUUID()}`, type: 'message', role: 'assistant', model: body.model ?? 'fake-model', content: [], stop_reason: null, stop_sequence: null, usage: usage(1) },
    });
    const blocks = materialize(plan);
    for (let index = 0; index < plan.blocks.length && !closed; index++) {
        const planned = plan.blocks[index];
        if (planned.type === 'text') {
            send('content_block_start', { index, content_block: { type: 'text', text: '' } });
            for (const text of planned.deltas) {
                if (closed) break;
                if (plan.delayMs) await sleep(plan.delayMs);
                send('content_block_delta', { index, delta: { type: 'text_delta', text } });
            }
        } else {
            const block = blocks[index];
            send('content_block_start', { index, content_block: { type: 'tool_use', id: block.id, name: block.name, input: {} } });
            send('content_block_delta', { index, delta: { type: 'input_json_delta', partial_json: JSON.stringify(block.input) } });
        }
        send('content_block_stop', { index });
    }
    send('message_delta', { delta: { stop_reason: plan.stopReason, stop_sequence: null }, usage: { output_tokens: 10 } });
    send('message_stop', {});
    if (!closed) res.end();
    log({ event: 'stream_end', completed: !closed });
}

function readBody(req) {
    return new Promise((resolve, reject) => {
        const chunks = [];
        req.on('data', (c) => chunks.push(c));
        req.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
        req.on('error', reject);
    });
}

const server = http.createServer(async (req, res) => {
    const path = (req.url ?? '/').split('?')[0];
    let raw = '';
    try {
        raw = await readBody(req);
    } catch {
        return;
    }
    let body = null;
    try {
        body = raw ? JSON.parse(raw) : null;
    } catch {
        body = null;
    }
    log({ method: req.method, path, body: body ?? raw });
    const notFound = () => sendJson(res, 404, { type: 'error', error: { type: 'not_found_error', message: `no route ${req.method} ${path}` } });
    if (req.method !== 'POST') return notFound();
    if (path === '/v1/messages/count_tokens') return sendJson(res, 200, { input_tokens: 42 });
    if (path !== '/v1/messages') return notFound();
    if (!body || typeof body !== 'object') {
        return sendJson(res, 400, { type: 'error', error: { type: 'invalid_request_error', message: 'body must be a JSON object' } });
    }
    const status = /^error:(\d{3})$/.exec(userText(lastUserMessage(body)))?.[1];
    if (status) return sendJson(res, Number(status), { type: 'error', error: { type: 'api_error', message: `fake failure ${status}` } });
    const plan = planAnswer(body);
    if (body.stream) return answerStream(req, res, body, plan);
    return answerJson(res, body, plan);
});

server.listen(port, host, () => {
    process.stdout.write(`LISTENING ${server.address().port}\n`);
});
for (const sig of ['SIGTERM', 'SIGINT']) {
    process.on(sig, () => {
        server.closeAllConnections?.();
        server.close(() => process.exit(0));
        setTimeout(() => process.exit(0), 500).unref();
    });
}
