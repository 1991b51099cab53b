import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { FakePlatform, Scenario, WAIT, gate, screenshot } from './harness.mjs';

async function openSignIn(env, store = {}) {
  const s = new Scenario({ store: { 'setup.completed': true, ...store } });
  const page = await env.browser.open(s);
  await page.locator('form.login-form').waitFor({ timeout: WAIT });
  return { s, page };
}

async function fill(page, { domain, account, code }) {
  if (domain !== undefined) await page.locator('form.login-form input[name=domain]').fill(domain);
  await page.locator('form.login-form input[name=username]').fill(account);
  await page.locator('form.login-form input[name=password]').fill(code);
  await page.locator('form.login-form button[type=submit]').click();
}

export default function (env) {
  describe('sign-in', () => {
    test('a new user: no savedKey member, keys stored, LAN proxy values written before the restart', async () => {
      env.platform.reset();
      const { s, page } = await openSignIn(env, { 'setup.agent_port': 61001, 'auth.saved_keys.127.0.0.1_someone_else': 'other-key' });
      await screenshot(page, 'sign-in');
      // typed with a capital scheme and a trailing slash: stored as typed without the slash
      const typed = env.platform.base.replace('http:', 'HTTP:');
      await fill(page, { domain: ` ${typed}/ `, account: 'new_user', code: 'dyn-123' });
      await page.locator('.account-card').waitFor({ timeout: WAIT });

      const [req] = env.platform.requests;
      assert.equal(req.path, '/api/sandbox/config/reg');
      assert.ok(!('savedKey' in req.body), `no savedKey member: ${req.raw}`);
      assert.deepEqual(req.body.sandboxConfigValue, { hostWithScheme: 'http://127.0.0.1', agentPort: 61001, vncPort: 60002, fileServerPort: 60000, apiKey: '', maxUsers: 1 });
      assert.equal(req.body.username, 'new_user');
      assert.equal(req.body.password, 'dyn-123');

      assert.equal(s.store.get('setup.server_host'), typed);
      assert.equal(s.calls.find((c) => c.cmd === 'plugin:platform|post_json').args.baseUrl, env.platform.base);
      assert.equal(s.store.get('auth.config_key'), 'ck-new-1');
      assert.equal(s.store.get('auth.saved_key'), 'ck-new-1');
      assert.equal(s.store.get('auth.saved_keys.127.0.0.1_new_user'), 'ck-new-1');
      assert.deepEqual(s.store.get('auth.user_info'), { id: 'u-42', username: 'new_user', displayName: '测试用户', currentDomain: typed });
      assert.equal(s.secrets.get('auth_code'), 'dyn-123');
      assert.ok(![...s.store.values()].includes('dyn-123'), 'the auth code never reaches the settings file');

      const restart = await s.waitForCall('services_restart_all');
      assert.equal(restart.storeAtCall['lanproxy.server_host'], 'proxy.example.test');
      assert.equal(restart.storeAtCall['lanproxy.server_port'], 4900);
      assert.equal(restart.storeAtCall['auth.saved_key'], 'ck-new-1');
      await page.getByText('登录成功！').waitFor({ timeout: WAIT });
      await page.locator('.account-name', { hasText: '测试用户' }).waitFor();
      assert.ok(s.console.some((l) => l.includes('[Auth] 登录成功:')));
      assert.ok(!s.console.some((l) => l.includes('ck-new-1')), 'the client key is never logged');

      // sign-out keeps the client keys and the LAN proxy values
      await page.getByRole('button', { name: '退出' }).click();
      await page.locator('form.login-form').waitFor({ timeout: WAIT });
      await s.waitForCall('services_stop_all');
      for (const k of ['auth.username', 'auth.config_key', 'auth.user_info', 'auth.online_status']) assert.ok(!s.store.has(k), k);
      assert.ok(!s.secrets.has('auth_code'));
      assert.equal(s.store.get('auth.saved_key'), 'ck-new-1');
      assert.equal(s.store.get('auth.saved_keys.127.0.0.1_new_user'), 'ck-new-1');
      assert.equal(s.store.get('lanproxy.server_host'), 'proxy.example.test');
      assert.equal(await page.locator('form.login-form input[name=username]').inputValue(), '');

      // the same account signs in again: its client key goes back to the platform
      await fill(page, { account: 'new_user', code: 'dyn-456' });
      await page.locator('.account-card').waitFor({ timeout: WAIT });
      assert.equal(env.platform.requests[1].body.savedKey, 'ck-new-1');
      await env.browser.closePage(page);
    });

    test('while a sign-in runs, more clicks and Enter submit nothing: one registration, one restart', async () => {
      env.platform.reset();
      const held = gate();
      env.platform.respond = async () => {
        held.arrived();
        await held.promise;
        return { status: 200, body: { code: '0000', data: FakePlatform.registration() } };
      };
      const { s, page } = await openSignIn(env, { 'setup.server_host': env.platform.base });
      // each sign-in reads the client key saved for its address and account, once
      const starts = () => s.calls.filter((c) => c.cmd === 'plugin:store|get' && c.args.key.startsWith('auth.saved_keys.')).length;
      const before = starts();
      await fill(page, { account: 'busy_user', code: 'c-1' });
      await held.arrivedPromise;
      assert.equal(starts(), before + 1);
      await page.locator('form.login-form input[name=password]').press('Enter');
      await page.locator('form.login-form button[type=submit]').click({ force: true });
      // a submission's first bridge call goes out before this round trip's
      await page.evaluate(() => window.__MIREL_IPC__.invoke('plugin:app|name'));
      assert.equal(starts(), before + 1, 'no second sign-in started');
      held.release();
      await page.locator('.account-card').waitFor({ timeout: WAIT });
      await s.waitForCall('services_restart_all');
      assert.equal(s.count('plugin:platform|post_json'), 1);
      assert.equal(env.platform.requests.length, 1);
      assert.equal(s.count('services_restart_all'), 1);
      await env.browser.closePage(page);
    });

    const failures = [
      { name: 'envelope code 4011 without message', reply: { status: 200, body: { code: 4011 } }, text: '登录已过期，请重新登录' },
      { name: 'unknown code without message', reply: { status: 200, body: { code: '7777' } }, text: '请求失败 (错误码: 7777)' },
      { name: 'envelope message', reply: { status: 200, body: { code: '1001', message: '账号或认证码错误' } }, text: '账号或认证码错误' },
      { name: 'HTTP status', reply: { status: 502, body: 'bad gateway' }, text: 'HTTP 502: Bad Gateway' },
      { name: 'answer that is not JSON', reply: { status: 200, body: '<html>' }, text: '平台返回的不是有效的 JSON' },
    ];
    test('platform failures are shown as their texts and the form stays usable', async () => {
      env.platform.reset();
      const { s, page } = await openSignIn(env, { 'setup.server_host': env.platform.base });
      for (const f of failures) {
        env.platform.respond = () => f.reply;
        await fill(page, { account: 'someone@example.test', code: 'x' });
        await page.locator('.mk-toast-error', { hasText: f.text }).waitFor({ timeout: WAIT });
        await page.clock.runFor(3000);
        await page.locator('.mk-toast-error', { hasText: f.text }).waitFor({ state: 'detached', timeout: WAIT });
      }
      assert.equal(await page.locator('form.login-form input[name=username]').inputValue(), 'someone@example.test');
      assert.equal(s.count('services_restart_all'), 0);
      assert.ok(!s.store.has('auth.username'));
      await env.browser.closePage(page);
    });

    test('an http address that is not loopback is refused before anything is sent', async () => {
      env.platform.reset();
      const { s, page } = await openSignIn(env);
      await fill(page, { domain: 'http://platform.example.test', account: 'alice_01', code: 'secret-code' });
      await page.locator('.mk-toast-error', { hasText: '服务域名必须使用 https://' }).waitFor({ timeout: WAIT });
      assert.equal(s.count('plugin:platform|post_json'), 0);
      assert.equal(s.store.get('setup.server_host'), 'http://platform.example.test');
      await env.browser.closePage(page);
    });

    test('account field: type by content and its rules', async () => {
      const { page } = await openSignIn(env);
      const account = page.locator('form.login-form input[name=username]');
      const table = [
        ['12345678901', '手机号码', null],
        ['123456789012', '手机号码', '请输入有效的手机号'],
        ['123456', '用户名 / 手机号', null],
        ['a@b', '邮箱地址', '请输入有效的邮箱'],
        ['ab', '用户名 / 手机号', '3-20位字母、数字或下划线'],
      ];
      for (const [value, placeholder, error] of table) {
        await account.fill(value);
        assert.equal(await account.getAttribute('placeholder'), placeholder, value);
        await page.locator('form.login-form button[type=submit]').click();
        const explain = page.locator('form.login-form .mk-form-explain');
        if (error) await explain.filter({ hasText: error }).waitFor({ timeout: WAIT });
        else await page.locator('.mk-form-explain', { hasText: /邮箱|手机号|位字母/ }).waitFor({ state: 'detached', timeout: WAIT });
      }
      await env.browser.closePage(page);
    });
  });
}
