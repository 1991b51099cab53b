// Minimal hand-written JSON-RPC client over a child's stdio, one JSON per line, so tests see
// the raw wire messages rather than what an SDK makes of them.
import { spawn } from 'node:child_process';
import { once } from 'node:events';

export class NdjsonPeer {
    constructor(command, args, options = {}) {
        this.child = spawn(command, args, { stdio: ['pipe', 'pipe', 'pipe'], ...options });
        this.messages = []; // every message received, in order
        this.stderr = '';
        this.nextId = 1;
        this.waiters = [];
        this.requestHandlers = new Map(); // method -> (params, msg) => result
        // 'close' rather than 'exit': by then every line the child wrote has been read.
        this.exit = once(this.child, 'close').then(([code, signal]) => ({ code, signal }));
        let buffer = '';
        this.child.stdout.setEncoding('utf8');
        this.child.stdout.on('data', (data) => {
            buffer += data;
            let nl;
            while ((nl = buffer.indexOf('\n')) >= 0) {
                const line = buffer.slice(0, nl).trim();
                buffer = buffer.slice(nl + 1);
                if (line) this.#receive(JSON.parse(line));
            }
        });
        this.child.stderr.setEncoding('utf8');
        this.child.stderr.on('data', (d) => {
            this.stderr += d;
        });
        this.child.stdin.on('error', () => {});
    }

    #receive(msg) {
        this.messages.push(msg);
        if (msg.method && msg.id !== undefined && this.requestHandlers.has(msg.method)) {
            Promise.resolve(this.requestHandlers.get(msg.method)(msg.params, msg)).then((result) =>
                this.send({ jsonrpc: '2.0', id: msg.id, result }),
            );
        }
        this.waiters = this.waiters.filter((w) => {
            if (!w.pred(msg)) return true;
            clearTimeout(w.timer);
            w.resolve(msg);
            return false;
        });
    }

    send(msg) {
        this.child.stdin.write(JSON.stringify(msg) + '\n');
    }

    onRequest(method, handler) {
        this.requestHandlers.set(method, handler);
    }

    // Resolves with the first message (already received or future) matching pred.
    waitFor(pred, timeoutMs = 10000, what = 'message') {
        const seen = this.messages.find(pred);
        if (seen) return Promise.resolve(seen);
        return new Promise((resolve, reject) => {
            const timer = setTimeout(() => {
                this.waiters = this.waiters.filter((w) => w.resolve !== resolve);
                reject(new Error(`timed out after ${timeoutMs} ms waiting for ${what}; stderr: ${this.stderr.slice(-2000)}`));
            }, timeoutMs);
            this.waiters.push({ pred, resolve, timer });
        });
    }

    // Sends a request and resolves with the whole response message ({result} or {error}).
    request(method, params, timeoutMs = 10000) {
        const id = this.nextId++;
        this.send({ jsonrpc: '2.0', id, method, params });
        return this.waitFor((m) => m.id === id && m.method === undefined, timeoutMs, `answer to ${method}`);
    }

    notify(method, params) {
        this.send({ jsonrpc: '2.0', method, params });
    }

    updates(sessionId) {
        return this.messages.filter((m) => m.method === 'session/update' && (!sessionId || m.params.sessionId === sessionId));
    }

    async close(timeoutMs = 5000) {
        this.child.stdin.end();
        const timer = setTimeout(() => this.child.kill('SIGKILL'), timeoutMs);
        const result = await this.exit;
        clearTimeout(timer);
        return result;
    }
}

export const INITIALIZE_PARAMS = {
    protocolVersion: 1,
    clientCapabilities: { fs: { readTextFile: false, writeTextFile: false }, terminal: false },
    clientInfo: { name: 'drovik-agent-runner', title: null, version: '0.1.0' },
};
