// Controls that start an action, on every screen: a double click while the action runs starts it
// once, and an action that fails says so instead of failing unseen.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { MACOS, Scenario, UNSEEN, WAIT, holdNext, openTab, pauseClock, pkg, serviceList, until } from './harness.mjs';

const button = (name) => (page) => page.getByRole('button', { name, exact: true });
const signedInWizard = { 'setup.current_step': 2, 'auth.username': 'u1', 'auth.config_key': 'k1' };
const accountCard = {
  'setup.completed': true,
  'auth.username': 'u1',
  'auth.config_key': 'k1',
  'auth.user_info': { id: 'u-1', username: 'u1', displayName: 'U', currentDomain: 'https://p.example.test' },
};
// the wizard's dependency phase after Node.js could not be installed automatically
const nodeInstallFailed = {
  dependency_node_detect: () => ({ installed: false, version: null, meetsRequirement: false }),
  node_install_auto: () => ({ success: false, version: null, error: 'no installer' }),
};
const noNode = { dependency_node_detect: () => ({ installed: false, version: null, meetsRequirement: false }) };

const stepBarItem = (title) => (page) => page.locator('.mk-step', { hasText: title });
// the client page's sign-in form, filled in against the fake platform; its submit is the control
const signInForm = (env) => ({
  store: (e) => ({ 'setup.completed': true, 'setup.server_host': e.platform.base }),
  ready: 'form.login-form',
  prepare: async (page) => {
    env.platform.reset();
    await page.locator('form.login-form input[name=username]').fill('alice_01');
    await page.locator('form.login-form input[name=password]').fill('code-1');
  },
  control: (page) => page.locator('form.login-form button[type=submit]'),
});
// a settings file whose one key cannot be written
const storeSetFails = (failing, text) => ({
  'plugin:store|set': ({ key, value }, sc) => {
    if (key === failing) throw text;
    sc.store.set(key, value);
    return null;
  },
});

/** Reaches the control's screen: the wizard (no tab) or a main window tab, then `prepare`. */
async function openCase(env, c) {
  const store = typeof c.store === 'function' ? c.store(env) : c.store;
  const s = new Scenario({ store: store ?? { 'setup.completed': true }, secrets: { auth_code: 'c1' }, handlers: c.handlers, folder: c.folder ?? null });
  const initScript = c.macos ? MACOS : c.initScript;
  const opts = initScript ? { initScript } : undefined;
  const page = c.tab ? await openTab(env.browser, s, c.tab, opts) : await env.browser.open(s, opts);
  await page.locator(c.ready).first().waitFor({ timeout: WAIT });
  // the main window's start-up stops the services (no saved key): that one is not counted
  if (c.tab) await s.waitForCall('services_stop_all');
  await pauseClock(page); // toasts stay until counted; timers run only where a case moves the clock
  await c.prepare?.(page, s);
  return { s, page };
}

// a round trip through the bridge: calls the page made before it have arrived by its answer
const roundTrip = (page) => page.evaluate(() => window.__MIREL_IPC__.invoke('plugin:app|name'));

// A command that answers as the stand-in does until the test sets `scenario.fails[cmd]`, then
// rejects with that text.
const failsLater = (cmd, answer) => ({
  [cmd]: (args, sc) => {
    if (sc.fails?.[cmd]) throw sc.fails[cmd];
    return answer(args, sc);
  },
});
const failFrom = (s, cmd, text) => void ((s.fails ??= {})[cmd] = text);
// the client page with every service running (the start-up's stop reports nothing)
const allRunning = { services_status_all: () => serviceList(['Running']), services_stop_all: () => true };
const SERVICES_BUSY = '服务管理器忙，请稍后再试';
// the quiet check at start-up finds nothing; later checks find an update
const updateOnSecondCheck = () => {
  let checks = 0;
  return { 'plugin:updater|check': () => (checks++ ? { version: '0.2.0', currentVersion: '0.1.60', body: '' } : null) };
};

export default function (env) {
  describe('one action per click', () => {
    // The first run is held at its first backend call, which a second run would make again at once.
    const doubleClicks = [
      {
        name: 'wizard step 2 signed in, "下一步": one restart',
        store: signedInWizard,
        ready: '.setup-step2[data-view=signed-in]',
        control: button('下一步'),
        held: ['plugin:store|set', (a) => a.key === 'setup.current_step' && a.value === 3],
        // the button's part ends before the wizard's finish has restarted the services
        done: (page) => page.getByText('初始化完成').waitFor({ timeout: WAIT }),
        once: 'services_restart_all',
      },
      {
        name: 'wizard step 2 signed in, "退出登录": one sign-out, one toast',
        store: signedInWizard,
        ready: '.setup-step2[data-view=signed-in]',
        control: button('退出登录'),
        held: ['services_stop_all'],
        toast: '已退出登录',
      },
      {
        name: 'wizard step bar, "基础设置" from step 2: one step write',
        store: { 'setup.current_step': 2 },
        ready: '.setup-step2',
        control: stepBarItem('基础设置'),
        held: ['plugin:store|set', (a) => a.key === 'setup.current_step'],
      },
      {
        name: 'wizard dependencies, "前往 Node.js 官网下载": one browser tab',
        store: {},
        handlers: nodeInstallFailed,
        ready: '.setup-deps[data-phase=node-install-failed]',
        control: button('前往 Node.js 官网下载'),
        held: ['plugin:opener|open_url'],
      },
      {
        name: 'wizard dependency list, the Node.js row\'s "安装": one browser tab',
        store: {},
        handlers: nodeInstallFailed,
        ready: '.setup-deps[data-phase=node-install-failed]',
        control: (page) => page.locator('.deps-row[data-status=missing]').getByRole('button', { name: '安装' }),
        held: ['plugin:opener|open_url'],
      },
      {
        name: 'account card, "开始会话": one browser tab',
        store: accountCard,
        // the start-up's stop reports nothing, so every service stays running
        handlers: { services_status_all: () => serviceList(['Running']), services_stop_all: () => true },
        tab: 'client',
        ready: '.account-card',
        prepare: (page) => page.getByText('所有服务运行正常').waitFor({ timeout: WAIT }),
        control: button('开始会话'),
        held: ['plugin:opener|open_url'],
      },
      {
        name: 'account card, "退出": one sign-out, one toast',
        store: accountCard,
        tab: 'client',
        ready: '.account-card',
        control: button('退出'),
        held: ['services_stop_all'],
        toast: '已退出登录',
      },
      {
        name: 'settings, "开机自启动": one change, one toast',
        tab: 'settings',
        ready: '.settings-row.autolaunch',
        control: (page) => page.getByRole('switch'),
        held: ['autolaunch_set'],
        toast: '已开启开机自启动',
      },
      {
        name: 'settings, workspace "选择": one folder dialog',
        tab: 'settings',
        folder: '/srv/agent-work',
        ready: '.settings-form',
        prepare: (page) => button('编辑')(page).click(),
        control: button('选择'),
        held: ['dialog_select_directory'],
      },
      {
        name: 'settings, log directory "打开": one file manager',
        tab: 'settings',
        ready: '.settings-row.logdir',
        control: button('打开'),
        held: ['open_log_directory'],
      },
      {
        name: 'backend log, "打开目录": one file manager',
        tab: 'logs',
        ready: '.logs-page',
        prepare: (page) => page.getByRole('tab', { name: '后端日志' }).click(),
        control: button('打开目录'),
        held: ['open_log_directory'],
      },
      {
        name: 'dependencies, the Node.js link "安装": one browser tab',
        handlers: noNode,
        tab: 'dependencies',
        ready: '.system-row',
        control: (page) => page.locator('.system-row[data-name="Node.js"]').getByRole('link', { name: '安装' }),
        held: ['plugin:opener|open_url'],
      },
      {
        name: 'permissions (macOS), "授权": one settings pane',
        macos: true,
        tab: 'permissions',
        ready: '.permission-row',
        control: (page) => page.locator('.permission-row[data-id=accessibility]').getByRole('button', { name: '授权' }),
        held: ['permission_open_settings'],
      },
      {
        name: 'permissions (macOS), "刷新": one check',
        macos: true,
        tab: 'permissions',
        ready: '.permission-row',
        // past the 5 s cache, so the refresh asks the backend; it starts 300 ms after the click
        prepare: (page) => page.clock.runFor(5000),
        after: (page) => page.clock.runFor(300),
        control: button('刷新'),
        held: ['permission_check', (a) => a.permission === 'accessibility'],
      },
    ];
    for (const c of doubleClicks) {
      test(`double click while the action runs: ${c.name}`, async () => {
        const { s, page } = await openCase(env, c);
        const [cmd, pred = () => true] = c.held;
        const calls = () => s.calls.filter((x) => x.cmd === cmd && pred(x.args)).length;
        // what must happen once: the held call itself unless the case names a later command
        const once = () => (c.once ? s.count(c.once) : calls());
        const before = { held: calls(), once: once() };
        const held = holdNext(s, cmd, pred);
        const control = c.control(page);
        await control.dblclick();
        await c.after?.(page);
        await held.arrivedPromise;
        await roundTrip(page);
        assert.equal(calls(), before.held + 1, 'the second click started nothing');
        assert.equal(await control.getAttribute('aria-busy'), 'true', 'busy while its action runs');
        held.release();
        // over once the control is no longer busy (or gone with its screen)
        await until(() => control.evaluateAll((els) => els.every((e) => e.getAttribute('aria-busy') !== 'true')), `${c.name}: the action's end`);
        await c.done?.(page);
        await roundTrip(page);
        assert.equal(once(), before.once + 1);
        if (c.toast) assert.equal(await page.locator('.mk-toast', { hasText: c.toast }).count(), 1);
        await env.browser.closePage(page);
      });
    }

    // closePage fails on an unhandled rejection as well: the failure must be handled and shown.
    const failures = [
      {
        name: 'account card, "退出" when clearing the sign-in fails',
        store: accountCard,
        handlers: {
          'plugin:secret|delete': () => {
            throw 'keyring locked';
          },
        },
        tab: 'client',
        ready: '.account-card',
        control: button('退出'),
        error: '退出登录失败',
        // nothing says it signed out: the card stays
        after: (page) => page.locator('.account-card').waitFor({ timeout: WAIT }),
      },
      {
        name: 'wizard dependencies, "前往 Node.js 官网下载" when the browser cannot be opened',
        store: {},
        handlers: {
          ...nodeInstallFailed,
          'plugin:opener|open_url': () => {
            throw 'no browser';
          },
        },
        ready: '.setup-deps[data-phase=node-install-failed]',
        control: button('前往 Node.js 官网下载'),
        error: '打开浏览器失败',
      },
      {
        name: 'dependencies, the Node.js link "安装" when the browser cannot be opened',
        handlers: {
          ...noNode,
          'plugin:opener|open_url': () => {
            throw 'no browser';
          },
        },
        tab: 'dependencies',
        ready: '.system-row',
        control: (page) => page.locator('.system-row[data-name="Node.js"]').getByRole('link', { name: '安装' }),
        error: '打开浏览器失败',
      },
      {
        name: 'backend log, "打开目录" when the file manager cannot be opened',
        handlers: {
          open_log_directory: () => {
            throw 'no file manager';
          },
        },
        tab: 'logs',
        ready: '.logs-page',
        prepare: (page) => page.getByRole('tab', { name: '后端日志' }).click(),
        control: button('打开目录'),
        error: '打开日志目录失败',
      },
      {
        name: 'wizard step bar, "基础设置" when the step cannot be saved',
        store: { 'setup.current_step': 2 },
        handlers: storeSetFails('setup.current_step', 'disk full'),
        ready: '.setup-step2',
        control: stepBarItem('基础设置'),
        error: '保存配置失败',
      },
      {
        name: 'operation log, an entry\'s "复制" when the clipboard refuses',
        initScript: `Object.defineProperty(Navigator.prototype, 'clipboard', { get: () => ({ writeText: () => Promise.reject(new DOMException('denied', 'NotAllowedError')) }) });`,
        tab: 'settings',
        ready: '.settings-row.autolaunch',
        // an entry to copy: the operation log records the toast of a start-at-login change
        prepare: async (page, s) => {
          await page.getByRole('switch').click();
          await page.locator('.mk-toast-success', { hasText: '已开启开机自启动' }).waitFor({ timeout: WAIT });
          await s.emit('navigate-to-tab', 'logs');
          await until(async () => (await page.clock.runFor(100), (await page.locator('.log-entry').count()) > 0), 'the entry');
        },
        control: (page) => page.locator('.log-entry').first().getByTitle('复制'),
        error: '复制失败',
      },
      ...['accessibility', 'file_access'].map((id) => ({
        name: `permissions (macOS), "授权" of ${id} when neither the backend nor the address opens the pane`,
        macos: true,
        handlers: {
          permission_open_settings: () => {
            throw 'no pane';
          },
          'plugin:opener|open_url': () => {
            throw 'no opener';
          },
        },
        tab: 'permissions',
        ready: '.permission-row',
        control: (page) => page.locator(`.permission-row[data-id=${id}]`).getByRole('button', { name: '授权' }),
        error: '无法打开系统设置，请手动前往系统偏好设置',
        // no watch: well past the cache's 5 s its 2 s re-check would ask the backend again
        after: async (page, s) => {
          const checks = s.count('permission_check');
          await page.clock.runFor(8000);
          await roundTrip(page);
          assert.equal(s.count('permission_check'), checks, 'no watch started');
        },
      })),
      {
        name: 'wizard step 2 signed in, "下一步" when the services cannot be started',
        store: signedInWizard,
        handlers: {
          services_restart_all: () => {
            throw '代理服务启动失败: 端口 60002 被占用';
          },
        },
        ready: '.setup-step2[data-view=signed-in]',
        control: button('下一步'),
        error: '服务启动失败: 代理服务启动失败: 端口 60002 被占用',
        // the setup completes all the same
        after: async (page, s) => {
          await page.getByText('初始化完成').waitFor({ timeout: WAIT });
          assert.equal(s.store.get('setup.completed'), true);
        },
      },
      {
        name: 'wizard step 2 signed in, "下一步" when the finished setup cannot be saved',
        store: signedInWizard,
        handlers: storeSetFails('setup.completed', '设置文件无法写入: 磁盘已满'),
        ready: '.setup-step2[data-view=signed-in]',
        control: button('下一步'),
        error: '保存配置失败',
        after: (page) => page.locator('.setup-step2[data-view=signed-in]').waitFor({ timeout: WAIT }),
      },
      {
        name: 'client page, sign-in when the services cannot be started',
        handlers: {
          services_restart_all: () => {
            throw '配置缺失: lanproxy.server_port (lanproxy服务器端口)';
          },
        },
        tab: 'client',
        ...signInForm(env),
        shown: '.mk-toast-warning',
        error: '登录成功，但服务启动失败: 配置缺失: lanproxy.server_port (lanproxy服务器端口)',
        after: (page) => page.locator('.account-card').waitFor({ timeout: WAIT }),
      },
      {
        name: 'client page, "刷新" when the status query fails: the list stays',
        handlers: { ...allRunning, ...failsLater('services_status_all', allRunning.services_status_all) },
        tab: 'client',
        ready: '.services-count',
        prepare: async (page, s) => {
          await page.getByText('所有服务运行正常').waitFor({ timeout: WAIT });
          failFrom(s, 'services_status_all', SERVICES_BUSY);
        },
        control: button('刷新'),
        error: `获取服务状态失败: ${SERVICES_BUSY}`,
        after: async (page) => {
          await page.locator('.services-failure .mk-alert-error', { hasText: SERVICES_BUSY }).waitFor({ timeout: WAIT });
          assert.equal((await page.locator('.services-count').innerText()).trim(), '4/4');
          assert.equal(await page.getByText('所有服务运行正常').count(), 1);
          assert.equal(await page.getByText('未检测到服务').count(), 0);
          assert.equal((await page.locator('.app-header .mk-badge-text').innerText()).trim(), '运行中');
        },
      },
      {
        name: 'client page, "停止全部" when the status query after it fails',
        handlers: {
          ...allRunning,
          ...failsLater('services_status_all', allRunning.services_status_all),
          services_stop_all: (_a, sc) => {
            if (sc.count('services_stop_all') > 1) failFrom(sc, 'services_status_all', SERVICES_BUSY);
            return true;
          },
        },
        tab: 'client',
        ready: '.services-count',
        prepare: (page) => page.getByText('所有服务运行正常').waitFor({ timeout: WAIT }),
        control: button('停止全部'),
        error: `获取服务状态失败: ${SERVICES_BUSY}`,
        after: (page) => page.locator('.mk-toast-success', { hasText: '服务已停止' }).waitFor({ timeout: WAIT }),
      },
      {
        name: 'client page, "启动全部" when the restart\'s pre-check finds a required package missing',
        handlers: {
          services_stop_all: () => true,
          dependency_local_check: ({ packageName }, sc) => (sc.removed === packageName ? pkg.absent : pkg.installed()),
        },
        tab: 'client',
        ready: '.services-count',
        prepare: async (page, s) => {
          await page.locator('.services button:not([disabled])', { hasText: '启动全部' }).waitFor({ timeout: WAIT });
          s.removed = 'mcp-stdio-proxy';
        },
        control: button('启动全部'),
        shown: '.mk-toast-warning',
        error: '服务启动成功，但缺少必需依赖: MCP 服务',
      },
      {
        name: 'settings, "保存并重启" with a required package missing',
        store: { 'setup.completed': true, 'setup.workspace_dir': '/home/u/work' },
        handlers: { dependency_local_check: ({ packageName }) => (packageName === 'mirel-file-server' ? pkg.absent : pkg.installed()) },
        tab: 'settings',
        ready: '.settings-form',
        prepare: async (page) => {
          await button('编辑')(page).click();
          await button('保存')(page).click();
        },
        control: button('保存并重启'),
        shown: '.mk-toast-warning',
        error: '配置已保存，服务已重启，但缺少必需依赖: 文件服务',
      },
      {
        name: 'account card, "退出" when the services cannot be stopped: signed out all the same, and said',
        store: accountCard,
        handlers: failsLater('services_stop_all', () => true),
        tab: 'client',
        ready: '.account-card',
        prepare: (page, s) => failFrom(s, 'services_stop_all', SERVICES_BUSY),
        control: button('退出'),
        shown: '.mk-toast-warning',
        error: `已退出登录，但服务停止失败: ${SERVICES_BUSY}`,
        after: (page) => page.locator('form.login-form').waitFor({ timeout: WAIT }),
      },
      {
        name: 'account card, "扫码使用" when the address is too long for a QR code',
        store: { ...accountCard, 'setup.server_host': `https://p.example.test/${'x'.repeat(3000)}` },
        handlers: allRunning,
        tab: 'client',
        ready: '.account-card',
        prepare: (page) => page.getByText('所有服务运行正常').waitFor({ timeout: WAIT }),
        control: button('扫码使用'),
        error: '生成二维码失败',
        after: async (page) => assert.equal(await page.locator('.qr-dialog').count(), 0),
      },
      {
        name: 'settings, workspace "选择" when the folder dialog fails (not cancelled)',
        handlers: {
          dialog_select_directory: () => {
            throw '无法打开目录选择对话框: 没有可用的桌面门户';
          },
        },
        tab: 'settings',
        ready: '.settings-form',
        prepare: (page) => button('编辑')(page).click(),
        control: button('选择'),
        error: '选择目录失败: 无法打开目录选择对话框: 没有可用的桌面门户',
      },
      {
        name: 'wizard dependency list, "仅显示问题" when the choice cannot be saved',
        store: {},
        handlers: { ...nodeInstallFailed, ...storeSetFails('setup.deps_show_all', '设置文件无法写入: 磁盘已满') },
        ready: '.setup-deps[data-phase=node-install-failed]',
        control: button('仅显示问题'),
        error: '保存依赖显示状态失败',
      },
      {
        name: 'wizard step 2 signed in, "下一步" with a required package gone since the wizard opened',
        store: signedInWizard,
        handlers: { dependency_local_check: ({ packageName }, sc) => (sc.removed === packageName ? pkg.absent : pkg.installed()) },
        ready: '.setup-step2[data-view=signed-in]',
        prepare: (page, s) => void (s.removed = 'mirel-file-server'),
        control: button('下一步'),
        shown: '.mk-toast-warning',
        error: '服务已启动，但缺少必需依赖: 文件服务',
        after: (page) => page.getByText('初始化完成').waitFor({ timeout: WAIT }),
      },
      {
        name: 'wizard step 2 signed in, "下一步" when the main window\'s preparation cannot be saved',
        store: signedInWizard,
        handlers: storeSetFails('config.version', '设置文件无法写入: 磁盘已满'),
        ready: '.setup-step2[data-view=signed-in]',
        control: button('下一步'),
        shown: '.mk-toast-warning',
        error: '初始化存储服务失败: 设置文件无法写入: 磁盘已满',
        // the setup is complete all the same
        after: (page) => page.getByText('初始化完成').waitFor({ timeout: WAIT }),
      },
      {
        name: 'client page, "启动全部" when a package cannot be checked: not held back, and said',
        handlers: {
          services_stop_all: () => true,
          dependency_local_check: ({ packageName }) => {
            if (packageName === 'mirel-file-server') throw 'npm 目录无法读取';
            return pkg.installed();
          },
        },
        tab: 'client',
        ready: '.services-count',
        // the page's own check says it too, and holds nothing back for it
        prepare: async (page) => {
          await page.locator('.deps-unchecked .mk-alert-warning', { hasText: '检测依赖失败: npm 目录无法读取' }).waitFor({ timeout: WAIT });
          await page.locator('.services button:not([disabled])', { hasText: '启动全部' }).waitFor({ timeout: WAIT });
          assert.equal(await page.getByText('缺少必需依赖，无法启动服务').count(), 0);
        },
        control: button('启动全部'),
        shown: '.mk-toast-warning',
        error: '服务启动成功，但检测依赖失败: npm 目录无法读取',
      },
      {
        name: 'dependencies, "刷新" when a package check fails: the rows stay',
        handlers: failsLater('dependency_local_check', () => pkg.installed()),
        tab: 'dependencies',
        ready: '.package-row',
        prepare: async (page, s) => {
          await page.locator('.packages-count', { hasText: '4/4 已安装' }).waitFor({ timeout: WAIT });
          failFrom(s, 'dependency_local_check', 'npm 目录无法读取');
        },
        control: button('刷新'),
        error: '检测依赖失败: npm 目录无法读取',
        after: async (page) => {
          assert.equal((await page.locator('.packages-count').innerText()).trim(), '4/4 已安装');
          assert.equal(await page.locator('.package-row').getByRole('button', { name: '安装' }).count(), 0);
          assert.deepEqual(await page.locator('.package-row').evaluateAll((rows) => rows.map((r) => r.dataset.status)), ['installed', 'installed', 'installed', 'installed']);
        },
      },
    ];
    for (const c of failures) {
      test(`a failed action shows its error: ${c.name}`, async () => {
        const { s, page } = await openCase(env, c);
        await c.control(page).click();
        await page.locator(c.shown ?? '.mk-toast-error', { hasText: c.error }).waitFor({ timeout: WAIT });
        await c.after?.(page, s);
        await env.browser.closePage(page);
      });
    }
  });

  describe('one dialog per control', () => {
    // Enter on a control that opens a confirmation, pressed again before and after the dialog is
    // there: the dialog has the focus, so the presses reach nothing behind it.
    const confirms = [
      {
        name: 'settings "保存": one restart',
        store: { 'setup.completed': true, 'setup.workspace_dir': '/home/u/work' },
        tab: 'settings',
        ready: '.settings-form',
        prepare: (page) => button('编辑')(page).click(),
        control: button('保存'),
        ok: '保存并重启',
        once: 'services_restart_all',
        toast: '配置已保存，服务已重启',
      },
      {
        name: 'logs "清空": one clear',
        tab: 'logs',
        ready: '.logs-page',
        control: (page) => page.locator('.logs-toolbar').getByRole('button', { name: '清空', exact: true }),
        ok: '清空',
        // the clear and the reload after it wait on the page's timers
        done: (page) => until(async () => (await page.clock.runFor(100), (await page.locator('.logs-empty').count()) > 0), 'the empty list'),
        toast: '日志已清空',
      },
      {
        name: 'about "检查更新" offering an update: one offer',
        // the quiet check at start-up finds nothing; the button's find the update
        handlers: updateOnSecondCheck(),
        tab: 'about',
        ready: '.about-version',
        control: button('检查更新'),
        ok: '稍后再说',
      },
    ];
    // The focus goes back to the control that opened a dialog once the dialog has closed, also when
    // that control was disabled meanwhile (as soon as it is enabled again) or replaced.
    const settingsEdit = { store: { 'setup.completed': true, 'setup.workspace_dir': '/home/u/work' }, tab: 'settings', ready: '.settings-form', prepare: (page) => button('编辑')(page).click() };
    const focusBack = [
      {
        name: 'about "检查更新", busy while it checks (held, as a real one takes time), after "稍后再说"',
        handlers: updateOnSecondCheck(),
        tab: 'about',
        ready: '.about-version',
        control: button('检查更新'),
        hold: 'plugin:updater|check',
        close: (dialog) => dialog.getByRole('button', { name: '稍后再说' }).click(),
        focused: button('检查更新'),
      },
      {
        // the error dialog opens as the progress dialog closes: it chains to that one's opener
        name: 'about "检查更新", "立即更新" with the download failing, then the error dialog\'s "确定"',
        handlers: {
          ...updateOnSecondCheck(),
          'plugin:updater|download_and_install': () => {
            throw 'signature mismatch';
          },
        },
        tab: 'about',
        ready: '.about-version',
        control: button('检查更新'),
        close: async (dialog, page) => {
          await page.getByRole('button', { name: '立即更新' }).click();
          const failed = page.locator('[data-dialog-kind=error]', { hasText: '更新过程中出现错误: signature mismatch' });
          await failed.getByRole('button', { name: '确定' }).click();
        },
        focused: button('检查更新'),
      },
      {
        name: 'the start-up\'s update offer, which no control opened, after "稍后再说": the main region',
        handlers: { 'plugin:updater|check': () => ({ version: '0.2.0', currentVersion: '0.1.60', body: '' }) },
        tab: 'client',
        ready: '.services-count',
        close: (dialog) => dialog.getByRole('button', { name: '稍后再说' }).click(),
        focused: (page) => page.locator('main'),
      },
      {
        name: 'settings "保存", busy while the values are saved, when they cannot be',
        ...settingsEdit,
        handlers: failsLater('plugin:store|save', () => null),
        prepare: async (page, s) => {
          await settingsEdit.prepare(page);
          failFrom(s, 'plugin:store|save', '设置文件无法写入: 磁盘已满');
        },
        control: button('保存'),
        close: (dialog) => dialog.getByRole('button', { name: '保存并重启' }).click(),
        toast: '保存配置失败',
        focused: button('保存'),
      },
      {
        name: 'settings "保存" once saved: "编辑" in its place',
        ...settingsEdit,
        control: button('保存'),
        close: (dialog) => dialog.getByRole('button', { name: '保存并重启' }).click(),
        toast: '配置已保存，服务已重启',
        focused: button('编辑'),
      },
    ];
    for (const c of focusBack) {
      test(`the focus goes back when its dialog closes: ${c.name}`, async () => {
        const { s, page } = await openCase(env, c);
        const dialog = page.getByRole('dialog');
        const held = c.hold && holdNext(s, c.hold);
        await c.control?.(page).click();
        if (held) {
          await held.arrivedPromise;
          await until(async () => (await c.control(page).getAttribute('aria-busy')) === 'true', 'the control busy');
          held.release();
        }
        await dialog.waitFor({ timeout: WAIT });
        await c.close(dialog, page);
        await dialog.waitFor({ state: 'detached', timeout: WAIT });
        if (c.toast) await page.locator('.mk-toast', { hasText: c.toast }).waitFor({ timeout: WAIT });
        await until(() => c.focused(page).evaluate((el) => el === document.activeElement), 'the focus on the control');
        await env.browser.closePage(page);
      });
    }

    for (const c of confirms) {
      test(`Enter pressed again while its dialog is open: ${c.name}`, async () => {
        const { s, page } = await openCase(env, c);
        const control = c.control(page);
        const dialog = page.getByRole('dialog');
        const before = c.once && s.count(c.once);
        const focusIn = (loc) => loc.evaluate((el) => el.contains(document.activeElement));
        await control.focus();
        await page.keyboard.press('Enter');
        await page.keyboard.press('Enter');
        await dialog.first().waitFor({ timeout: WAIT });
        await page.keyboard.press('Enter');
        await roundTrip(page);
        assert.equal(await dialog.count(), 1, 'one dialog');
        assert.ok(await focusIn(dialog), 'the dialog has the focus');
        // a click that reaches the control all the same (assistive technology can) opens none
        const calls = s.commands().length;
        await control.dispatchEvent('click');
        await roundTrip(page);
        assert.equal(await dialog.count(), 1, 'still one dialog');
        assert.equal(s.commands().length, calls, 'and nothing ran');
        // Tab goes round inside the dialog
        for (let i = 0; i < 4; i++) {
          await page.keyboard.press('Tab');
          assert.ok(await focusIn(dialog), `Tab #${i + 1} stays in the dialog`);
        }
        // Escape cancels and gives the focus back: Enter opens the dialog again
        await page.keyboard.press('Escape');
        await dialog.waitFor({ state: 'detached', timeout: WAIT });
        assert.ok(await focusIn(control), 'the focus is back on the control');
        await page.keyboard.press('Enter');
        await dialog.getByRole('button', { name: c.ok, exact: true }).click();
        await c.done?.(page);
        await dialog.waitFor({ state: 'detached', timeout: WAIT });
        await roundTrip(page);
        if (c.once) assert.equal(s.count(c.once), before + 1);
        if (c.toast) assert.equal(await page.locator('.mk-toast', { hasText: c.toast }).count(), 1);
        await env.browser.closePage(page);
      });
    }
  });

  describe('whose failure a logged line is', () => {
    // The watch of the harness on its own: an action is under way while the page lists its id on
    // the document element; a failure it logs (its lines begin with its id) must be shown by
    // something that carries its id, before it ends.
    const fixture = ([steps, id]) => {
      const root = document.documentElement;
      const ids = () => (root.getAttribute('data-actions-running') || '').split(' ').filter(Boolean);
      const mark = (list) => (list.length ? root.setAttribute('data-actions-running', list.join(' ')) : root.removeAttribute('data-actions-running'));
      const toast = (by) => document.body.insertAdjacentHTML('beforeend', `<div class="mk-toast mk-toast-error fixture"${by ? ` data-action="${by}"` : ''}>disk full</div>`);
      const run = {
        start: () => mark([...ids(), id]),
        end: () => mark(ids().filter((x) => x !== id)),
        error: () => console.error(`[操作 ${id}] [Fixture] 操作失败:`, 'disk full'),
        listed: () => console.error(`[操作 ${id}] [Setup] 完成步骤2失败:`, 'busy'),
        background: () => console.error('[后台]', '[Fixture] 检查失败:', 'disk full'),
        nobody: () => console.error('[Fixture] 检查失败:', 'disk full'),
        toast: () => toast(id),
        otherToast: () => toast(null),
      };
      for (const step of steps) run[step]();
      return new Promise((r) => setTimeout(r, 0));
    };
    const watched = [
      { name: 'an action that logs a failure and shows nothing', steps: [['start'], ['error'], ['end']], fault: true },
      { name: 'an action that logs a failure and shows it', steps: [['start'], ['error'], ['toast'], ['end']], fault: false },
      { name: 'an action whose failure is hidden while other work\'s error is on screen', steps: [['start'], ['error'], ['otherToast'], ['end']], fault: true },
      { name: 'an action that starts and ends within one task after an earlier toast', steps: [['otherToast'], ['start', 'error', 'end']], fault: true },
      { name: 'an action that starts, fails, shows it and ends within one task', steps: [['start', 'error', 'toast', 'end']], fault: false },
      { name: 'background work that logs while an action runs', steps: [['start'], ['background'], ['end']], fault: false },
      { name: 'a line listed as no failure to show', steps: [['start'], ['listed'], ['end']], fault: false },
      { name: 'work an action handed on without awaiting it, logging after the action', steps: [['start'], ['end'], ['error']], fault: true },
      { name: 'a line that is neither an action\'s nor background work\'s', steps: [['nobody']], fault: true },
      { name: 'background work while nothing runs', steps: [['background']], fault: false },
    ];
    test('the watch: whose failure a logged line is', async () => {
      const s = new Scenario({ store: { 'setup.completed': true } });
      const page = await env.browser.open(s);
      await s.waitForCall('services_stop_all');
      await page.locator('.app-container').waitFor({ timeout: WAIT });
      // the watch judges every ended action when asked (as before the page closes)
      const faults = () => page.evaluate(() => window.__mirelUnseen());
      for (const [i, c] of watched.entries()) {
        const before = (await faults()).length;
        // each step in a task of its own, an id of the case's own
        for (const steps of c.steps) await page.evaluate(fixture, [steps, String(9000 + i)]);
        const after = await faults();
        assert.equal(after.length > before, c.fault, `${c.name}: ${after.slice(before).join(' / ')}`);
      }
      // and a page that logged such a line fails its test
      await assert.rejects(env.browser.closePage(page), new RegExp(UNSEEN));
    });

    // Background work that fails while a control's action runs: held at its command until the
    // action is under way, then failed. Its line is never the action's.
    const during = [
      {
        name: 'the quiet update check at start-up, during a sign-in',
        background: ['plugin:updater|check', 'Could not resolve host: code.mirel.example'],
        ...signInForm(env),
        held: ['plugin:platform|post_json'],
        line: '[Updater] 检查更新失败:',
      },
      {
        name: 'the start-up\'s re-registration, while the log directory opens',
        store: { 'setup.completed': true, 'setup.server_host': 'https://p.example.test', 'auth.username': 'u1', 'auth.saved_key': 'k1', 'auth.config_key': 'k1' },
        background: ['plugin:platform|post_json', '平台连接失败: connection refused'],
        tab: 'settings',
        ready: '.settings-row.logdir button:not([disabled])',
        control: button('打开'),
        held: ['open_log_directory'],
        line: '[SyncConfig] 配置同步失败:',
      },
      {
        name: 'the client page\'s dependency pre-check, during "刷新"',
        handlers: allRunning,
        background: ['dependency_local_check', 'npm 目录无法读取'],
        tab: 'client',
        ready: '.services-ok',
        control: button('刷新'),
        held: ['services_status_all'],
        line: '[Dependencies] 检测 mcp-stdio-proxy 失败:',
      },
      {
        name: 'the settings page\'s own loading, while the log directory opens',
        background: ['autolaunch_get', '无法读取自启动项'],
        tab: 'settings',
        ready: '.settings-row.logdir button:not([disabled])',
        control: button('打开'),
        held: ['open_log_directory'],
        line: '获取开机自启动状态失败:',
      },
      {
        name: 'a navigation event with an unknown tab, while start at login changes',
        tab: 'settings',
        ready: '.settings-row.autolaunch',
        control: (page) => page.getByRole('switch'),
        held: ['autolaunch_set'],
        meanwhile: (s) => s.emit('navigate-to-tab', 'nowhere'),
        line: '[App] 收到无效的 Tab 参数: nowhere',
      },
    ];
    for (const c of during) {
      test(`not the action's failure: ${c.name}`, async () => {
        const store = typeof c.store === 'function' ? c.store(env) : c.store;
        const s = new Scenario({ store: store ?? { 'setup.completed': true }, secrets: { auth_code: 'c1' }, handlers: c.handlers });
        let background;
        if (c.background) {
          const [cmd, text] = c.background;
          s.handlers[cmd] = () => {
            throw text;
          };
          background = holdNext(s, cmd);
        }
        const page = c.tab ? await openTab(env.browser, s, c.tab) : await env.browser.open(s);
        await page.locator(c.ready).first().waitFor({ timeout: WAIT });
        // no poll of the page's own takes the call held for the action
        await pauseClock(page);
        await c.prepare?.(page, s);
        const action = holdNext(s, ...c.held);
        const control = c.control(page);
        await control.click();
        await action.arrivedPromise;
        if (background) {
          await background.arrivedPromise;
          background.release();
        }
        await c.meanwhile?.(s);
        await until(() => s.console.some((l) => l.includes(c.line)), c.line);
        action.release();
        await until(() => control.evaluateAll((els) => els.every((e) => e.getAttribute('aria-busy') !== 'true')), 'the action\'s end');
        await roundTrip(page);
        await env.browser.closePage(page);
      });
    }
  });
}
