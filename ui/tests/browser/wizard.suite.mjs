import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { FakePlatform, Scenario, WAIT, gate, holdNext, pauseClock, pkg, screenshot, until } from './harness.mjs';

const PACKAGES = ['mcp-stdio-proxy', 'mirel-file-server', 'mirelcode', 'claude-code-acp-ts'];

// Counts the page's repeating timers: how many were started and how many still run.
const INTERVALS = `(() => {
  const live = new Set();
  let started = 0;
  const set = window.setInterval;
  const clear = window.clearInterval;
  window.setInterval = function (...a) {
    const id = set.apply(this, a);
    live.add(id);
    started++;
    return id;
  };
  window.clearInterval = function (id) {
    live.delete(id);
    return clear.call(this, id);
  };
  window.__intervals = () => ({ started, live: live.size });
})();`;

export default function (env) {
  describe('setup wizard', () => {
    test('first start: Node.js auto-install once, package queue, step 1, step 2 with cool-down, finish, main window', async () => {
      env.platform.reset();
      let nodeInstalled = false;
      const present = new Set();
      const gates = PACKAGES.map(() => gate());
      let installs = 0;
      const s = new Scenario({
        handlers: {
          dependency_node_detect: () => (nodeInstalled ? { installed: true, version: '22.12.0', meetsRequirement: true } : { installed: false, version: null, meetsRequirement: false }),
          node_install_auto: () => {
            nodeInstalled = true;
            return { success: true, version: '22.12.0', error: null };
          },
          dependency_local_check: ({ packageName }) => ({ installed: present.has(packageName), version: present.has(packageName) ? '1.0.0' : null, binPath: null, bundled: false }),
          dependency_local_install: async ({ packageName }) => {
            const g = gates[installs++];
            await g.promise;
            present.add(packageName);
            return { success: true, version: '1.0.0', binPath: '/x', error: null };
          },
        },
      });
      const page = await env.browser.open(s);
      const bar = page.locator('.setup-deps [role=progressbar][aria-valuenow]');
      for (let i = 0; i < PACKAGES.length; i++) {
        const call = await s.waitForCall('dependency_local_install', i + 1);
        assert.equal(call.args.packageName, PACKAGES[i], 'catalogue order, the wizard\'s own engine package name');
        await page.locator(`.setup-deps[data-phase=installing] [aria-valuenow="${i * 25}"]`).waitFor({ timeout: WAIT });
        if (i === 1) await screenshot(page, 'wizard-dependencies');
        if (i === PACKAGES.length - 1) await pauseClock(page);
        gates[i].release();
      }
      await page.locator('.setup-deps[data-phase=completed]').getByText('所有依赖已就绪').waitFor({ timeout: WAIT });
      assert.equal(await bar.getAttribute('aria-valuenow'), '100');
      assert.equal(s.count('node_install_auto'), 1);
      assert.equal(s.count('dependency_local_env_init'), 1);
      await page.clock.runFor(1499);
      assert.equal(await page.locator('.setup-deps[data-phase=completed]').count(), 1, 'hand-over waits 1,500 ms');
      await page.clock.runFor(1);
      await page.locator('form.setup-step1').waitFor({ timeout: WAIT });
      await page.clock.resume();
      await s.waitUntil(() => s.store.get('setup.deps_installed') === true, 'deps_installed');

      // step 1
      await screenshot(page, 'wizard-step1');
      const ws = page.locator('input[name=workspaceDir]');
      await ws.fill('"/tmp/mirel ws/"');
      await ws.blur();
      assert.equal(await ws.inputValue(), '/tmp/mirel ws');
      await page.locator('input[name=agentPort]').fill('61001');
      await page.getByRole('button', { name: '下一步' }).click();
      await page.locator('form.setup-step2').waitFor({ timeout: WAIT });
      assert.equal(s.store.get('setup.agent_port'), 61001);
      assert.equal(s.store.get('setup.file_server_port'), 60000);
      assert.equal(s.store.get('setup.workspace_dir'), '/tmp/mirel ws');
      assert.equal(s.store.get('setup.current_step'), 2);
      assert.match(s.store.get('setup.server_host'), /^https:\/\//, 'the default address is stored from step 1 on');

      // step 2: a failed sign-in, then its 3 s cool-down on the page clock
      env.platform.respond = () => ({ status: 200, body: { code: '1001', message: '动态认证码错误' } });
      await page.locator('input[name=domain]').fill(env.platform.base);
      await page.locator('input[name=username]').fill('wizard_user');
      await page.locator('input[name=password]').fill('bad');
      await pauseClock(page);
      const submit = page.locator('form.setup-step2 button[type=submit]');
      await submit.click();
      await page.locator('.mk-alert-error', { hasText: '登录失败' }).getByText('动态认证码错误').waitFor({ timeout: WAIT });
      assert.equal(await page.locator('input[name=password]').inputValue(), '');
      for (const left of [3, 2, 1]) {
        await submit.filter({ hasText: `请稍后 (${left}s)` }).waitFor({ timeout: WAIT });
        assert.ok(await submit.isDisabled());
        await page.clock.runFor(1000);
      }
      await submit.filter({ hasText: /^登录$/ }).waitFor({ timeout: WAIT });
      assert.ok(await submit.isEnabled());
      await screenshot(page, 'wizard-step2');

      // success: restart, "初始化完成", main window 2,000 ms later
      env.platform.respond = () => ({ status: 200, body: { code: '0000', data: FakePlatform.registration() } });
      await page.locator('input[name=password]').fill('good');
      await submit.click();
      await page.getByText('初始化完成').waitFor({ timeout: WAIT });
      await screenshot(page, 'wizard-finished');
      assert.equal(s.store.get('setup.completed'), true);
      assert.equal(s.store.get('setup.current_step'), 3);
      await page.clock.runFor(1999);
      assert.equal(await page.locator('.app-container').count(), 0);
      await page.clock.runFor(1);
      await page.locator('.app-container').waitFor({ timeout: WAIT });
      await page.clock.resume();
      await page.locator('form.login-form, .account-card').first().waitFor({ timeout: WAIT });

      // the wizard started the services once, at its finish: no re-registration and no second
      // restart or stop
      assert.equal(env.platform.requests.length, 2);
      assert.equal(s.count('services_restart_all'), 1, 'one restart for the sign-in and the finish');
      assert.equal(s.count('services_stop_all'), 0);
      const finish = s.calls.find((c) => c.cmd === 'services_restart_all');
      assert.match(finish.args.mcpProxyConfig, /chrome-devtools/);
      assert.equal(s.store.get('config.version'), '1');
      await env.browser.closePage(page);
    });

    test('Node.js still missing after its auto-install: system deps missing, "重新检测" re-arms it', async () => {
      const s = new Scenario({
        handlers: {
          dependency_node_detect: () => ({ installed: true, version: '20.1.0', meetsRequirement: false }),
          // the bundled runtime made ready, but older than required
          node_install_auto: () => ({ success: true, version: '20.1.0', error: null }),
        },
      });
      const page = await env.browser.open(s);
      const missing = page.locator('.setup-deps[data-phase=system-deps-missing]');
      await missing.waitFor({ timeout: WAIT });
      await missing.getByText('版本 20.1.0 低于要求的 22.0.0').waitFor();
      assert.equal(s.count('node_install_auto'), 1);
      assert.equal(s.count('dependency_local_install'), 0);
      // the list toggle shows problem rows only, and the choice is stored
      assert.equal(await missing.locator('.deps-row').count(), 6);
      await missing.locator('.deps-count', { hasText: '5/6' }).waitFor();
      await missing.getByRole('button', { name: '仅显示问题' }).click();
      await missing.getByRole('button', { name: '展开全部' }).waitFor();
      assert.deepEqual(await missing.locator('.deps-row').evaluateAll((rows) => rows.map((r) => r.dataset.status)), ['outdated']);
      await s.waitUntil(() => s.store.get('setup.deps_show_all') === false, 'the stored show-all flag');
      await missing.getByRole('button', { name: '重新检测' }).click();
      await s.waitForCall('node_install_auto', 2);
      await missing.waitFor({ timeout: WAIT });
      await env.browser.closePage(page);
    });

    test('a failed package install stops the queue; "重试安装" goes on', async () => {
      let fail = true;
      const s = new Scenario({
        handlers: {
          dependency_local_check: ({ packageName }) => (packageName === 'mirelcode' ? pkg.absent : packageName === 'mcp-stdio-proxy' ? pkg.bundled() : pkg.installed()),
          dependency_local_install: () => (fail ? pkg.installFailed('npm ERR! 404') : pkg.installOk('2.0.0')),
        },
      });
      const page = await env.browser.open(s);
      const err = page.locator('.setup-deps[data-phase=error]');
      await err.getByText('npm ERR! 404').first().waitFor({ timeout: WAIT });
      assert.deepEqual(s.calls.filter((c) => c.cmd === 'dependency_local_install').map((c) => c.args.packageName), ['mirelcode']);
      fail = false;
      await err.getByRole('button', { name: '重试安装' }).click();
      await page.locator('form.setup-step1').waitFor({ timeout: WAIT });
      await env.browser.closePage(page);
    });

    test('stored step 3: step 1 with both steps done; back from a signed-in step 2 and on again signs out', async () => {
      const s = new Scenario({
        store: { 'setup.current_step': 3, 'setup.workspace_dir': '/w', 'auth.username': 'u1', 'auth.config_key': 'k1', 'setup.server_host': 'https://p.example.test' },
        secrets: { auth_code: 'c1' },
      });
      const page = await env.browser.open(s);
      await page.locator('form.setup-step1').waitFor({ timeout: WAIT });
      assert.deepEqual(await page.locator('.mk-step').evaluateAll((els) => els.map((e) => e.dataset.stepState)), ['finish', 'finish']);
      await page.locator('.mk-step', { hasText: '账号登录' }).click();
      const signedIn = page.locator('.setup-step2[data-view=signed-in]');
      await signedIn.getByText('当前域名：https://p.example.test').waitFor({ timeout: WAIT });
      await s.waitUntil(() => s.store.get('setup.current_step') === 2, 'step 2 saved');
      await signedIn.getByTitle('返回').click();
      await page.locator('form.setup-step1').waitFor({ timeout: WAIT });
      await s.waitUntil(() => s.store.get('setup.current_step') === 1, 'step 1 saved');
      // the back button went with its step: the focus goes to the wizard's main region, not the page body
      await until(() => page.evaluate(() => document.activeElement?.matches('.wizard[role=main]')), 'the focus in the main region');
      await page.getByRole('button', { name: '下一步' }).click();
      await page.locator('.setup-step2[data-view=form]').waitFor({ timeout: WAIT });
      assert.equal(s.count('services_stop_all'), 1);
      assert.ok(!s.store.has('auth.username') && !s.secrets.has('auth_code'));
      assert.equal(await page.locator('input[name=username]').inputValue(), '');
      await env.browser.closePage(page);
    });

    test('step 2 cannot be left while a sign-in runs; a failed one\'s cool-down timer ends with it', async () => {
      env.platform.reset();
      let held = gate();
      let answer = { code: '1001', message: '动态认证码错误' };
      env.platform.respond = async () => {
        held.arrived();
        await held.promise;
        return { status: 200, body: answer };
      };
      const s = new Scenario({ store: { 'setup.current_step': 2, 'setup.server_host': env.platform.base, 'setup.agent_port': 61001 } });
      const page = await env.browser.open(s, { initScript: INTERVALS });
      const form = page.locator('.setup-step2[data-view=form]');
      await form.waitFor({ timeout: WAIT });
      await page.locator('input[name=username]').fill('wizard_user');
      await page.locator('input[name=password]').fill('bad');
      await pauseClock(page);
      const submit = page.locator('form.setup-step2 button[type=submit]');
      const back = page.getByTitle('返回');
      const step1 = page.locator('.mk-step', { hasText: '基础设置' });
      const tryToLeave = async () => {
        await back.click({ force: true });
        await step1.click({ force: true });
      };

      // a sign-in that fails after an attempt to leave
      await submit.click();
      await held.arrivedPromise;
      await tryToLeave();
      held.release();
      await page.locator('.mk-toast-error', { hasText: '动态认证码错误' }).waitFor({ timeout: WAIT });
      const intervals = () => page.evaluate(() => window.__intervals());
      await until(async () => (await intervals()).started > 0, 'the cool-down to start');
      await page.clock.runFor(3000);
      // wherever the page is now, the cool-down's timer is gone after its 3 s
      await until(async () => (await intervals()).live === 0, 'the cool-down timer to end').catch(() => {});
      assert.deepEqual(await intervals(), { started: 1, live: 0 });
      // the step waited for its sign-in
      await form.locator('.mk-alert-error', { hasText: '动态认证码错误' }).waitFor({ timeout: WAIT });
      await submit.filter({ hasText: /^登录$/ }).waitFor({ timeout: WAIT });
      assert.equal(s.store.get('setup.current_step'), 2);

      // a sign-in that succeeds after an attempt to leave finishes the setup from step 2
      held = gate();
      answer = { code: '0000', data: FakePlatform.registration() };
      await page.locator('input[name=password]').fill('good');
      await submit.click();
      await held.arrivedPromise;
      assert.ok((await back.isDisabled()) && (await step1.isDisabled()));
      await tryToLeave();
      await page.evaluate(() => window.__MIREL_IPC__.invoke('plugin:app|name'));
      assert.equal(await form.count(), 1, 'still on step 2');
      held.release();
      await page.getByText('初始化完成').waitFor({ timeout: WAIT });
      assert.equal(s.count('services_restart_all'), 1, 'one restart for the sign-in and the finish');
      assert.equal(s.store.get('setup.agent_port'), 61001);
      assert.equal(s.store.get('setup.current_step'), 3);
      await env.browser.closePage(page);
    });

    test('step 1 while its save runs: more clicks and Enter save nothing more and sign out once', async () => {
      const s = new Scenario({
        store: { 'setup.workspace_dir': '/w', 'auth.username': 'u1', 'auth.config_key': 'k1' },
        secrets: { auth_code: 'c1' },
      });
      const page = await env.browser.open(s);
      await page.locator('form.setup-step1').waitFor({ timeout: WAIT });
      await page.waitForFunction(() => document.querySelector('input[name=workspaceDir]').value === '/w', null, { timeout: WAIT });
      // a submission begins by reading the stored address
      const starts = () => s.calls.filter((c) => c.cmd === 'plugin:store|get' && c.args.key === 'setup.server_host').length;
      const before = starts();
      const held = holdNext(s, 'plugin:store|save');
      await page.getByRole('button', { name: '下一步' }).click();
      await held.arrivedPromise;
      assert.equal(starts(), before + 1);
      await page.locator('input[name=workspaceDir]').press('Enter');
      await page.locator('form.setup-step1 button[type=submit]').click({ force: true });
      await page.evaluate(() => window.__MIREL_IPC__.invoke('plugin:app|name'));
      assert.equal(starts(), before + 1, 'no second save started');
      held.release();
      await page.locator('.setup-step2[data-view=form]').waitFor({ timeout: WAIT });
      assert.equal(s.calls.filter((c) => c.cmd === 'plugin:store|set' && c.args.key === 'setup.agent_port').length, 1);
      assert.equal(s.count('services_stop_all'), 1);
      await env.browser.closePage(page);
    });

    test('signed in while offline: "下一步" still finishes, and a failed restart still completes setup', async () => {
      const s = new Scenario({
        store: { 'setup.current_step': 2, 'auth.username': 'u1', 'auth.config_key': 'k1' },
        handlers: {
          check_network_cn: () => false,
          services_restart_all: () => {
            throw '配置缺失: setup.agent_port (Agent 服务端口)';
          },
        },
      });
      const page = await env.browser.open(s);
      const signedIn = page.locator('.setup-step2[data-view=signed-in]');
      await signedIn.waitFor({ timeout: WAIT });
      await pauseClock(page);
      await signedIn.getByRole('button', { name: '下一步' }).click();
      await page.getByText('初始化完成').waitFor({ timeout: WAIT });
      assert.equal(s.store.get('setup.completed'), true);
      assert.ok(s.console.some((l) => l.includes('[SetupWizard] handleStep2Complete 发生错误:')));
      await page.clock.runFor(2000);
      await page.locator('.app-container').waitFor({ timeout: WAIT });
      await page.clock.resume();
      assert.equal(s.count('services_restart_all'), 1, 'no second restart after the wizard');
      await env.browser.closePage(page);
    });

    test('the step bar keeps the keyboard focus through a move', async () => {
      const s = new Scenario({ store: { 'setup.current_step': 2 } });
      const page = await env.browser.open(s);
      await page.locator('.setup-step2[data-view=form]').waitFor({ timeout: WAIT });
      const item = page.locator('.mk-step', { hasText: '基础设置' });
      const focused = () => item.evaluate((el) => el === document.activeElement);
      const held = holdNext(s, 'plugin:store|set', (a) => a.key === 'setup.current_step');
      await item.focus();
      await page.keyboard.press('Enter');
      await held.arrivedPromise;
      assert.equal(await item.getAttribute('aria-busy'), 'true');
      assert.ok(await focused(), 'focused while the move is saved');
      // the move runs once: a second Enter meanwhile sends nothing
      await page.keyboard.press('Enter');
      await page.evaluate(() => window.__MIREL_IPC__.invoke('plugin:app|name'));
      assert.equal(s.calls.filter((c) => c.cmd === 'plugin:store|set' && c.args.key === 'setup.current_step').length, 1);
      held.release();
      await page.locator('form.setup-step1').waitFor({ timeout: WAIT });
      await until(async () => (await item.getAttribute('aria-busy')) === null, 'the move\'s end');
      assert.ok(await focused(), 'focused after the move');
      await env.browser.closePage(page);
    });

    test('step 1 checks the workspace path and its notice clears after 1.5 s', async () => {
      const s = new Scenario({ store: { 'setup.agent_port': 60011 } });
      const page = await env.browser.open(s);
      await page.locator('form.setup-step1').waitFor({ timeout: WAIT });
      await page.locator('input[name=agentPort]').waitFor();
      await page.waitForFunction(() => document.querySelector('input[name=agentPort]').value === '60011', null, { timeout: WAIT });
      await page.locator('input[name=workspaceDir]').fill('relative/dir');
      await pauseClock(page);
      await page.getByRole('button', { name: '下一步' }).click();
      const notice = page.locator('.step-notice[data-notice-kind=error]');
      await notice.getByText('请输入有效的绝对路径').waitFor({ timeout: WAIT });
      await page.clock.runFor(1500);
      await notice.waitFor({ state: 'detached', timeout: WAIT });
      await page.clock.resume();
      await page.getByRole('button', { name: '恢复默认' }).click();
      await page.waitForFunction(() => document.querySelector('input[name=agentPort]').value === '60001', null, { timeout: WAIT });
      assert.equal(await page.locator('input[name=workspaceDir]').inputValue(), 'relative/dir');
      assert.equal(s.store.get('setup.current_step'), undefined);
      // a cancelled folder dialog changes nothing; a chosen folder fills the field
      await page.getByRole('button', { name: '浏览...' }).click();
      await s.waitForCall('dialog_select_directory');
      assert.equal(await page.locator('input[name=workspaceDir]').inputValue(), 'relative/dir');
      s.folder = '/home/me/agent-ws';
      await page.getByRole('button', { name: '浏览...' }).click();
      await page.locator('.step-notice', { hasText: '已选择目录' }).waitFor({ timeout: WAIT });
      assert.equal(await page.locator('input[name=workspaceDir]').inputValue(), '/home/me/agent-ws');
      await env.browser.closePage(page);
    });
  });
}
