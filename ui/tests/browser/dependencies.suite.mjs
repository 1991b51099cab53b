// The dependencies page: system rows, package rows with newest versions, install, install-all, update.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { Scenario, WAIT, openTab, pkg } from './harness.mjs';

const row = (page, name) => page.locator(`.package-row[data-name=${name}]`);
const OLD_NODE = { dependency_node_detect: () => ({ installed: true, version: '20.11.1', meetsRequirement: false }) };

async function openDeps(env, handlers) {
  const s = new Scenario({ store: { 'setup.completed': true }, handlers });
  const page = await openTab(env.browser, s, 'dependencies');
  await page.locator('.package-row').first().waitFor({ timeout: WAIT });
  return { s, page };
}

export default function (env) {
  describe('dependencies page', () => {
    const cases = [
      {
        name: 'all ready: bundled without a version query, an update mark, labels',
        handlers: {
          dependency_local_check: ({ packageName }) =>
            packageName === 'mirel-file-server' ? pkg.bundled('2.0.0') : pkg.installed('1.2.3'),
          dependency_local_check_latest: ({ packageName }) => (packageName === 'roverizuv' ? '1.2.10' : '1.2.3'),
        },
        tag: '就绪',
        count: '4/4 已安装',
        rows: { 'mirel-file-server': '应用集成', 'mcp-stdio-proxy': '已安装', roverizuv: '更新' },
        latest: { roverizuv: '→ 1.2.10' },
        noLatestQuery: 'mirel-file-server',
      },
      {
        name: 'Node.js too old: "需配置", the warning, no install buttons, install-all disabled, update still offered',
        handlers: {
          ...OLD_NODE,
          dependency_local_check: ({ packageName }) => (packageName === 'roverizuv' ? pkg.installed() : pkg.absent),
          dependency_local_check_latest: () => '1.1.0',
        },
        tag: '需配置',
        count: '1/4 已安装',
        system: { 'Node.js': '需 >= 22.0.0' },
        texts: ['请先满足系统环境要求，再安装依赖包'],
        rows: { roverizuv: '更新', 'mcp-stdio-proxy': '' },
        installAllDisabled: true,
      },
      {
        name: 'Node.js not installed: its link; uv whose check failed: neither there nor missing',
        handlers: {
          dependency_node_detect: () => ({ installed: false, version: null, meetsRequirement: false }),
          dependency_uv_detect: () => {
            throw 'detect failed';
          },
        },
        tag: '需配置',
        system: { 'Node.js': '安装', uv: '检测失败' },
        toast: '检测依赖失败: detect failed',
      },
      {
        name: 'the Node.js check failing on the first load: said, nothing claimed, nothing held back',
        handlers: {
          dependency_node_detect: () => {
            throw 'node 无法运行: EACCES';
          },
          dependency_local_check: ({ packageName }) => (packageName === 'mcp-stdio-proxy' ? pkg.absent : pkg.installed()),
        },
        tag: '检测失败',
        system: { 'Node.js': '检测失败', uv: '已就绪' },
        toast: '检测依赖失败: node 无法运行: EACCES',
        rows: { 'mcp-stdio-proxy': '安装' },
        absent: ['请先满足系统环境要求，再安装依赖包'],
        installAllEnabled: true,
      },
    ];
    for (const c of cases) {
      test(c.name, async () => {
        const { s, page } = await openDeps(env, c.handlers);
        await page.locator('.system-tag .mk-tag', { hasText: c.tag }).waitFor({ timeout: WAIT });
        if (c.count) await page.locator('.packages-count', { hasText: c.count }).waitFor({ timeout: WAIT });
        for (const [name, text] of Object.entries(c.system ?? {})) {
          assert.equal((await page.locator(`.system-row[data-name="${name}"] .system-state`).innerText()).trim(), text);
        }
        for (const t of c.texts ?? []) await page.getByText(t).waitFor();
        for (const [name, text] of Object.entries(c.rows ?? {})) {
          const right = row(page, name).locator('> button, > span');
          if (text) await right.filter({ hasText: text }).waitFor({ timeout: WAIT });
          else assert.equal(await right.count(), 0, name);
        }
        for (const [name, text] of Object.entries(c.latest ?? {})) assert.equal((await row(page, name).locator('.package-latest').innerText()).trim(), text);
        if (c.noLatestQuery) assert.ok(!s.calls.some((x) => x.cmd === 'dependency_local_check_latest' && x.args.packageName === c.noLatestQuery));
        if (c.installAllDisabled) assert.ok(await page.getByRole('button', { name: '全部安装' }).isDisabled());
        if (c.installAllEnabled) assert.ok(await page.getByRole('button', { name: '全部安装' }).isEnabled());
        if (c.toast) await page.locator('.mk-toast-error', { hasText: c.toast }).waitFor({ timeout: WAIT });
        for (const t of c.absent ?? []) assert.equal(await page.getByText(t).count(), 0, t);
        await env.browser.closePage(page);
      });
    }

    test('install-all: a re-check that finds the package skips it, each failure is reported, then one restart', async () => {
      const installed = new Set(['roverizuv']);
      let recheckFinds = false;
      const { s, page } = await openDeps(env, {
        dependency_local_check: ({ packageName }) =>
          installed.has(packageName) || (recheckFinds && packageName === 'mirel-file-server') ? pkg.installed() : pkg.absent,
        dependency_local_install: ({ packageName }) => (packageName === 'claude-code-acp-ts' ? pkg.installFailed('npm ERR! 404 Not Found') : pkg.installOk('3.1.0')),
      });
      await page.locator('.packages-count', { hasText: '1/4 已安装' }).waitFor({ timeout: WAIT });
      recheckFinds = true;
      await page.getByRole('button', { name: '全部安装' }).click();
      await page.locator('.mk-toast-error', { hasText: 'ACP 协议 安装失败' }).waitFor({ timeout: WAIT });
      await page.locator('.mk-toast-warning', { hasText: '依赖安装完成，1 项失败: ACP 协议' }).waitFor({ timeout: WAIT });
      await s.waitForCall('services_restart_all');
      // the restart's own check still misses what this backend never reports installed, and says so
      await page.locator('.mk-toast-warning', { hasText: '服务已重启，但缺少必需依赖: MCP 服务、Agent 引擎、ACP 协议' }).waitFor({ timeout: WAIT });
      assert.deepEqual(
        s.calls.filter((c) => c.cmd === 'dependency_local_install').map((c) => c.args.packageName),
        ['mcp-stdio-proxy', 'claude-code-acp-ts'],
      );
      assert.equal(s.count('dependency_local_env_init'), 1);
      assert.equal(await page.locator('.mk-toast-success', { hasText: '依赖安装完成' }).count(), 0, 'no blanket success');
      assert.equal(await row(page, 'claude-code-acp-ts').getAttribute('data-status'), 'error');
      assert.equal((await row(page, 'claude-code-acp-ts').locator('.package-error').innerText()).trim(), 'npm ERR! 404 Not Found');
      assert.equal((await row(page, 'mcp-stdio-proxy').locator('.package-version').innerText()).trim(), '3.1.0');
      // an error row alone does not bring the install-all button back; it has its own "安装"
      assert.equal(await page.getByRole('button', { name: '全部安装' }).count(), 0);
      await row(page, 'claude-code-acp-ts').getByRole('button', { name: '安装' }).waitFor();
      await env.browser.closePage(page);
    });

    test('install one: environment failure marks the row; update removes its mark; a failed restart is a warning', async () => {
      let initFails = true;
      const { s, page } = await openDeps(env, {
        dependency_local_check: ({ packageName }) => (packageName === 'mcp-stdio-proxy' ? pkg.absent : pkg.installed()),
        dependency_local_check_latest: () => '1.1.0',
        dependency_local_env_init: () => {
          if (initFails) throw 'npm 目录不可写';
          return true;
        },
        dependency_local_install: () => pkg.installOk(),
        services_restart_all: () => {
          throw 'restart failed';
        },
      });
      await row(page, 'mcp-stdio-proxy').getByRole('button', { name: '安装' }).click();
      await page.locator('.mk-toast-error', { hasText: '安装失败: npm 目录不可写' }).waitFor({ timeout: WAIT });
      assert.equal(await row(page, 'mcp-stdio-proxy').getAttribute('data-status'), 'error');
      initFails = false;
      // the backend answers with the same version: the mark goes all the same until the next load
      await row(page, 'roverizuv').getByRole('button', { name: '更新' }).click();
      await page.locator('.mk-toast-success', { hasText: 'Agent 引擎 更新成功' }).waitFor({ timeout: WAIT });
      await page.locator('.mk-toast-warning', { hasText: '更新成功，但服务重启失败' }).waitFor({ timeout: WAIT });
      await row(page, 'roverizuv').locator('.package-latest').waitFor({ state: 'detached' });
      await row(page, 'roverizuv').getByText('已安装').waitFor();
      assert.equal(s.calls.find((c) => c.cmd === 'dependency_local_install').args.packageName, 'roverizuv');
      await env.browser.closePage(page);
    });
  });
}
