// The settings page: save with restart, cancel, directory choice, start at login, log directory.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { Scenario, WAIT, holdNext, openTab, until } from './harness.mjs';

const STORED = {
  'setup.completed': true,
  'setup.server_host': 'https://kept.example.test',
  'setup.agent_port': 61001,
  'setup.proxy_port': 61002,
  'setup.file_server_port': 61000,
  'setup.workspace_dir': '/home/u/work',
  'setup.current_step': 3,
};
const field = (page, name) => page.locator(`.settings-form input[name=${name}]`);
const button = (page, name) => page.getByRole('button', { name, exact: true });

async function openSettings(env, { store = STORED, handlers } = {}) {
  const s = new Scenario({ store, handlers });
  const page = await openTab(env.browser, s, 'settings');
  await field(page, 'agentPort').waitFor({ timeout: WAIT });
  return { s, page };
}

export default function (env) {
  describe('settings page', () => {
    test('editing only the agent port and confirming writes all four values and step 2, then restarts', async () => {
      const { s, page } = await openSettings(env);
      assert.equal(await field(page, 'agentPort').inputValue(), '61001');
      assert.ok(await field(page, 'agentPort').isDisabled());
      await page.getByText('修改配置后需要重启服务才能生效').waitFor();
      await page.getByRole('button', { name: '编辑' }).click();
      // typed past the range: clamped to the bound when the field is left
      await field(page, 'agentPort').fill('70000');
      await field(page, 'agentPort').blur();
      assert.equal(await field(page, 'agentPort').inputValue(), '65535');
      await field(page, 'agentPort').fill('62001');
      await page.getByRole('button', { name: '保存' }).click();
      const dialog = page.locator('.mk-dialog', { hasText: '保存配置' });
      await dialog.getByText('保存后需要重启服务才能生效，确定保存吗？').waitFor();
      // "取消" in the dialog writes nothing and keeps the edit
      await dialog.getByRole('button', { name: '取消' }).click();
      assert.equal(s.count('services_restart_all'), 0);
      assert.equal(s.store.get('setup.agent_port'), 61001);
      await page.getByRole('button', { name: '保存' }).click();
      await page.getByRole('button', { name: '保存并重启' }).click();
      await page.locator('.mk-toast-success', { hasText: '配置已保存，服务已重启' }).waitFor({ timeout: WAIT });
      const restart = await s.waitForCall('services_restart_all');
      assert.deepEqual(
        ['setup.agent_port', 'setup.proxy_port', 'setup.file_server_port', 'setup.workspace_dir', 'setup.current_step'].map((k) => restart.storeAtCall[k]),
        [62001, 61002, 61000, '/home/u/work', 2],
      );
      assert.equal(s.store.get('setup.server_host'), 'https://kept.example.test');
      assert.equal(s.count('plugin:platform|post_json'), 0, 'no new registration');
      await page.getByRole('button', { name: '编辑' }).waitFor();
      await env.browser.closePage(page);
    });

    test('an empty workspace blocks the save; the directory dialog; "取消" restores the loaded values', async () => {
      const { s, page } = await openSettings(env, { store: { ...STORED, 'setup.workspace_dir': '' } });
      await page.getByRole('button', { name: '编辑' }).click();
      await page.getByRole('button', { name: '保存' }).click();
      await page.locator('.mk-form-explain', { hasText: '请选择工作区目录' }).waitFor({ timeout: WAIT });
      assert.equal(await page.locator('.mk-dialog').count(), 0);
      // a cancelled dialog leaves the field; a chosen folder fills it
      await page.getByRole('button', { name: '选择' }).click();
      await s.waitForCall('dialog_select_directory');
      assert.equal(await field(page, 'workspaceDir').inputValue(), '');
      s.folder = '/srv/agent-work';
      await page.getByRole('button', { name: '选择' }).click();
      await page.waitForFunction(() => document.querySelector('.settings-form input[name=workspaceDir]').value === '/srv/agent-work');
      await field(page, 'proxyPort').fill('');
      await page.getByRole('button', { name: '保存' }).click();
      await page.locator('.mk-form-explain', { hasText: '请输入端口' }).waitFor({ timeout: WAIT });
      await page.getByRole('button', { name: '取消' }).click();
      assert.equal(await field(page, 'proxyPort').inputValue(), '61002');
      assert.equal(await field(page, 'workspaceDir').inputValue(), '');
      assert.equal(s.count('services_restart_all'), 0);
      await env.browser.closePage(page);
    });

    // A folder pick answered once the edit it was made for has ended, or once a save has taken the
    // values (its confirmation open, or the save running), cannot join that save: it is dropped,
    // and neither the field nor a later save takes it. One page, one late answer after another.
    test('a folder pick answered after "取消", while the save\'s confirmation is open, or while the save runs, is dropped', async () => {
      const { s, page } = await openSettings(env);
      s.folder = '/srv/picked-too-late';
      const latePicks = [
        ['"取消"', (page) => button(page, '取消').click()],
        ['the confirmation open', (page) => button(page, '保存').click(), (page) => button(page, '保存并重启').click()],
        [
          'the save running',
          async (page) => {
            const restart = holdNext(s, 'services_restart_all');
            await button(page, '保存').click();
            await button(page, '保存并重启').click();
            await restart.arrivedPromise;
            return () => restart.release();
          },
        ],
      ];
      for (const [when, answerAfter, finish] of latePicks) {
        const restarts = s.count('services_restart_all');
        const held = holdNext(s, 'dialog_select_directory');
        await button(page, '编辑').click();
        await button(page, '选择').click();
        await held.arrivedPromise;
        const release = await answerAfter(page);
        held.release();
        // the folder's answer has reached the page by the answer of a later call
        await page.evaluate(() => window.__MIREL_IPC__.invoke('plugin:app|name'));
        await finish?.(page);
        release?.();
        if (when !== '"取消"') await until(() => s.count('services_restart_all') === restarts + 1, `the save with ${when}`);
        await button(page, '编辑').waitFor({ timeout: WAIT });
        assert.equal(await field(page, 'workspaceDir').inputValue(), '/home/u/work', `a folder answered after ${when}`);
      }
      // and a later save writes the stored folder, not the late one
      await button(page, '编辑').click();
      await button(page, '保存').click();
      await button(page, '保存并重启').click();
      await until(() => s.count('services_restart_all') === 3, 'the later save');
      await page.locator('.mk-dialog').waitFor({ state: 'detached', timeout: WAIT });
      assert.equal(s.store.get('setup.workspace_dir'), '/home/u/work');
      await env.browser.closePage(page);
    });

    test('a failed restart after the write: the values stay stored and the page says so', async () => {
      const { s, page } = await openSettings(env, {
        handlers: {
          services_restart_all: () => {
            throw '文件服务启动失败: 端口被占用';
          },
        },
      });
      await page.getByRole('button', { name: '编辑' }).click();
      await field(page, 'fileServerPort').fill('61500');
      await page.getByRole('button', { name: '保存' }).click();
      await page.getByRole('button', { name: '保存并重启' }).click();
      await page.locator('.mk-toast-error', { hasText: '文件服务启动失败: 端口被占用' }).waitFor({ timeout: WAIT });
      assert.equal(s.store.get('setup.file_server_port'), 61500);
      await page.getByRole('button', { name: '编辑' }).waitFor();
      await env.browser.closePage(page);
    });

    test('start at login: a failed change reverts the switch; a good one says so', async () => {
      let fail = true;
      const { s, page } = await openSettings(env, {
        handlers: {
          autolaunch_get: () => true,
          autolaunch_set: ({ enabled }) => {
            if (fail) throw 'login item refused';
            return enabled;
          },
        },
      });
      const sw = page.locator('.autolaunch [role=switch]');
      await page.waitForFunction(() => document.querySelector('.autolaunch [role=switch]')?.getAttribute('aria-checked') === 'true');
      await sw.click();
      await page.locator('.mk-toast-error', { hasText: '设置失败，请在系统设置中手动配置' }).waitFor({ timeout: WAIT });
      assert.equal(await sw.getAttribute('aria-checked'), 'true');
      assert.deepEqual(s.calls.find((c) => c.cmd === 'autolaunch_set').args, { enabled: false });
      fail = false;
      await sw.click();
      await page.locator('.mk-toast-success', { hasText: '已关闭开机自启动' }).waitFor({ timeout: WAIT });
      // The toast is drawn outside the page's tree and may come a render before the switch.
      await page.waitForFunction(() => document.querySelector('.autolaunch [role=switch]')?.getAttribute('aria-checked') === 'false', null, { timeout: WAIT });
      // the log directory row
      await page.locator('.log-dir', { hasText: '/mirel-agent/logs' }).waitFor();
      await page.locator('.logdir').getByRole('button', { name: '打开' }).click();
      await s.waitForCall('open_log_directory');
      await env.browser.closePage(page);
    });

    test('a failed log directory read keeps "加载中..." and the open button disabled', async () => {
      const { s, page } = await openSettings(env, {
        handlers: {
          log_dir_get: () => {
            throw 'no log dir';
          },
        },
      });
      await until(() => s.console.some((l) => l.includes('获取日志目录失败:')), 'the logged failure');
      await page.locator('.log-dir', { hasText: '加载中...' }).waitFor();
      assert.ok(await page.locator('.logdir').getByRole('button', { name: '打开' }).isDisabled());
      await env.browser.closePage(page);
    });
  });
}
