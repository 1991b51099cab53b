import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { FakePlatform, Scenario, WAIT, pkg, serviceList } from './harness.mjs';

const KEY_COMMANDS = new Set(['plugin:platform|post_json', 'services_restart_all', 'services_stop_all']);
const keyCommands = (s) => s.calls.filter((c) => KEY_COMMANDS.has(c.cmd)).map((c) => c.cmd);

export default function (env) {
  describe('start-up decision', () => {
    const signedIn = (platform) => ({
      'setup.completed': true,
      'setup.server_host': platform.base,
      'auth.username': 'alice_01',
      'auth.config_key': 'ck-old',
      'auth.saved_key': 'ck-old',
      'lanproxy.server_host': 'kept.example.test',
      'lanproxy.server_port': 4000,
    });
    const cases = [
      {
        name: 'nothing saved: every service is stopped',
        store: () => ({ 'setup.completed': true }),
        secrets: {},
        expect: ['services_stop_all'],
        badge: '已停止',
      },
      {
        name: 'saved key, user name and auth code: re-registers, then restarts',
        store: signedIn,
        secrets: { auth_code: 'code-1' },
        expect: ['plugin:platform|post_json', 'services_restart_all'],
        badge: '运行中',
        toast: '服务已自动启动',
      },
      {
        name: 'an auth code left in the settings file moves to the secret store and is used',
        store: (p) => ({ ...signedIn(p), 'auth.password': 'code-1' }),
        secrets: {},
        expect: ['plugin:platform|post_json', 'services_restart_all'],
        badge: '运行中',
        migrated: true,
      },
      {
        name: 'saved key without a user name (after a sign-out): stops',
        store: (p) => ({ ...signedIn(p), 'auth.username': undefined }),
        secrets: { auth_code: 'code-1' },
        expect: ['services_stop_all'],
        badge: '已停止',
      },
      {
        name: 'saved key, the platform refuses the re-registration and the stop fails: says both, and the card says why no session',
        store: (p) => ({ ...signedIn(p), 'auth.user_info': { id: 'u-42', username: 'alice_01', displayName: 'Alice' } }),
        secrets: { auth_code: 'code-1' },
        respond: () => ({ status: 200, body: { code: '1001', message: '动态认证码错误' } }),
        handlers: {
          services_stop_all: () => {
            throw '服务管理器忙，请稍后再试';
          },
        },
        expect: ['plugin:platform|post_json', 'services_stop_all'],
        // nothing had started: the status query says so
        badge: '已停止',
        toast: '自动重连失败: 动态认证码错误',
        texts: ['服务自动停止失败: 服务管理器忙，请稍后再试', '服务未全部运行，全部启动后可开始会话'],
      },
      {
        name: 'saved key, a required package gone: restarts all the same and says which',
        store: signedIn,
        secrets: { auth_code: 'code-1' },
        handlers: { dependency_local_check: ({ packageName }) => (packageName === 'claude-code-acp-ts' ? pkg.absent : pkg.installed()) },
        expect: ['plugin:platform|post_json', 'services_restart_all'],
        badge: '运行中',
        toast: '服务已自动启动，但缺少必需依赖: ACP 协议',
      },
      {
        name: 'setup completed as the text "true" counts as not completed: the wizard opens',
        store: () => ({ 'setup.completed': 'true' }),
        secrets: {},
        expect: [],
        wizard: true,
      },
    ];
    for (const c of cases) {
      test(c.name, async () => {
        const store = Object.fromEntries(Object.entries(c.store(env.platform)).filter(([, v]) => v !== undefined));
        env.platform.reset();
        env.platform.respond = c.respond ?? (() => ({ status: 200, body: { code: '0000', data: FakePlatform.registration({ configKey: 'ck-old', serverHost: 'new.example.test', serverPort: 5000 }) } }));
        const s = new Scenario({ store, secrets: c.secrets, handlers: c.handlers });
        const page = await env.browser.open(s);
        if (c.wizard) {
          await page.locator('.wizard').waitFor({ timeout: WAIT });
          assert.deepEqual(keyCommands(s), []);
          return env.browser.closePage(page);
        }
        // the status poll sets the badge too: the decision's own commands come first
        for (const cmd of c.expect) await s.waitForCall(cmd);
        await page.locator('.mk-badge', { hasText: c.badge }).waitFor({ timeout: WAIT });
        if (c.toast) await page.getByText(c.toast).waitFor({ timeout: WAIT });
        for (const t of c.texts ?? []) await page.getByText(t).waitFor({ timeout: WAIT });
        assert.deepEqual(keyCommands(s), c.expect);
        // the preparation writes its defaults whatever the path
        assert.equal(s.store.get('config.version'), '1');
        assert.equal(s.store.get('setup.mcp_proxy_port'), 18099);
        assert.match(s.store.get('setup.mcp_proxy_config'), /chrome-devtools/);
        if (c.migrated) {
          assert.ok(!s.store.has('auth.password'));
          assert.equal(s.secrets.get('auth_code'), 'code-1');
        }
        if (c.expect.includes('plugin:platform|post_json')) {
          const [req] = env.platform.requests;
          assert.equal(req.path, '/api/sandbox/config/reg');
          assert.equal(req.body.savedKey, 'ck-old');
          assert.equal(req.body.password, 'code-1');
          // re-registration never replaces the LAN proxy values
          assert.equal(s.store.get('lanproxy.server_host'), 'kept.example.test');
          assert.equal(s.store.get('lanproxy.server_port'), 4000);
        }
        const restart = s.calls.find((c2) => c2.cmd === 'services_restart_all');
        if (restart) assert.match(restart.args.mcpProxyConfig, /chrome-devtools/);
        await env.browser.closePage(page);
      });
    }

    test('a failed restart at start-up shows the backend text', async () => {
      env.platform.reset();
      const text = '配置缺失: lanproxy.server_host (lanproxy服务器地址) - 请先登录以获取服务器配置';
      const s = new Scenario({
        store: { 'setup.completed': true, 'setup.server_host': env.platform.base, 'auth.username': 'bob', 'auth.config_key': 'k', 'auth.saved_key': 'k' },
        secrets: { auth_code: 'c' },
        handlers: {
          services_restart_all: () => {
            throw text;
          },
        },
      });
      const page = await env.browser.open(s);
      await page.getByText('服务自动启动失败: ' + text).waitFor({ timeout: WAIT });
      await env.browser.closePage(page);
    });

    test('a settings file that cannot be read: its error and what to do, no wizard, nothing written', async () => {
      const text = '/home/u/.local/share/com.mirel.zudad-ozizu-zavavu/mirel_store.bin: expected a JSON object';
      const s = new Scenario({
        handlers: {
          'plugin:store|load': () => {
            throw text;
          },
        },
      });
      const page = await env.browser.open(s);
      const screen = page.locator('.store-error');
      await screen.getByText(text).waitFor({ timeout: WAIT });
      await screen.getByText('移到别处').waitFor();
      assert.equal(await page.locator('.wizard, .app-container').count(), 0);
      assert.deepEqual(s.commands((c) => !c.cmd.startsWith('plugin:')), []);
      assert.equal(s.calls.filter((c) => /^plugin:store\|(set|delete|save)$/.test(c.cmd)).length, 0);
      await env.browser.closePage(page);
    });

    test('header badge follows the service events; navigation event switches tabs', async () => {
      // the start-up's stop sends no event of its own here, so the test's events are the only ones
      const s = new Scenario({ store: { 'setup.completed': true }, handlers: { services_stop_all: () => true } });
      const page = await env.browser.open(s);
      await s.waitForCall('services_stop_all');
      const badge = page.locator('.mk-badge-text');
      await badge.filter({ hasText: '已停止' }).waitFor({ timeout: WAIT });
      const table = [
        [['Running', 'Running', 'Running', 'Starting'], '启动中'],
        [['Running', 'Running', 'Running', 'Running'], '运行中'],
        [['Running', 'Running', 'Stopped', 'Stopped'], '繁忙'],
        [['Running', 'Error("端口被占用")', 'Running', 'Running'], '错误'],
        [['Stopped', 'Stopped', 'Stopped', 'Stopped'], '已停止'],
      ];
      for (const [states, text] of table) {
        await s.emit('service_status_change', serviceList(states));
        await badge.filter({ hasText: text }).waitFor({ timeout: WAIT });
      }
      await s.emit('service_status_change', []);
      await badge.filter({ hasText: '已停止' }).waitFor({ timeout: WAIT });

      // menu: no permissions entry off macOS, and the payload is refused
      const menu = await page.locator('.app-menu-item').allInnerTexts();
      assert.deepEqual(menu.map((t) => t.trim()), ['客户端', '设置', '依赖', '关于']);
      await s.emit('navigate-to-tab', 'permissions');
      await s.emit('navigate-to-tab', 'about');
      await page.getByText('正在跳转到「about」页面').waitFor({ timeout: WAIT });
      assert.equal(await page.locator('.app-content').getAttribute('data-active-tab'), 'about');
      assert.ok(s.console.some((l) => l.includes('[App] 收到无效的 Tab 参数: permissions')));
      await env.browser.closePage(page);
    });
  });
}
