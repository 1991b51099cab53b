// The logs page: the operation log (what the user was told), its filters, counts, exports and
// clearing; the backend's log lines with search and line count.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { describe, test } from 'node:test';
import { Scenario, WAIT, openTab, serviceList } from './harness.mjs';

const QUOTED = '端口 "60001" 已被占用';

/** A small CSV reader: quoted fields with doubled quotes, as the export writes them. */
function parseCsv(text) {
  return text.split('\n').map((line) => {
    const out = [];
    for (let i = 0; i < line.length; ) {
      if (line[i] === '"') {
        let v = '';
        for (i++; i < line.length; i++) {
          if (line[i] === '"' && line[i + 1] === '"') (v += '"'), i++;
          else if (line[i] === '"') break;
          else v += line[i];
        }
        out.push(v);
        i += 2;
      } else {
        const j = line.indexOf(',', i);
        out.push(line.slice(i, j < 0 ? undefined : j));
        i = j < 0 ? line.length : j + 1;
      }
    }
    return out;
  });
}

async function download(page, format) {
  await page.getByRole('button', { name: '导出' }).click();
  const [dl] = await Promise.all([page.waitForEvent('download', { timeout: WAIT }), page.getByRole('menuitem', { name: format }).click()]);
  return { name: dl.suggestedFilename(), text: readFileSync(await dl.path(), 'utf8') };
}

// The operation log's loads fail while the page's __failLogs holds a text: their sort throws it
// (nothing else on these screens sorts).
const LOADS_CAN_FAIL = `{
  const sort = Array.prototype.sort;
  Array.prototype.sort = function (...args) {
    if (window.__failLogs) throw new Error(window.__failLogs);
    return sort.apply(this, args);
  };
}`;
const failLoads = (page, text) => page.evaluate((t) => void (window.__failLogs = t), text);
const loadFailure = (page) => page.locator('.logs-failure .mk-alert-error', { hasText: '加载日志失败: storage gone' });

const shownRows = (page) =>
  page.locator('.log-entry').evaluateAll((rs) => rs.map((r) => [r.dataset.level, r.querySelector('.log-message').textContent]));
const countOf = (page, level) => page.locator(`.logs-count[data-level=${level}]`).innerText().then((t) => Number(t.trim().split(' ').pop()));

export default function (env) {
  describe('logs page', () => {
    test('operation log: starts empty, records what the user was told, filters, exports that parse back, clear; a failed load is said', async () => {
      const s = new Scenario({
        store: { 'setup.completed': true },
        handlers: {
          services_restart_all: (_a, sc) => {
            if (sc.count('services_restart_all') === 1) throw QUOTED;
            return null;
          },
          services_status_all: () => serviceList(['Stopped']),
        },
      });
      const page = await openTab(env.browser, s, 'logs', { initScript: LOADS_CAN_FAIL });
      await page.locator('.logs-empty', { hasText: '暂无日志' }).waitFor({ timeout: WAIT });
      assert.equal(await countOf(page, 'all'), 0);

      // the client page's failure and success toasts become entries
      await page.locator('.app-menu-item', { hasText: '客户端' }).click();
      await s.waitForCall('dependency_local_check', 4);
      await page.waitForFunction(() => [...document.querySelectorAll('button')].some((b) => b.textContent === '启动全部' && !b.disabled));
      await page.getByRole('button', { name: '启动全部' }).click();
      await page.locator('.mk-toast-error', { hasText: QUOTED }).waitFor({ timeout: WAIT });
      await page.getByRole('button', { name: '启动全部' }).click();
      await page.locator('.mk-toast-success', { hasText: '服务启动成功' }).waitFor({ timeout: WAIT });
      await s.emit('navigate-to-tab', 'logs');
      await page.locator('.log-entry').first().waitFor({ timeout: WAIT });
      const rows = await shownRows(page);
      assert.deepEqual(rows, [
        ['success', '服务启动成功'],
        ['error', '启动失败: ' + QUOTED],
      ]);
      assert.deepEqual(await Promise.all(['all', 'success', 'warning', 'error'].map((l) => countOf(page, l))), [2, 1, 0, 1]);

      // count bar and level filter, keyword on Enter
      await page.locator('.logs-count[data-level=error]').click();
      await page.waitForFunction(() => document.querySelectorAll('.log-entry').length === 1);
      await page.locator('.logs-count[data-level=error]').click();
      await page.waitForFunction(() => document.querySelectorAll('.log-entry').length === 2);
      await page.locator('select[name=level]').selectOption('success');
      await page.waitForFunction(() => document.querySelectorAll('.log-entry').length === 1);
      await page.locator('.logs-count[data-level=all]').click();
      // each step waits for its own reload: one still under way would fail below as well
      await page.waitForFunction(() => document.querySelectorAll('.log-entry').length === 2);
      await page.locator('input[name=keyword]').fill('60001');
      await page.locator('input[name=keyword]').press('Enter');
      await page.waitForFunction(() => document.querySelectorAll('.log-entry').length === 1);
      await page.locator('input[name=keyword]').fill('');
      await page.locator('input[name=keyword]').press('Enter');
      await page.waitForFunction(() => document.querySelectorAll('.log-entry').length === 2);

      // a filter change whose reload fails: said as the change's own, and the list stays as it was
      await failLoads(page, 'storage gone');
      await page.locator('select[name=level]').selectOption('error');
      await loadFailure(page).waitFor({ timeout: WAIT });
      assert.match(await loadFailure(page).getAttribute('data-action'), /^\d+$/);
      assert.deepEqual(await shownRows(page), rows);
      await failLoads(page, null);
      await page.locator('select[name=level]').selectOption('all');
      await loadFailure(page).waitFor({ state: 'detached', timeout: WAIT });
      assert.deepEqual(await shownRows(page), rows);

      // exports: every entry, newest first as shown, with the quote doubled in CSV
      const today = new Date().toISOString().slice(0, 10);
      const csv = await download(page, 'CSV');
      assert.equal(csv.name, `logs-${today}.csv`);
      const table = parseCsv(csv.text);
      assert.deepEqual(table[0], ['时间', '级别', '来源', '消息']);
      assert.deepEqual(table.slice(1).map((r) => [r[1], r[3]]), rows);
      assert.ok(csv.text.includes('""60001""'));
      const json = await download(page, 'JSON');
      assert.equal(json.name, `logs-${today}.json`);
      const entries = JSON.parse(json.text);
      assert.deepEqual(entries.map((e) => [e.level, e.message]), rows);
      assert.deepEqual(entries.map((e) => e.timestamp), table.slice(1).map((r) => r[0]));
      const txt = await download(page, '纯文本');
      assert.match(txt.text.split('\n')[1], /^\[\d{4}-.+Z\] \[ERROR\] \[ui\] 启动失败: 端口 "60001" 已被占用$/);

      // clear, confirmed: empty, and still empty on the next visit
      await page.getByRole('button', { name: '清空' }).click();
      const dialog = page.locator('.mk-dialog', { hasText: '清空日志' });
      await dialog.getByText('确定清空所有日志？此操作不可撤销。').waitFor();
      await dialog.getByRole('button', { name: '清空' }).click();
      await page.locator('.logs-empty', { hasText: '暂无日志' }).waitFor({ timeout: WAIT });
      assert.deepEqual(await Promise.all(['all', 'success', 'warning', 'error'].map((l) => countOf(page, l))), [0, 0, 0, 0]);
      await page.locator('.app-menu-item', { hasText: '关于' }).click();
      await page.locator('.app-content[data-active-tab=about]').waitFor();
      await s.emit('navigate-to-tab', 'logs');
      await page.locator('.logs-empty', { hasText: '暂无日志' }).waitFor({ timeout: WAIT });

      // the page's own load failing: said on the screen; no count and no empty list is claimed
      await page.locator('.app-menu-item', { hasText: '关于' }).click();
      await page.locator('.app-content[data-active-tab=about]').waitFor();
      await failLoads(page, 'storage gone');
      await s.emit('navigate-to-tab', 'logs');
      await loadFailure(page).waitFor({ timeout: WAIT });
      assert.equal(await loadFailure(page).getAttribute('data-action'), null);
      assert.equal(await page.locator('.logs-empty').count(), 0);
      assert.deepEqual((await page.locator('.logs-count').allInnerTexts()).map((t) => t.trim()), ['全部', '成功', '警告', '错误']);
      await failLoads(page, null);
      await page.locator('.logs-toolbar').getByRole('button', { name: '刷新' }).click();
      await page.locator('.logs-empty', { hasText: '暂无日志' }).waitFor({ timeout: WAIT });
      await loadFailure(page).waitFor({ state: 'detached', timeout: WAIT });
      await env.browser.closePage(page);
    });

    test('backend lines: parsed time and level, search ignoring case, line count bounds, the backend error text', async () => {
      let fail = null;
      const s = new Scenario({
        store: { 'setup.completed': true },
        handlers: {
          read_logs: () => {
            if (fail) throw fail;
            return ['[2026-02-04T14:30:25.123Z] ERROR [app] port taken', '[2026-02-04T14:30:26Z]  info service up', 'plain line without time'];
          },
        },
      });
      const page = await openTab(env.browser, s, 'logs');
      await page.getByRole('tab', { name: '后端日志' }).click();
      await page.locator('.backend-line').nth(2).waitFor({ timeout: WAIT });
      assert.equal((await s.waitForCall('read_logs')).args.count, 200);
      const lines = await page.locator('.backend-line').allInnerTexts();
      assert.equal(lines[0], '[2026-02-04T14:30:25.123Z] ERROR [2026-02-04T14:30:25.123Z] ERROR [app] port taken');
      assert.equal(lines[1], '[2026-02-04T14:30:26Z] INFO [2026-02-04T14:30:26Z]  info service up');
      assert.equal(lines[2], 'plain line without time');
      await page.locator('input[name=backend-search]').fill('error');
      await page.locator('.backend-count', { hasText: '1 条' }).waitFor();
      await page.locator('input[name=backend-search]').fill('nothing like this');
      await page.locator('.backend-empty', { hasText: '没有匹配的日志' }).waitFor();
      await page.locator('input[name=backend-search]').fill('');

      const field = page.locator('input[name=line-count]');
      for (const [typed, count] of [
        ['', 100],
        ['500', 500],
        ['5000', 1000],
        ['7', 50],
      ]) {
        const n = s.count('read_logs');
        await field.fill(typed);
        assert.equal((await s.waitForCall('read_logs', n + 1)).args.count, count, typed);
      }
      fail = 'log directory not found: /nowhere';
      await page.getByRole('button', { name: '刷新' }).click();
      await page.locator('.backend-error', { hasText: 'log directory not found: /nowhere' }).waitFor({ timeout: WAIT });
      assert.equal(await page.locator('.backend-line').count(), 3, 'the previous lines stay');
      await env.browser.closePage(page);
    });
  });
}
