// The client page: service list, start/stop-all, the dependency pre-check, the account card and QR.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import QRCode from 'qrcode';
import { Scenario, WAIT, openTab, pauseClock, serviceList } from './harness.mjs';

const LANPROXY_MISSING = '配置缺失: lanproxy.server_host (lanproxy服务器地址) - 请先登录以获取服务器配置';
const signedIn = (host) => ({
  'setup.completed': true,
  'setup.server_host': host,
  'auth.username': 'alice_01',
  'auth.config_key': 'ck',
  'auth.user_info': { id: 'u-7', username: 'alice_01', displayName: '', currentDomain: host },
});

async function tagOf(page) {
  const tag = page.locator('.services-count .mk-tag');
  return { text: (await tag.innerText()).trim(), cls: await tag.getAttribute('class') };
}

export default function (env) {
  describe('client page', () => {
    const cases = [
      {
        name: 'an empty list: 0/0 in orange, stop-all and the information alert',
        services: [],
        tag: ['0/0', 'amber'],
        button: '停止全部',
        texts: ['未检测到服务，请先完成初始化配置'],
      },
      {
        name: 'an error state is shown whole with a grey close-circle; 2/4 in orange',
        services: serviceList(['Running', 'Running', 'Error("端口被占用")', 'Stopped']),
        tag: ['2/4', 'amber'],
        button: '停止全部',
        rows: { Drovik: ['Error("端口被占用")', 'close-circle'], MirelFileServer: ['运行中', 'check-circle'], McpProxy: ['已停止', 'close-circle'] },
        absent: ['所有服务运行正常'],
      },
      {
        name: 'all running: 4/4 in green and the all-well line',
        services: serviceList(['Running']),
        tag: ['4/4', 'green'],
        button: '停止全部',
        texts: ['所有服务运行正常'],
      },
      {
        name: 'none running with Node.js too old: the missing alert, start-all disabled, "前往安装" opens dependencies',
        services: serviceList(['Stopped']),
        handlers: { dependency_node_detect: () => ({ installed: true, version: '20.1.0', meetsRequirement: false }) },
        tag: ['0/4', 'grey'],
        button: '启动全部',
        disabled: true,
        texts: ['缺少必需依赖，无法启动服务'],
        missingTags: ['Node.js'],
        goInstall: true,
      },
      {
        name: 'after a fresh setup (the wizard\'s packages installed): start-all enabled, nothing missing',
        services: serviceList(['Stopped']),
        // as the backend answers: only what the wizard installed is there
        handlers: { dependency_local_check: ({ packageName }) => (packageName === 'roverizuv' ? { installed: false, version: null, binPath: null, bundled: false } : { installed: true, version: '1.0.0', binPath: '/x/bin', bundled: false }) },
        tag: ['0/4', 'grey'],
        button: '启动全部',
        enabled: true,
        absent: ['缺少必需依赖，无法启动服务'],
      },
    ];
    for (const c of cases) {
      test(c.name, async () => {
        // a backend whose list stays as the case has it, even through the start-up's stop
        const s = new Scenario({ store: { 'setup.completed': true }, handlers: { services_status_all: () => c.services, services_stop_all: () => true, ...c.handlers } });
        const page = await openTab(env.browser, s, 'client');
        // the pre-check ends with the last package check
        await s.waitForCall('dependency_local_check', 4);
        await page.locator('.services-count .mk-tag', { hasText: c.tag[0] }).waitFor({ timeout: WAIT });
        const tag = await tagOf(page);
        assert.ok(tag.cls.includes(`mk-tag-${c.tag[1]}`), tag.cls);
        const btn = page.getByRole('button', { name: c.button });
        await btn.waitFor();
        if (c.disabled) assert.ok(await btn.isDisabled());
        // enabled once the pre-check has answered
        if (c.enabled) await page.locator('.services button:not([disabled])', { hasText: c.button }).waitFor({ timeout: WAIT });
        for (const t of c.texts ?? []) await page.getByText(t).waitFor({ timeout: WAIT });
        for (const t of c.absent ?? []) assert.equal(await page.getByText(t).count(), 0, t);
        for (const [type, [label, icon]] of Object.entries(c.rows ?? {})) {
          const row = page.locator(`.service-row[data-service=${type}]`);
          assert.equal((await row.locator('.service-state').innerText()).trim(), label);
          assert.equal(await row.locator('svg').first().getAttribute('data-icon'), icon);
        }
        if (c.missingTags) assert.deepEqual(await page.locator('.mk-alert-error .mk-tag').allInnerTexts(), c.missingTags);
        if (c.goInstall) {
          await page.getByRole('button', { name: '前往安装' }).click();
          await page.locator('.app-content[data-active-tab=dependencies]').waitFor({ timeout: WAIT });
        }
        await env.browser.closePage(page);
      });
    }

    test('the status poll runs every 5,000 ms while the page is shown, and only then', async () => {
      let states = ['Stopped'];
      const s = new Scenario({ store: { 'setup.completed': true }, handlers: { services_status_all: () => serviceList(states) } });
      // mounted with the clock stopped, so the timer's phase is known
      const page = await openTab(env.browser, s, 'about');
      await pauseClock(page);
      const before = s.count('services_status_all');
      await page.locator('.app-menu-item', { hasText: '客户端' }).click();
      await s.waitForCall('services_status_all', before + 1);
      await page.locator('.services-count .mk-tag', { hasText: '0/4' }).waitFor({ timeout: WAIT });
      const n = s.count('services_status_all');
      states = ['Running'];
      await page.clock.runFor(4999);
      assert.equal(s.count('services_status_all'), n);
      await page.clock.runFor(1);
      await s.waitForCall('services_status_all', n + 1);
      await page.locator('.services-count .mk-tag', { hasText: '4/4' }).waitFor({ timeout: WAIT });
      await page.clock.runFor(10_000);
      await s.waitForCall('services_status_all', n + 3);
      // another tab: the timer is gone
      await page.locator('.app-menu-item', { hasText: '关于' }).click();
      await page.locator('.app-content[data-active-tab=about]').waitFor();
      const m = s.count('services_status_all');
      await page.clock.runFor(20_000);
      assert.equal(s.count('services_status_all'), m);
      assert.equal(s.count('dependency_local_check'), 8, 'the pre-check runs once per visit (two visits)');
      await env.browser.closePage(page);
    });

    test('a failed status poll keeps the list and the badge and says so, until a poll answers', async () => {
      let failure = null;
      const s = new Scenario({
        store: { 'setup.completed': true },
        handlers: {
          services_stop_all: () => true,
          services_status_all: () => {
            if (failure) throw failure;
            return serviceList(['Running', 'Running', 'Stopped', 'Running']);
          },
        },
      });
      const page = await openTab(env.browser, s, 'client');
      await page.locator('.services-count .mk-tag', { hasText: '3/4' }).waitFor({ timeout: WAIT });
      await pauseClock(page);
      const polls = s.count('services_status_all');
      failure = '服务管理器忙，请稍后再试';
      await page.clock.runFor(5000);
      const alert = page.locator('.services-failure .mk-alert-error', { hasText: '获取服务状态失败: 服务管理器忙，请稍后再试' });
      await alert.waitFor({ timeout: WAIT });
      assert.equal(s.count('services_status_all'), polls + 1);
      assert.equal((await tagOf(page)).text, '3/4');
      assert.equal((await page.locator('.service-row[data-service=Drovik] .service-state').innerText()).trim(), '已停止');
      assert.equal((await page.locator('.app-header .mk-badge-text').innerText()).trim(), '繁忙');
      assert.equal(await page.getByText('未检测到服务').count(), 0);
      failure = null;
      await page.clock.runFor(5000);
      await alert.waitFor({ state: 'detached', timeout: WAIT });
      await env.browser.closePage(page);
    });

    test('a status query failing from the first one claims nothing: no count, no start or stop, no state in the header', async () => {
      const s = new Scenario({
        store: { 'setup.completed': true },
        handlers: {
          // no status event either: nothing is ever known
          services_stop_all: () => true,
          services_status_all: () => {
            throw '服务管理器忙，请稍后再试';
          },
        },
      });
      const page = await openTab(env.browser, s, 'client');
      await page.locator('.services-failure .mk-alert-error', { hasText: '获取服务状态失败: 服务管理器忙，请稍后再试' }).waitFor({ timeout: WAIT });
      await page.locator('.app-header .mk-badge-text', { hasText: '状态未知' }).waitFor({ timeout: WAIT });
      assert.equal(await page.locator('.services-count').count(), 0);
      assert.equal(await page.locator('.services').getByRole('button', { name: /启动全部|停止全部/ }).count(), 0);
      assert.equal(await page.getByText('未检测到服务').count(), 0);
      await env.browser.closePage(page);
    });

    test('start-all that fails at the LAN proxy keeps what started; stop-all', async () => {
      let states = ['Stopped'];
      const s = new Scenario({
        store: { 'setup.completed': true },
        handlers: {
          services_status_all: () => serviceList(states),
          services_restart_all: () => {
            states = ['Running', 'Stopped', 'Running', 'Stopped'];
            throw LANPROXY_MISSING;
          },
          services_stop_all: () => {
            states = ['Stopped'];
            return true;
          },
        },
      });
      const page = await openTab(env.browser, s, 'client');
      const start = page.getByRole('button', { name: '启动全部' });
      await s.waitForCall('dependency_local_check', 4);
      await page.waitForFunction(() => [...document.querySelectorAll('button')].some((b) => b.textContent === '启动全部' && !b.disabled));
      await start.click();
      await page.locator('.mk-toast-error', { hasText: '启动失败: ' + LANPROXY_MISSING }).waitFor({ timeout: WAIT });
      assert.match(s.calls.find((c) => c.cmd === 'services_restart_all').args.mcpProxyConfig, /mcpServers|chrome/);
      await page.locator('.services-count .mk-tag', { hasText: '2/4' }).waitFor({ timeout: WAIT });
      await page.getByRole('button', { name: '停止全部' }).click();
      await page.locator('.mk-toast-success', { hasText: '服务已停止' }).waitFor({ timeout: WAIT });
      await page.locator('.services-count .mk-tag', { hasText: '0/4' }).waitFor({ timeout: WAIT });
      await env.browser.closePage(page);
    });

    test('account card: session address from a host with two trailing slashes, QR code of it, buttons follow the services', async () => {
      const host = 'https://platform.example.test//';
      const url = 'https://platform.example.test/api/sandbox/config/redirect/u-7';
      let states = ['Running', 'Running', 'Stopped', 'Running'];
      const s = new Scenario({ store: signedIn(host), handlers: { services_status_all: () => serviceList(states) } });
      const page = await openTab(env.browser, s, 'client');
      const card = page.locator('.account-card');
      await card.waitFor({ timeout: WAIT });
      // no display name: the user name twice
      assert.deepEqual((await card.locator('strong, span').allInnerTexts()).slice(0, 2).map((t) => t.trim()), ['alice_01', 'alice_01']);
      await page.locator('.services-count .mk-tag', { hasText: '3/4' }).waitFor({ timeout: WAIT });
      assert.ok(await page.getByRole('button', { name: '开始会话' }).isDisabled());
      assert.ok(await page.getByRole('button', { name: '扫码使用' }).isDisabled());
      // disabled, and why
      await card.locator('.session-blocked', { hasText: '服务未全部运行，全部启动后可开始会话' }).waitFor({ timeout: WAIT });

      states = ['Running'];
      await page.getByRole('button', { name: '刷新' }).click();
      await page.getByText('所有服务运行正常').waitFor({ timeout: WAIT });
      assert.equal(await card.locator('.session-blocked').count(), 0);
      await page.getByRole('button', { name: '开始会话' }).click();
      const opened = await s.waitForCall('plugin:opener|open_url');
      assert.equal(opened.args.url, url);

      await page.getByRole('button', { name: '扫码使用' }).click();
      const qr = page.locator('.qr-dialog .qr-code svg');
      await qr.waitFor({ timeout: WAIT });
      const expected = await QRCode.toString(url, { type: 'svg', errorCorrectionLevel: 'L', margin: 0, width: 200 });
      // the same modules as the package draws for the address itself
      const shown = await qr.evaluate((n) => [...n.querySelectorAll('path')].map((p) => p.getAttribute('d')));
      assert.deepEqual(shown, [...expected.matchAll(/ d="([^"]+)"/g)].map((m) => m[1]));
      assert.equal(await qr.getAttribute('width'), '200');
      await page.getByRole('button', { name: '关闭' }).click();
      await page.locator('.qr-dialog').waitFor({ state: 'detached' });
      await env.browser.closePage(page);
    });
  });
}
