// Hostile clients against the runner program: each input of the table is refused or survived, the
// runner keeps answering /health, its memory stays bounded, and what it writes (log lines, files,
// directories) is neither forged nor readable by others.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import net from 'node:net';
import fs from 'node:fs';
import path from 'node:path';
import {
    startRunner, scriptedAppData, tempDir, postJson, curl, sseClient, waitFor, cleanEnv,
    connectionErrors,
} from './lib.mjs';

const appData = scriptedAppData(tempDir('mirel-e2e-appdata-'));
const logDir = path.join(tempDir('mirel-e2e-logs-'), 'logs');
let runner;

before(async () => {
    // A permissive umask and few descriptors: files must still be private, and a flood of idle
    // connections must not take the descriptors that chats and agents need.
    runner = await startRunner({
        args: ['--app-data-dir', appData, '--log-dir', logDir],
        env: cleanEnv({ SCRIPTED_AGENT_TICK_MS: '100' }),
        shell: 'umask 000; ulimit -n 128',
    });
});
after(async () => {
    await runner?.stop();
    assert.deepEqual(connectionErrors(runner?.stderr() ?? ''), []);
});

function rssKiB(pid) {
    const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
    return Number(/VmRSS:\s+(\d+) kB/.exec(status)[1]);
}

async function healthy() {
    const r = await curl([`${runner.url}/health`]);
    return r.status === 200 && JSON.parse(r.body).status === 'healthy';
}

// Sends `chunks` (strings or a generator of them) on one connection and resolves with everything
// received once the runner closes it (or the time runs out). Write errors end the sending only.
function exchange(chunks, timeoutMs = 15000) {
    return new Promise((resolve) => {
        const socket = net.connect(runner.port, '127.0.0.1');
        let data = '';
        let done = false;
        const finish = () => { if (!done) { done = true; clearTimeout(timer); socket.destroy(); resolve(data); } };
        const timer = setTimeout(finish, timeoutMs);
        socket.setEncoding('latin1');
        socket.on('data', (d) => { data += d; });
        socket.on('end', finish);
        socket.on('close', finish);
        socket.on('error', () => {});
        socket.on('connect', async () => {
            for (const c of typeof chunks === 'string' ? [chunks] : chunks) {
                if (done || socket.destroyed) break;
                if (!socket.write(c)) {
                    await new Promise((r) => { socket.once('drain', r); socket.once('close', r); });
                }
            }
        });
    });
}

function* endless(prefix, total, piece = 'a'.repeat(1 << 16)) {
    yield prefix;
    for (let sent = 0; sent < total; sent += piece.length) yield piece;
}

const nest = (depth) => '['.repeat(depth) + ']'.repeat(depth);
const nestObjects = (depth) => '{"a":'.repeat(depth) + '1' + '}'.repeat(depth);
const post = (body, extra = '') =>
    `POST /computer/chat HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n${extra}` +
    `Content-Length: ${Buffer.byteLength(body)}\r\n\r\n${body}`;
const close = 'Connection: close\r\n';
const smuggled = 'GET /health HTTP/1.1\r\nHost: x\r\n\r\n';
const statusOf = (answer) => Number(/^HTTP\/1\.1 (\d{3}) /.exec(answer)?.[1]);
const answers = (text) => (text.match(/HTTP\/1\.1 \d{3} /g) ?? []).length;

test('a table of hostile inputs leaves the runner alive, answering and bounded', async () => {
    assert.ok(await healthy());
    const rssBefore = rssKiB(runner.child.pid);
    const validation = (message) => ({
        status: 400, body: `{"code":"VALIDATION_ERROR","message":"${message}","data":null,"tid":null,"success":false}`,
    });
    const forged = '2030-01-01T00:00:00.000000Z  INFO forged: line';
    const jsonCases = [
        // The whole request is logged (and its data sources masked) before user_id is checked.
        ['deep JSON inside a data source text',
            { user_id: '', prompt: 'p', data_source_attachments: [nest(900000)] },
            validation('user_id is required for ComputerAgentRunner')],
        ['deep objects inside a data source text',
            { user_id: '', prompt: 'p', data_source_attachments: [nestObjects(200000), `{"token":${nest(200)}}`] },
            validation('user_id is required for ComputerAgentRunner')],
        ['long user id', { user_id: 'u'.repeat(256), prompt: 'p' },
            validation('user_id must not be longer than 255 bytes')],
        ['long project id', { user_id: 'u', project_id: 'p'.repeat(4096), prompt: 'p' },
            validation('project_id must not be longer than 255 bytes')],
        ['long session id', { user_id: 'u', session_id: 's'.repeat(300), prompt: 'p' },
            validation('session_id must not be longer than 255 bytes')],
        ['newline in a project id', { user_id: 'u', project_id: `p\n${forged}`, prompt: 'p' },
            validation('project_id must not contain control characters')],
        ['escape sequence in a request id', { user_id: 'u', request_id: 'r\u001b[2J', prompt: 'p' },
            validation('request_id must not contain control characters')],
    ];
    for (const [name, body, expected] of jsonCases) {
        // Sent raw: some bodies are too large for a command line.
        const answer = await exchange(post(JSON.stringify(body), close));
        assert.equal(statusOf(answer), expected.status, `${name}: ${answer.slice(0, 300)}`);
        assert.equal(answer.slice(answer.indexOf('\r\n\r\n') + 4), expected.body, name);
        assert.ok(await healthy(), name);
    }

    const rawCases = [
        // Skipped members are skipped without counting their levels; the empty user_id ends it.
        ['deep arrays in an unknown member', post(`{"user_id":"","prompt":"p","x":${nest(600000)}}`, close), 400],
        ['deep arrays at the top', post(nest(600000), close), 422],
        ['deep objects at the top', post(nestObjects(290000), close), 422],
        ['deep arrays where a record is read',
            post(`{"user_id":"u","prompt":"p","agent_config":${nest(600000)}}`, close), 422],
        ['endless chunk extension',
            endless('POST /computer/chat HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n' +
                'Transfer-Encoding: chunked\r\n\r\n5;', 48 << 20), 413],
        ['endless header field', endless('GET /health HTTP/1.1\r\nHost: x\r\nX-Long: ', 16 << 20), 431],
        ['body behind an unknown coding',
            'POST /computer/chat HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n' +
            `Transfer-Encoding: gzip\r\n\r\n${smuggled}`, 400],
        ['chunked not last',
            'POST /computer/agent/status HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n' +
            `Transfer-Encoding: chunked, identity\r\n\r\n${smuggled}`, 400],
        ['length and chunked together',
            'POST /computer/agent/status HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n' +
            `Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n${smuggled}`, 400],
        ['no Host', `GET /health HTTP/1.1\r\n\r\n${smuggled}`, 400],
        ['two Hosts', `GET /health HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n${smuggled}`, 400],
        ['two Origins',
            `GET /health HTTP/1.1\r\nHost: x\r\nOrigin: http://127.0.0.1:${runner.port}\r\n` +
            'Origin: http://evil.example\r\nConnection: close\r\n\r\n', 403],
        ['control characters in a path', 'GET /computer/progress/a%0Ab%1B HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n', 200],
    ];
    for (const [name, bytes, status] of rawCases) {
        const answer = await exchange(bytes);
        assert.equal(statusOf(answer), status, `${name}: ${answer.slice(0, 200)}`);
        assert.equal(answers(answer), 1, `${name}: one answer only`);
        assert.ok(await healthy(), name);
    }

    const grown = rssKiB(runner.child.pid) - rssBefore;
    console.log(`RSS grew by ${grown} KiB`);
    assert.ok(grown < 40 * 1024, `RSS grew by ${grown} KiB`);

    // Request ids and paths never start a log line of their own.
    const [logFile] = fs.readdirSync(logDir).map((f) => path.join(logDir, f));
    await waitFor(() => fs.readFileSync(logFile, 'utf8').includes('Agent 进度流订阅: session_id=a\\nb'), 10000, 'log line');
    const log = fs.readFileSync(logFile, 'utf8');
    assert.ok(!log.split('\n').some((line) => line.startsWith(forged)), 'forged log line');
    assert.ok(log.includes('\\n2030-01-01T00:00:00.000000Z  INFO forged'), 'escaped project id logged');
});

test('files and directories are private whatever the umask', async () => {
    const r = await postJson(`${runner.url}/computer/chat`, { user_id: 'owner', project_id: 'private', prompt: 'hello' });
    assert.equal(r.json?.code, '0000', r.body);
    const mode = (p) => fs.statSync(p).mode & 0o777;
    assert.equal(mode(path.join(runner.workspace, 'owner')), 0o700);
    assert.equal(mode(path.join(runner.workspace, 'owner', 'private')), 0o700);
    assert.equal(mode(logDir), 0o700);
    for (const f of fs.readdirSync(logDir)) assert.equal(mode(path.join(logDir, f)), 0o600, f);
});

test('a flood of idle connections leaves health and chat answering', async () => {
    // Far more than the runner has descriptors for (its limit is 128).
    const sockets = [];
    for (let i = 0; i < 400; i++) {
        const s = net.connect(runner.port, '127.0.0.1');
        s.on('error', () => {});
        sockets.push(s);
    }
    try {
        await Promise.all(sockets.map((s) => new Promise((r) => { s.once('connect', r); s.once('close', r); })));
        assert.ok(await healthy());
        const r = await postJson(`${runner.url}/computer/chat`, { user_id: 'flood', project_id: 'f1', prompt: 'hello' });
        assert.equal(r.json?.code, '0000', r.body);
        const sse = sseClient(`${runner.url}/computer/progress/${r.json.data.session_id}`);
        await waitFor(() => sse.ended(), 20000, 'stream end');
        await sse.close();
    } finally {
        for (const s of sockets) s.destroy();
    }
});

function closeWaitSockets(port) {
    const hex = port.toString(16).toUpperCase().padStart(4, '0');
    let n = 0;
    for (const table of ['/proc/net/tcp', '/proc/net/tcp6']) {
        for (const line of fs.readFileSync(table, 'utf8').split('\n').slice(1)) {
            const f = line.trim().split(/\s+/);
            if (f[1]?.endsWith(`:${hex}`) && f[3] === '08') n++;
        }
    }
    return n;
}

test('a progress client that leaves frees its socket at once', async () => {
    const r = await postJson(`${runner.url}/computer/chat`, { user_id: 'u', project_id: 'leaver', prompt: 'slow:100' });
    assert.equal(r.json?.code, '0000', r.body);
    const sid = r.json.data.session_id;
    const request = `GET /computer/progress/${sid} HTTP/1.1\r\nHost: x\r\n\r\n`;
    // Raw clients that leave at different moments: with the request, after the first bytes.
    const leavers = {
        'ends with its request': (s) => { s.end(request); },
        'ends after the first event': (s) => { s.write(request); s.once('data', () => s.end()); },
        'vanishes after the first event': (s) => { s.write(request); s.once('data', () => s.destroy()); },
    };
    for (let i = 0; i < 3; i++) {
        const sse = sseClient(`${runner.url}/computer/progress/${sid}`);
        await sse.waitEvent('agent_message_chunk');
        await sse.close();
        await waitFor(() => closeWaitSockets(runner.port) === 0, 3000, 'no socket left in CLOSE_WAIT');
        for (const [name, leave] of Object.entries(leavers)) {
            const s = net.connect(runner.port, '127.0.0.1');
            s.on('error', () => {});
            s.on('data', () => {});
            s.on('connect', () => leave(s));
            await waitFor(() => s.destroyed || s.readableEnded, 10000, `${name}: the runner closing`);
            await waitFor(() => closeWaitSockets(runner.port) === 0, 3000, `${name}: no socket in CLOSE_WAIT`);
            s.destroy();
        }
    }
    await postJson(`${runner.url}/computer/agent/stop`, { user_id: 'u', project_id: 'leaver' });
});

const otherUser = process.getuid?.() === 0 && spawnSync('setpriv', ['--version']).status === 0;
test('only processes of the runner\'s own user may use the API', { skip: !otherUser && 'needs root and setpriv' }, async () => {
    const asNobody = (url) => execFileSync('setpriv',
        ['--reuid=65534', '--regid=65534', '--clear-groups', 'curl', '-sS', '-o', '-', '-w', '\n%{http_code}', url],
        { encoding: 'utf8' });
    for (const url of [`${runner.url}/health`, `${runner.url}/computer/progress/x`]) {
        assert.equal(asNobody(url), 'Forbidden: connection from another user refused\n403');
    }
    await waitFor(() => /refused a connection from port \d+: it belongs to uid 65534/.test(runner.stderr()),
        10000, 'the refusal in the log');
    assert.ok(await healthy());
});
