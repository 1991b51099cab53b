// Helpers of the runner's end-to-end tests: the runner program, curl, the SSE client, the
// scripted agent's install layout, and process-group checks through /proc.
import { spawn, execFile } from 'node:child_process';
import { once } from 'node:events';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

export const HERE = path.dirname(fileURLToPath(import.meta.url));
export const ROOT = path.resolve(HERE, '../..');
export const PEERS = path.join(ROOT, 'tests/peers');
export const RUNNER =
    process.env.MIREL_RUNNER ?? path.join(ROOT, 'build/mirel-agent-core/mirel-agent-runner');

export function tempDir(prefix = 'mirel-e2e-') {
    return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// A port that was free a moment ago, for a server that takes its port from its settings.
export function freePort() {
    return new Promise((resolve, reject) => {
        const server = net.createServer().on('error', reject).listen(0, '127.0.0.1', () => {
            const { port } = server.address();
            server.close(() => resolve(port));
        });
    });
}

export async function waitFor(check, timeoutMs, what) {
    const deadline = Date.now() + timeoutMs;
    for (;;) {
        const value = await check();
        if (value) return value;
        if (Date.now() > deadline) throw new Error(`timed out after ${timeoutMs} ms waiting for ${what}`);
        await sleep(50);
    }
}

// The parent environment without what would change the agents' behaviour.
export function cleanEnv(extra = {}) {
    const env = {};
    for (const [k, v] of Object.entries(process.env)) {
        if (k === 'IS_SANDBOX' || k.startsWith('ANTHROPIC_') || k.startsWith('CLAUDE') ||
            k.startsWith('SCRIPTED_AGENT_') || k === 'MIREL_LOG')
            continue;
        env[k] = v;
    }
    return { ...env, NO_COLOR: '1', ...extra };
}

// An application data directory whose node_modules/.bin/claude-code-acp-ts is the scripted agent.
export function scriptedAppData(dir) {
    const bin = path.join(dir, 'node_modules', '.bin');
    fs.mkdirSync(bin, { recursive: true });
    const wrapper = path.join(bin, 'claude-code-acp-ts');
    fs.writeFileSync(wrapper,
        `#!/bin/sh\nexec "${process.execPath}" "${path.join(PEERS, 'scripted-agent.mjs')}" "$@"\n`);
    fs.chmodSync(wrapper, 0o755);
    return dir;
}

// Starts the runner on a free port; resolves once it printed "LISTENING <port>".
// `shell` runs first in a shell that then becomes the runner (limits, umask).
export async function startRunner({ args = [], env = cleanEnv(), workspace = tempDir(), shell } = {}) {
    const argv = ['--port', '0', '--workspace', workspace, ...args];
    const child = shell
        ? spawn('/bin/sh', ['-c', `${shell}; exec "$0" "$@"`, RUNNER, ...argv],
            { env, stdio: ['ignore', 'pipe', 'pipe'] })
        : spawn(RUNNER, argv, { env, stdio: ['ignore', 'pipe', 'pipe'] });
    let stdout = '';
    let stderr = '';
    child.stdout.setEncoding('utf8');
    child.stderr.setEncoding('utf8');
    child.stdout.on('data', (d) => { stdout += d; });
    child.stderr.on('data', (d) => { stderr += d; });
    const exited = once(child, 'exit').then(([code, signal]) => ({ code, signal }));
    const port = await Promise.race([
        waitFor(() => /LISTENING (\d+)\n/.exec(stdout)?.[1], 20000, 'LISTENING').then(Number),
        exited.then(({ code }) => { throw new Error(`runner exited ${code}: ${stderr}`); }),
    ]);
    return {
        port, child, workspace, exited,
        url: `http://127.0.0.1:${port}`,
        stderr: () => stderr,
        // Time in ms until the runner exited after `signal`.
        async stop(signal = 'SIGTERM') {
            if (child.exitCode !== null || child.signalCode !== null) return 0;
            const t0 = Date.now();
            child.kill(signal);
            const timer = setTimeout(() => child.kill('SIGKILL'), 15000);
            await exited;
            clearTimeout(timer);
            return Date.now() - t0;
        },
    };
}

// The runner's ERROR lines about a failed connection. A client that leaves (a progress stream's
// above all, whichever loop the stream was written from) ends its connection, it does not fail it.
export function connectionErrors(stderr) {
    return stderr.split('\n').filter((line) => /\bERROR\b.*\[HTTP\] connection failed/.test(line));
}

// Runs curl; {status, body, headers (lower-case names)}.
export function curl(args) {
    return new Promise((resolve, reject) => {
        execFile('curl', ['-sS', '-D', '-', '--max-time', '60', ...args],
            { encoding: 'utf8', maxBuffer: 64 << 20 }, (err, out, errText) => {
                if (err) return reject(new Error(`curl failed: ${errText}`));
                // Headers of the final answer, then the body.
                const parts = out.split('\r\n\r\n');
                let i = 0;
                while (/^HTTP\/1\.1 1\d\d/.test(parts[i] ?? '')) i++;
                const head = parts[i].split('\r\n');
                const status = Number(head[0].split(' ')[1]);
                const headers = {};
                for (const line of head.slice(1)) {
                    const c = line.indexOf(':');
                    headers[line.slice(0, c).toLowerCase()] = line.slice(c + 1).trim();
                }
                resolve({ status, headers, body: parts.slice(i + 1).join('\r\n\r\n') });
            });
    });
}

export async function postJson(url, body, extra = []) {
    const r = await curl(['-X', 'POST', '-H', 'content-type: application/json',
        '--data-binary', typeof body === 'string' ? body : JSON.stringify(body), ...extra, url]);
    return { ...r, json: r.headers['content-type'] === 'application/json' ? JSON.parse(r.body) : undefined };
}

// A running SSE client; `events` grows as lines arrive.
export function sseClient(url, names) {
    const child = spawn(process.execPath, [path.join(HERE, 'sse-client.mjs'), url, ...(names ? [names] : [])],
        { stdio: ['ignore', 'pipe', 'inherit'] });
    const lines = [];
    let buf = '';
    child.stdout.setEncoding('utf8');
    child.stdout.on('data', (d) => {
        buf += d;
        let nl;
        while ((nl = buf.indexOf('\n')) >= 0) {
            lines.push(JSON.parse(buf.slice(0, nl)));
            buf = buf.slice(nl + 1);
        }
    });
    const exited = once(child, 'exit');
    return {
        lines,
        events: () => lines.filter((l) => l.event !== undefined),
        ended: () => lines.some((l) => l.end !== undefined),
        async waitEvent(name, timeoutMs = 30000) {
            return waitFor(() => lines.find((l) => l.event === name), timeoutMs, `event ${name}`);
        },
        async close() {
            if (child.exitCode === null) child.kill('SIGTERM');
            await exited;
        },
        exited,
    };
}

// RFC 3339 texts replaced by <T>, so event data compares byte for byte otherwise.
export function maskTimes(text) {
    return text.replace(/"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?(Z|\+00:00)"/g,
        (m, frac, zone) => `"<T${zone}>"`);
}

// Agents the runner launched, from its reaper lines: [{project, pid, pgid}].
export function launchedAgents(stderr) {
    return [...stderr.matchAll(/开始监控 Agent 进程: project_id=(\S+), pid=(\d+), pgid=(\d+)/g)]
        .map((m) => ({ project: m[1], pid: Number(m[2]), pgid: Number(m[3]) }));
}

// Live (non-zombie) processes of a process group.
export function groupMembers(pgid) {
    const out = [];
    for (const name of fs.readdirSync('/proc')) {
        if (!/^\d+$/.test(name)) continue;
        let stat;
        try { stat = fs.readFileSync(`/proc/${name}/stat`, 'utf8'); } catch { continue; }
        const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
        if (Number(fields[2]) === pgid && fields[0] !== 'Z') out.push(Number(name));
    }
    return out;
}
