// An update from one package to the next, end to end: two packages of this build stamped with two
// versions (the application core inside them, so the test can drive it), the newer one in the
// release form (the runtime and its hard-linked second name), signed with a test key and offered
// by a loopback latest.json. The installed older package runs an agent under its own guard,
// checks, refuses what does not verify (other key, one byte changed) and older versions, installs
// the newer one (the installation keeping its mode) and restarts into it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { once } from 'node:events';
import { createHash } from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { freePort, scriptedAppData, waitFor } from '../e2e/lib.mjs';
import { APP, Harness, lockedVersions, minisignKey, minisignText, pack, run, tempDir } from './lib.mjs';

function nextPatch(version) {
    const [major, minor, patch] = version.split('.').map(Number);
    return `${major}.${minor}.${patch + 1}`;
}

// Every file and link below `dir` with its digest or target, for comparing installations.
function snapshot(dir) {
    const out = {};
    for (const entry of fs.readdirSync(dir, { recursive: true, withFileTypes: true })) {
        const file = path.join(entry.parentPath ?? entry.path, entry.name);
        if (entry.isFile())
            out[path.relative(dir, file)] = createHash('sha256').update(fs.readFileSync(file)).digest('hex');
        else if (entry.isSymbolicLink())
            out[path.relative(dir, file)] = `-> ${fs.readlinkSync(file)}`;
    }
    return out;
}

// A chat to the runner of the packed core starts the scripted agent; its guard is the package's
// own file, the agent its child. Stopping the services ends both.
async function agentRunsUnderTheGuardOf(install, harness, dir) {
    const agentPort = await freePort();
    const rid = await harness.value('plugin:store|load', { path: 'mirel_store.bin' });
    await harness.value('plugin:store|set', { rid, key: 'setup.agent_port', value: agentPort });
    await harness.value('plugin:store|set', { rid, key: 'setup.workspace_dir', value: path.join(dir, 'workspace') });
    // The runner starts first; the restart then stops at the sidecars this package lacks.
    await harness.call('services_restart_all');
    const response = await fetch(`http://127.0.0.1:${agentPort}/computer/chat`, {
        method: 'POST', headers: { 'content-type': 'application/json' },
        body: JSON.stringify({ user_id: 'u', project_id: 'packed', prompt: 'hello' }),
    });
    const answer = await response.json();
    assert.equal(answer.code, '0000', JSON.stringify(answer));

    const guard = Number(/子进程已启动，PID: (\d+)/.exec(harness.stderr)?.[1]);
    assert.ok(guard > 0, harness.stderr);
    const agent = Number(await waitFor(() => /scripted-agent: started pid=(\d+)/.exec(harness.stderr)?.[1],
        60000, 'the agent\'s start line'));
    assert.equal(fs.readlinkSync(`/proc/${guard}/exe`), path.join(install, 'mirel-agent-guard'));
    assert.match(fs.readFileSync(`/proc/${agent}/status`, 'utf8'), new RegExp(`^PPid:\\s+${guard}$`, 'm'));

    await harness.value('services_stop_all');
    const gone = (pid) => {
        try { return /^State:\s+Z/m.test(fs.readFileSync(`/proc/${pid}/status`, 'utf8')); } catch { return true; }
    };
    for (const pid of [guard, agent]) await waitFor(() => gone(pid), 30000, `process ${pid} gone`);
}

test('an installed package updates to a newer signed one and restarts into it', async () => {
    const dir = tempDir();
    const keys = { release: await minisignKey(dir, 'release'), other: await minisignKey(dir, 'other') };
    const extra = path.join(dir, 'extra');
    fs.mkdirSync(extra);
    fs.copyFileSync(path.join(APP, 'ipc_harness'), path.join(extra, 'ipc_harness'));
    fs.chmodSync(path.join(extra, 'ipc_harness'), 0o755);

    const first = await pack(['--out-dir', path.join(dir, 'first'), '--without-node', '--extra', extra]);
    const current = /mirel-agent-(.+)-linux-x86_64\.tar\.gz$/.exec(first.file)[1];
    const next = nextPatch(current);
    const second = await pack(['--out-dir', path.join(dir, 'second'), '--extra', extra,
        '--version-stamp', next, '--sign-key', keys.release.sec]);
    assert.equal(path.basename(second.file), `mirel-agent-${next}-linux-x86_64.tar.gz`);
    const older = await pack(['--out-dir', path.join(dir, 'older'), '--without-node', '--extra', extra,
        '--version-stamp', '0.0.1', '--sign-key', keys.release.sec]);

    // The newer package altered by one byte, and signed by the other key.
    const altered = path.join(dir, 'altered.tar.gz');
    const bytes = fs.readFileSync(second.file);
    bytes[bytes.length >> 1] ^= 0x01;
    fs.writeFileSync(altered, bytes);
    const otherKeyed = path.join(dir, 'other.tar.gz');
    fs.copyFileSync(second.file, otherKeyed);

    const files = {
        '/second.tar.gz': second.file, '/altered.tar.gz': altered, '/other.tar.gz': otherKeyed,
        '/older.tar.gz': older.file,
    };
    let manifest = null;
    const server = http.createServer((req, res) => {
        if (req.url === '/latest.json') return res.end(JSON.stringify(manifest));
        if (!files[req.url]) return res.writeHead(404).end();
        res.end(fs.readFileSync(files[req.url]));
    });
    server.listen(0, '127.0.0.1');
    await once(server, 'listening');
    const base = `http://127.0.0.1:${server.address().port}`;
    const offer = (version, file, signature) => {
        manifest = {
            version, notes: '### 新版本\n- **更稳**', pub_date: '2026-12-16T00:00:00Z',
            platforms: { 'linux-x86_64': { url: `${base}${file}`, signature: Buffer.from(signature).toString('base64') } },
        };
    };
    const releaseSig = fs.readFileSync(`${second.file}.minisig`, 'utf8');

    // Installed as a user would: unpacked into a directory of its own (a blank in its path).
    const install = path.join(dir, 'apps', 'Mirel Agent');
    fs.mkdirSync(install, { recursive: true });
    await run('tar', ['-xzf', first.file, '-C', install]);
    // Readable by every user: an update must not make it private.
    fs.chmodSync(install, 0o755);
    const before = snapshot(install);
    const home = path.join(dir, 'home');
    fs.mkdirSync(home);
    scriptedAppData(path.join(home, '.local/share/com.mirel.zudad-ozizu-zavavu'));
    const harness = new Harness(path.join(install, 'ipc_harness'), {
        env: {
            HOME: home, MIREL_TEST_SANDBOX: home, PATH: '/usr/bin:/bin', NO_COLOR: '1',
            MIREL_TEST_UPDATE_ENDPOINT: `${base}/latest.json`, MIREL_TEST_UPDATE_PUBKEY: keys.release.pubBase64,
        },
    });
    try {
        assert.equal(await harness.value('plugin:app|version'), current);
        await agentRunsUnderTheGuardOf(install, harness, dir);

        // An older package, properly signed, is not an update.
        offer('0.0.1', '/older.tar.gz', fs.readFileSync(`${older.file}.minisig`, 'utf8'));
        assert.equal(await harness.value('plugin:updater|check'), null);
        offer(current, '/older.tar.gz', fs.readFileSync(`${older.file}.minisig`, 'utf8'));
        assert.equal(await harness.value('plugin:updater|check'), null);

        // Offered, but refused at the signature: the installation stays as it was.
        const refusals = [
            ['/altered.tar.gz', releaseSig],
            ['/other.tar.gz', await minisignText(otherKeyed, keys.other)],
        ];
        for (const [file, signature] of refusals) {
            offer(next, file, signature);
            const found = await harness.value('plugin:updater|check');
            assert.equal(found.version, next);
            const answer = await harness.call('plugin:updater|download_and_install', { rid: 1 });
            assert.equal(answer.ok, false, file);
            assert.deepEqual(snapshot(install), before, file);
            assert.deepEqual(fs.readdirSync(path.dirname(install)), ['Mirel Agent'], file);
        }

        offer(next, '/second.tar.gz', releaseSig);
        assert.deepEqual(await harness.value('plugin:updater|check'),
            { version: next, currentVersion: current, date: '2026-12-16T00:00:00Z', body: '### 新版本\n- **更稳**' });
        harness.events.length = 0;
        assert.equal(await harness.value('plugin:updater|download_and_install', { rid: 1 }), null);
        const progress = harness.events.filter((e) => e.event === 'updater://progress').map((e) => e.payload.event);
        assert.equal(progress[0], 'Started');
        assert.equal(progress.at(-1), 'Finished');
        // The swap left the newer package's files, the installation's mode, and nothing beside it.
        assert.deepEqual(fs.readdirSync(path.dirname(install)), ['Mirel Agent']);
        assert.equal(fs.statSync(install).mode & 0o777, 0o755);
        const unpacked = tempDir();
        await run('tar', ['-xzf', second.file, '-C', unpacked]);
        assert.deepEqual(snapshot(install), snapshot(unpacked));
        fs.rmSync(unpacked, { recursive: true, force: true });
        assert.equal(fs.statSync(path.join(install, 'binaries/node-runtime')).ino,
            fs.statSync(path.join(install, 'resources/node/bin/node')).ino);
        assert.equal((await run(path.join(install, 'resources/node/bin/npm'), ['--version'],
            { env: { PATH: '/usr/bin:/bin', HOME: home } })).stdout.trim(), lockedVersions().npm);

        // The restart runs the installed (newer) program in the same process.
        assert.equal(await harness.value('plugin:process|restart'), null);
        assert.equal(await harness.value('plugin:app|version'), next);
        assert.equal(await harness.value('plugin:updater|check'), null);
    } finally {
        assert.deepEqual(await harness.close(), { code: 0, signal: null });
        server.close();
        fs.rmSync(dir, { recursive: true, force: true });
    }
});
