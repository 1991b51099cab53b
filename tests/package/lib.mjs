// Helpers of the packed application's tests: the build's programs, the packaging script, the
// application core (ipc_harness) driven one request at a time, a loopback npm registry, minisign.
import { spawn, execFile } from 'node:child_process';
import { once } from 'node:events';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { promisify } from 'node:util';
import { fileURLToPath } from 'node:url';

export const HERE = path.dirname(fileURLToPath(import.meta.url));
export const ROOT = path.resolve(HERE, '../..');
export const BUILD = process.env.MIREL_BUILD_DIR ?? path.join(ROOT, 'build');
export const APP = path.join(BUILD, 'zudad-ozizu-zavavu');
export const PEERS = path.join(ROOT, 'tests/peers');

const execFileP = promisify(execFile);

export function tempDir(prefix = 'mirel-package-') {
    return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}

// Runs a program (argv, no shell) with a time limit; rejects on a non-zero exit with its output.
export async function run(program, args, { timeout = 120000, env = process.env, cwd } = {}) {
    try {
        return await execFileP(program, args, { timeout, env, cwd, maxBuffer: 64 << 20 });
    } catch (e) {
        e.message += `\nstdout: ${e.stdout}\nstderr: ${e.stderr}`;
        throw e;
    }
}

// The pinned versions of the bundled runtime.
export function lockedVersions() {
    const out = {};
    for (const line of fs.readFileSync(path.join(ROOT, 'scripts/node-runtime.lock'), 'utf8').split('\n')) {
        const [name, version] = line.trim().split(/\s+/);
        if (name && !name.startsWith('#')) out[name] = version;
    }
    return out;
}

// scripts/package.sh over this build; resolves with the package's path and the script's output.
export async function pack(args) {
    const { stdout } = await run('bash', [path.join(ROOT, 'scripts/package.sh'), '--build-dir', BUILD, ...args],
        { timeout: 300000 });
    const file = /\[package\] (\S+\.tar\.gz) \(/.exec(stdout)?.[1];
    if (!file) throw new Error(`no package named in:\n${stdout}`);
    return { file, stdout };
}

// The application core over JSON lines: one request at a time, answers by id, events kept.
export class Harness {
    constructor(program, { env, args = [] } = {}) {
        this.child = spawn(program, args, { env, stdio: ['pipe', 'pipe', 'pipe'] });
        this.events = [];
        this.stderr = '';
        this.waiting = new Map();
        this.nextId = 1;
        this.child.stderr.setEncoding('utf8');
        this.child.stderr.on('data', (d) => { this.stderr += d; });
        this.exited = once(this.child, 'exit').then(([code, signal]) => {
            for (const { reject } of this.waiting.values())
                reject(new Error(`harness ended (${code ?? signal}) before answering:\n${this.stderr}`));
            this.waiting.clear();
            return { code, signal };
        });
        readline.createInterface({ input: this.child.stdout }).on('line', (line) => {
            const message = JSON.parse(line);
            if ('event' in message) {
                this.events.push(message);
                return;
            }
            const pending = this.waiting.get(message.id);
            if (!pending) return;
            this.waiting.delete(message.id);
            pending.resolve(message);
        });
    }

    // Resolves with {ok, value} or {ok: false, error}; rejects when no answer comes in time.
    call(cmd, args = {}, timeoutMs = 120000) {
        const id = this.nextId++;
        return new Promise((resolve, reject) => {
            const timer = setTimeout(() => {
                this.waiting.delete(id);
                reject(new Error(`${cmd}: no answer in ${timeoutMs} ms\n${this.stderr}`));
            }, timeoutMs);
            this.waiting.set(id, {
                resolve: (m) => { clearTimeout(timer); resolve(m); },
                reject: (e) => { clearTimeout(timer); reject(e); },
            });
            this.child.stdin.write(JSON.stringify({ cmd, args, id }) + '\n');
        });
    }

    // The value of a command that must succeed.
    async value(cmd, args = {}, timeoutMs) {
        const answer = await this.call(cmd, args, timeoutMs);
        if (!answer.ok) throw new Error(`${cmd} failed: ${answer.error}`);
        return answer.value;
    }

    // Ends the input and waits for the exit path.
    async close(timeoutMs = 60000) {
        this.child.stdin.end();
        const timer = setTimeout(() => this.child.kill('SIGKILL'), timeoutMs);
        const result = await this.exited;
        clearTimeout(timer);
        return result;
    }
}

// A loopback npm registry (tests/peers/fake-npm-registry.mjs) over `dir`.
export async function startRegistry(dir) {
    fs.mkdirSync(path.join(dir, 'tarballs'), { recursive: true });
    const child = spawn(process.execPath, [path.join(PEERS, 'fake-npm-registry.mjs'), dir],
        { stdio: ['ignore', 'pipe', 'inherit'] });
    const lines = readline.createInterface({ input: child.stdout });
    const [line] = await Promise.race([
        once(lines, 'line'),
        once(child, 'exit').then(([code]) => { throw new Error(`registry exited ${code}`); }),
    ]);
    const port = Number(/^LISTENING (\d+)$/.exec(line)?.[1]);
    return { url: `http://127.0.0.1:${port}/`, stop: () => child.kill('SIGKILL') };
}

// Publishes a package with one executable that prints its version, as a tarball made by tar.
export async function publish(registryDir, name, version) {
    const src = tempDir('mirel-package-src-');
    fs.mkdirSync(path.join(src, 'package'));
    fs.writeFileSync(path.join(src, 'package/package.json'),
        JSON.stringify({ name, version, bin: { [name]: 'cli.js' } }));
    fs.writeFileSync(path.join(src, 'package/cli.js'), `#!/usr/bin/env node\nconsole.log('${name} ${version}');\n`);
    const file = `${name}-${version}.tgz`;
    await run('tar', ['-czf', path.join(registryDir, 'tarballs', file), '-C', src, 'package']);
    fs.rmSync(src, { recursive: true, force: true });
    const manifest = {
        name, version, bin: { [name]: 'cli.js' },
        dist: { tarball: `{{BASE}}/tarballs/${file}`, integrity: `{{INTEGRITY:${file}}}`, shasum: `{{SHASUM:${file}}}` },
    };
    fs.writeFileSync(path.join(registryDir, `${name}.json`), JSON.stringify({
        name, 'dist-tags': { latest: version }, versions: { [version]: manifest },
    }));
}

// A minisign key pair without a password: {pub, sec, pubBase64}.
export async function minisignKey(dir, name) {
    const pub = path.join(dir, `${name}.pub`);
    const sec = path.join(dir, `${name}.sec`);
    await run('minisign', ['-G', '-W', '-p', pub, '-s', sec]);
    return { pub, sec, pubBase64: fs.readFileSync(pub).toString('base64') };
}

// The .minisig text of `file` signed with `key`.
export async function minisignText(file, key) {
    const sig = `${file}.minisig`;
    await run('minisign', ['-S', '-s', key.sec, '-m', file, '-x', sig, '-t', 'test signature']);
    const text = fs.readFileSync(sig, 'utf8');
    fs.rmSync(sig);
    return text;
}
