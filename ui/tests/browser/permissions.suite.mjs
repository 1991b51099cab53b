// The permissions page on macOS (platform override): statuses through the 5 s cache, grant, watch.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { MACOS, Scenario, WAIT, holdNext, openTab, pauseClock } from './harness.mjs';

const row = (page, id) => page.locator(`.permission-row[data-id=${id}]`);

export default function (env) {
  describe('permissions page (macOS)', () => {
    test('statuses, backend names, the cache, refresh (a key permission it cannot check is said), a grant and the watch that ends when all three are granted', async () => {
      const status = { accessibility: 'Authorized', screen_recording: 'Restricted', file_system_read: 'NotDetermined' };
      const failing = new Set(['camera']);
      const s = new Scenario({
        store: { 'setup.completed': true },
        handlers: {
          permission_check: ({ permission }) => {
            if (failing.has(permission)) throw 'probe failed';
            // the backend's record, not a bare status word
            return { permission, status: status[permission] ?? 'Unavailable', can_request: false, granted_at: null };
          },
          permission_open_settings: ({ permission }) => {
            if (permission === 'screen_recording') throw 'no pane';
            return null;
          },
        },
      });
      const page = await openTab(env.browser, s, 'permissions', { initScript: MACOS });
      assert.ok((await page.locator('.app-menu-item').allInnerTexts()).map((t) => t.trim()).includes('授权'));
      await row(page, 'file_access').waitFor({ timeout: WAIT });
      assert.equal(s.count('permission_list'), 1);
      // every catalogue entry is asked, file access under its backend name
      const asked = s.calls.filter((c) => c.cmd === 'permission_check').map((c) => c.args.permission);
      assert.ok(asked.includes('file_system_read') && !asked.includes('file_access'), asked.join());
      assert.equal(asked.length, 13);
      assert.deepEqual(await page.locator('.permission-row').evaluateAll((rs) => rs.map((r) => [r.dataset.id, r.dataset.status])), [
        ['accessibility', 'granted'],
        ['screen_recording', 'denied'],
        ['file_access', 'pending'],
      ]);
      await page.locator('.permissions-count .mk-tag', { hasText: '1/3' }).waitFor();
      await row(page, 'screen_recording').getByRole('button', { name: '授权' }).waitFor();
      await page.getByText('点击「授权」后完成系统设置，返回应用后状态将自动更新').waitFor();

      await pauseClock(page);
      // let the cache run out, then "刷新" fills it again at a known time
      await page.clock.runFor(5000);
      const before = s.count('permission_check');
      failing.add('accessibility');
      await page.getByRole('button', { name: '刷新' }).click();
      await page.clock.runFor(300);
      await s.waitForCall('permission_check', before + 13);
      // said as the refresh's own; the row reads not granted, and what is not shown is not said
      const unchecked = page.locator('.permissions-unchecked .mk-alert-warning');
      await unchecked.waitFor({ timeout: WAIT });
      assert.equal((await unchecked.innerText()).trim(), '检测权限失败: 辅助功能（probe failed）');
      assert.match(await unchecked.getAttribute('data-action'), /^\d+$/);
      assert.equal(await row(page, 'accessibility').getAttribute('data-status'), 'pending');
      failing.delete('accessibility');
      // the backend pane fails: the settings address goes through the opener, and the watch starts
      await row(page, 'screen_recording').getByRole('button', { name: '授权' }).click();
      const opened = await s.waitForCall('plugin:opener|open_url');
      assert.equal(opened.args.url, 'x-apple.systempreferences:com.apple.security.screenRecording');
      status.screen_recording = 'Authorized';
      status.file_system_read = 'Authorized';
      const checks = s.count('permission_check');
      // re-checks inside the 5 s cache ask nothing and change nothing
      await page.clock.runFor(2000);
      assert.equal(s.count('permission_check'), checks);
      assert.equal(await row(page, 'screen_recording').getAttribute('data-status'), 'denied');
      await page.clock.runFor(4000);
      await page.getByText('所有关键权限已授权').first().waitFor({ timeout: WAIT });
      await page.locator('.mk-toast-success', { hasText: '所有关键权限已授权' }).waitFor({ timeout: WAIT });
      await page.locator('.permissions-count .mk-tag', { hasText: '3/3' }).waitFor();
      // the re-check past the cache could check it again
      assert.equal(await unchecked.count(), 0);
      // the watch stopped: no more checks however long
      const after = s.count('permission_check');
      await page.clock.runFor(20_000);
      assert.equal(s.count('permission_check'), after);
      await env.browser.closePage(page);
    });

    test('a grant that ends after the tab was left starts no watch', async () => {
      const s = new Scenario({ store: { 'setup.completed': true } });
      const page = await openTab(env.browser, s, 'permissions', { initScript: MACOS });
      const grant = row(page, 'accessibility').getByRole('button', { name: '授权' });
      await grant.waitFor({ timeout: WAIT });
      const opening = holdNext(s, 'permission_open_settings');
      await grant.click();
      await opening.arrivedPromise;
      await page.locator('.app-menu-item', { hasText: '关于' }).click();
      await page.locator('.app-content[data-active-tab=about]').waitFor({ timeout: WAIT });
      await pauseClock(page);
      const checks = s.count('permission_check');
      opening.release();
      // the grant has gone on by the time this round trip's answer arrives
      await page.evaluate(() => window.__MIREL_IPC__.invoke('plugin:app|name'));
      await page.clock.runFor(20_000);
      await page.evaluate(() => window.__MIREL_IPC__.invoke('plugin:app|name'));
      assert.equal(s.count('permission_check'), checks);
      await env.browser.closePage(page);
    });

    test('full disk access: the backend pane first, then its own address', async () => {
      const s = new Scenario({
        store: { 'setup.completed': true },
        handlers: {
          permission_open_settings: () => {
            throw 'not supported';
          },
        },
      });
      const page = await openTab(env.browser, s, 'permissions', { initScript: MACOS });
      await row(page, 'file_access').getByRole('button', { name: '授权' }).click();
      const opened = await s.waitForCall('plugin:opener|open_url');
      assert.equal(opened.args.url, 'x-apple.systempreferences:com.apple.preference.security?Privacy_AllFiles');
      assert.equal(s.calls.find((c) => c.cmd === 'permission_open_settings').args.permission, 'file_system_read');
      await env.browser.closePage(page);
    });
  });
}
