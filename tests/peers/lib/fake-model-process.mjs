// Starts fake-model.mjs on a free port and hands back its base URL.
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { fileURLToPath } from 'node:url';

const FAKE_MODEL = fileURLToPath(new URL('../fake-model.mjs', import.meta.url));

export async function startFakeModel(extraEnv = {}, timeoutMs = 10000) {
    const child = spawn(process.execPath, [FAKE_MODEL], { env: { ...process.env, ...extraEnv }, stdio: ['ignore', 'pipe', 'inherit'] });
    const exited = once(child, 'exit');
    const port = await new Promise((resolve, reject) => {
        let out = '';
        const timer = setTimeout(() => reject(new Error('fake model did not print LISTENING')), timeoutMs);
        child.stdout.setEncoding('utf8');
        child.stdout.on('data', (d) => {
            out += d;
            const m = /LISTENING (\d+)\n/.exec(out);
            if (m) {
                clearTimeout(timer);
                resolve(Number(m[1]));
            }
        });
        exited.then(() => reject(new Error(`fake model exited early: ${out}`)));
    });
    return {
        port,
        url: `http://127.0.0.1:${port}`,
        async stop() {
            child.kill('SIGTERM');
            await exited;
        },
    };
}
