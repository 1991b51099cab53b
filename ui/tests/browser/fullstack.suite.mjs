// The UI against the application core itself (the ipc_harness program): real store file, secret
// store, platform plugin over HTTP to the fake platform, and the real service commands.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { HarnessBackend, Scenario, WAIT } from './harness.mjs';

const PROGRAM = process.env.MIREL_IPC_HARNESS;

async function withBackend(store, body) {
  const backend = new HarnessBackend(PROGRAM).start();
  try {
    const rid = await backend.invoke('plugin:store|load', { path: 'mirel_store.bin' });
    for (const [key, value] of Object.entries(store)) await backend.invoke('plugin:store|set', { rid, key, value });
    await backend.invoke('plugin:store|save', { rid });
    await body(backend);
  } finally {
    await backend.stop();
  }
}

export default function (env) {
  describe('against the application core', { skip: PROGRAM ? false : 'MIREL_IPC_HARNESS not set' }, () => {
    test('nothing saved: the real stop-all and its event set the badge', async () => {
      await withBackend({ 'setup.completed': true }, async (backend) => {
        const s = new Scenario({ backend });
        const page = await env.browser.open(s);
        await page.locator('.mk-badge', { hasText: '已停止' }).waitFor({ timeout: WAIT });
        assert.equal(s.count('services_stop_all'), 1);
        await env.browser.closePage(page);
        await backend.invoke('plugin:store|save', { rid: 1 });
        const file = backend.storeFile();
        assert.equal(file['config.version'], '1');
        assert.equal(file['setup.mcp_proxy_port'], 18099);
      });
    });

    test('sign-in through the platform plugin: keys and LAN proxy values saved, the auth code kept out of the file', async () => {
      env.platform.reset();
      await withBackend({ 'setup.completed': true, 'setup.server_host': env.platform.base }, async (backend) => {
        const s = new Scenario({ backend });
        const page = await env.browser.open(s);
        const form = page.locator('form.login-form');
        await form.locator('input[name=username]').fill('full_stack');
        await form.locator('input[name=password]').fill('code-from-profile');
        await form.locator('button[type=submit]').click();
        await page.locator('.account-card').waitFor({ timeout: WAIT });
        const [req] = env.platform.requests;
        assert.ok(!('savedKey' in req.body));
        assert.equal(req.body.password, 'code-from-profile');
        // the restart reads what the sign-in wrote (it stops at a later step: no sidecars here)
        await s.waitUntil(() => s.calls.some((c) => c.cmd === 'services_restart_all'), 'the restart');
        await env.browser.closePage(page);
        assert.equal(await backend.invoke('plugin:secret|get', { account: 'auth_code' }), 'code-from-profile');
        await backend.invoke('plugin:store|save', { rid: await backend.invoke('plugin:store|load', { path: 'mirel_store.bin' }) });
        const file = backend.storeFile();
        assert.equal(file['lanproxy.server_host'], 'proxy.example.test');
        assert.equal(file['lanproxy.server_port'], 4900);
        assert.equal(file['auth.saved_key'], 'ck-new-1');
        assert.ok(!JSON.stringify(file).includes('code-from-profile'));
      });
    });
  });
}
