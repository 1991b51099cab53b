import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { Scenario, WAIT, gate, pauseClock } from './harness.mjs';

// The quiet start-up check finds nothing; the page's own checks get the handler's answers.
async function openAbout(env, handlers) {
  const check = handlers['plugin:updater|check'];
  let first = true;
  const s = new Scenario({
    store: { 'setup.completed': true },
    handlers: {
      ...handlers,
      'plugin:updater|check': (a, sc) => {
        if (first) return void (first = false) ?? null;
        return check(a, sc);
      },
    },
  });
  const page = await env.browser.open(s);
  await page.locator('.app-menu-item[data-tab=about]').click();
  await page.locator('.about-version', { hasText: 'v0.1.60' }).waitFor({ timeout: WAIT });
  return { s, page };
}

export default function (env) {
  describe('about page and updates', () => {
    test('check outcomes: up to date, failure', async () => {
      let answer = () => null;
      const { s, page } = await openAbout(env, { 'plugin:updater|check': () => answer() });
      await page.locator('.about-name', { hasText: 'Mirel Agent' }).waitFor();
      const button = page.getByRole('button', { name: '检查更新' });
      await button.click();
      await page.locator('.mk-toast-success', { hasText: '当前已是最新版本' }).waitFor({ timeout: WAIT });
      answer = () => {
        throw 'network unreachable';
      };
      await button.click();
      await page.locator('.mk-toast-error', { hasText: '检查更新失败，请检查网络连接' }).waitFor({ timeout: WAIT });
      assert.equal(s.count('plugin:updater|check'), 3, 'one quiet check at start-up, then one per click');
      await env.browser.closePage(page);
    });

    test('release notes: rendered, or replaced by the default note', async () => {
      let body;
      const { page } = await openAbout(env, { 'plugin:updater|check': () => ({ version: '0.2.0', currentVersion: '0.1.60', body }) });
      const table = [
        ['### 新功能\n- 支持 **多会话** 并行\n#### 不是标题', (d) => d.locator('strong', { hasText: '多会话' }).waitFor()],
        ['请在 Assets 中下载 app_x64.dmg', (d) => d.getByText('建议更新到最新版本以获得更好的体验。').waitFor()],
        ['', (d) => d.getByText('建议更新到最新版本以获得更好的体验。').waitFor()],
      ];
      for (const [notes, check] of table) {
        body = notes;
        await page.getByRole('button', { name: '检查更新' }).click();
        const dialog = page.getByRole('dialog');
        await dialog.getByText('发现新版本 v0.2.0').waitFor({ timeout: WAIT });
        await check(dialog);
        if (notes.startsWith('###')) {
          await dialog.getByText('新功能', { exact: true }).waitFor();
          await dialog.getByText('#### 不是标题').waitFor();
          assert.ok(!(await dialog.innerText()).includes('**'));
        }
        await dialog.getByRole('button', { name: '稍后再说' }).click();
        await dialog.waitFor({ state: 'detached', timeout: WAIT });
      }
      await env.browser.closePage(page);
    });

    test('install: progress texts 33/67/100%, restart no sooner than 1 s; a failed restart is reported', async () => {
      for (const restartFails of [false, true]) {
        const download = gate();
        const { s, page } = await openAbout(env, {
          'plugin:updater|check': () => ({ version: '0.2.0', body: '' }),
          'plugin:updater|download_and_install': () => {
            download.arrived();
            return download.promise;
          },
          'plugin:process|restart': () => {
            if (restartFails) throw 'restart refused';
            return null;
          },
        });
        await page.getByRole('button', { name: '检查更新' }).click();
        await page.getByRole('button', { name: '立即更新' }).click();
        await download.arrivedPromise;
        const progress = page.locator('[data-dialog-kind=info]');
        await progress.getByText('正在下载更新包，请稍候...').waitFor({ timeout: WAIT });
        await s.emit('updater://progress', { event: 'Started', data: { contentLength: 1000 } });
        for (const [chunk, pct] of [[333, 33], [333, 67], [334, 100]]) {
          await s.emit('updater://progress', { event: 'Progress', data: { chunkLength: chunk } });
          await progress.getByText(`正在下载更新包... ${pct}%`).waitFor({ timeout: WAIT });
        }
        await s.emit('updater://progress', { event: 'Finished' });
        await progress.getByText('下载完成，正在安装...').waitFor({ timeout: WAIT });
        await pauseClock(page);
        download.release(null);
        await progress.getByText('更新完成，即将重启应用...').waitFor({ timeout: WAIT });
        await page.clock.runFor(999);
        assert.equal(s.count('plugin:process|restart'), 0);
        await page.clock.runFor(1);
        await s.waitForCall('plugin:process|restart');
        await page.clock.resume();
        if (restartFails) {
          const err = page.locator('[data-dialog-kind=error]');
          await err.getByText('更新过程中出现错误: restart refused').waitFor({ timeout: WAIT });
          await err.getByText('更新失败').waitFor();
          assert.equal(await progress.count(), 0);
        }
        await env.browser.closePage(page);
      }
    });

    test('a download without a content length keeps the waiting text until it finishes', async () => {
      const download = gate();
      const { s, page } = await openAbout(env, {
        'plugin:updater|check': () => ({ version: '0.2.0' }),
        'plugin:updater|download_and_install': () => {
          download.arrived();
          return download.promise;
        },
      });
      await page.getByRole('button', { name: '检查更新' }).click();
      await page.getByRole('button', { name: '立即更新' }).click();
      await download.arrivedPromise;
      const progress = page.locator('[data-dialog-kind=info]');
      await progress.getByText('正在下载更新包，请稍候...').waitFor();
      // every text the dialog ever shows, not just the last one
      await progress.evaluate((el) => {
        window.__shown = [];
        new MutationObserver(() => window.__shown.push(el.innerText)).observe(el, { subtree: true, childList: true, characterData: true });
      });
      await s.emit('updater://progress', { event: 'Started', data: {} });
      await s.emit('updater://progress', { event: 'Progress', data: { chunkLength: 500 } });
      await s.emit('updater://progress', { event: 'Finished' });
      await progress.getByText('下载完成，正在安装...').waitFor({ timeout: WAIT });
      const shown = await page.evaluate(() => window.__shown);
      assert.ok(shown.length > 0 && !shown.some((t) => t.includes('%')), `no percentage without a total: ${shown}`);
      download.fail('signature mismatch');
      await page.locator('[data-dialog-kind=error]').getByText('更新过程中出现错误: signature mismatch').waitFor({ timeout: WAIT });
      await env.browser.closePage(page);
    });
  });
}
