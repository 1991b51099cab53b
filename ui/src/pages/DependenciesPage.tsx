// The dependencies page: the two system runtimes, and the packages installed into the app's own npm
// directory, with install, install-all and update (each followed by a restart of every service).
import { useCallback, useEffect, useState } from 'react';
import { errorText } from '../ipc';
import { Alert, Button, Icon, Link, Spinner, Tag, message } from '../kit';
import { openInBrowser } from '../lib/browser';
import { background, type Log } from '../lib/log';
import {
  DEPENDENCIES_PAGE_CATALOGUE,
  checkAllSetupDependencies,
  checkLatestNpmVersion,
  checkLocalNpmPackage,
  initLocalNpmEnv,
  installLocalNpmPackage,
  isNewerVersion,
  preCheckText,
  restartAllServices,
  uncheckedText,
  type DependencyRow,
  type VersionResult,
} from '../lib/deps';

/** A runtime as its row shows it: what its check answered, or that the check failed (and why). */
type Runtime = { known: VersionResult } | { failed: string };

function runtimeOf(row: DependencyRow | undefined): Runtime {
  if (row?.status === 'error') return { failed: row.errorMessage || '检测失败' };
  const installed = row?.status === 'installed' || row?.status === 'outdated';
  return { known: { installed, version: installed ? (row?.version ?? null) : null, meetsRequirement: row?.meetsRequirement === true } };
}
const meets = (r: Runtime | null) => r !== null && 'known' in r && r.known.meetsRequirement;
const fallsShort = (r: Runtime | null) => r !== null && 'known' in r && !r.known.meetsRequirement;

const NODE_INSTALL_URL = DEPENDENCIES_PAGE_CATALOGUE.find((d) => d.name === 'nodejs')?.installUrl ?? '';

export const hasUpdate = (r: DependencyRow) => r.status === 'installed' && !!r.version && !!r.latestVersion && isNewerVersion(r.version, r.latestVersion);

function statusIcon(status: string) {
  if (status === 'installed' || status === 'bundled') return <Icon name="check-circle" color="#16a34a" />;
  if (status === 'missing') return <Icon name="exclamation-circle" color="#ca8a04" />;
  if (status === 'error') return <Icon name="close-circle" color="#dc2626" />;
  return <Icon name="reload" spin color="#71717a" />;
}

function SystemRow({ name, min, runtime, notInstalled }: { name: string; min: string; runtime: Runtime; notInstalled: React.ReactNode }) {
  // a check that failed claims nothing: neither ready nor missing
  if ('failed' in runtime) {
    return (
      <div className="system-row" data-name={name} style={{ display: 'flex', alignItems: 'center', gap: 8, padding: '8px 12px', borderBottom: '1px solid #f4f4f5' }}>
        <Icon name="close-circle" color="#dc2626" />
        <strong style={{ fontSize: 13 }}>{name}</strong>
        <span style={{ marginLeft: 'auto', fontSize: 12, color: '#dc2626' }} className="system-state" title={runtime.failed}>
          检测失败
        </span>
      </div>
    );
  }
  const r = runtime.known;
  const ok = r.installed && r.meetsRequirement;
  return (
    <div className="system-row" data-name={name} style={{ display: 'flex', alignItems: 'center', gap: 8, padding: '8px 12px', borderBottom: '1px solid #f4f4f5' }}>
      <Icon name={r.meetsRequirement ? 'check-circle' : 'exclamation-circle'} color={r.meetsRequirement ? '#16a34a' : '#ca8a04'} />
      <strong style={{ fontSize: 13 }}>{name}</strong>
      {r.installed && <span style={{ color: '#71717a', fontSize: 12 }}>v{r.version}</span>}
      <span style={{ marginLeft: 'auto', fontSize: 12 }} className="system-state">
        {ok ? <span style={{ color: '#16a34a' }}>已就绪</span> : r.installed ? <span style={{ color: '#ca8a04' }}>需 &gt;= {min}</span> : notInstalled}
      </span>
    </div>
  );
}

export function DependenciesPage() {
  const [node, setNode] = useState<Runtime | null>(null);
  const [uv, setUv] = useState<Runtime | null>(null);
  const [rows, setRows] = useState<DependencyRow[]>([]);
  // the first load starts with the page
  const [loading, setLoading] = useState(true);
  const [installing, setInstalling] = useState(false);
  const [current, setCurrent] = useState<string | null>(null);

  // A row whose check failed keeps what it showed before (if anything), and the failure is said.
  const load = useCallback(async (log: Log) => {
    setLoading(true);
    try {
      const all = await checkAllSetupDependencies(DEPENDENCIES_PAGE_CATALOGUE, log);
      const pkgs = all.filter((r) => r.type === 'npm-local');
      await Promise.all(
        pkgs
          .filter((r) => r.status === 'installed')
          .map(async (r) => {
            const latest = await checkLatestNpmVersion(r.name, log);
            if (latest) r.latestVersion = latest;
          }),
      );
      const system = (name: string) => all.find((r) => r.name === name);
      const keep = <T,>(row: DependencyRow | undefined, shown: T | null, fresh: T): T => (row?.status === 'error' && shown !== null ? shown : fresh);
      const keepRuntime = (row: DependencyRow | undefined) => (shown: Runtime | null) => (shown !== null && 'known' in shown ? keep(row, shown, runtimeOf(row)) : runtimeOf(row));
      setNode(keepRuntime(system('nodejs')));
      setUv(keepRuntime(system('uv')));
      setRows((shown) => pkgs.map((r) => keep(r, shown.find((x) => x.name === r.name) ?? null, r)));
      const failed = all.filter((r) => r.status === 'error');
      if (failed.length) message.error({ content: uncheckedText(failed.map((r) => r.errorMessage || '检测失败')), by: log });
    } catch (e) {
      log.error('[DependenciesPage] 加载依赖数据失败:', e);
      message.error({ content: '加载依赖数据失败', by: log });
    } finally {
      setLoading(false);
    }
  }, []);

  // the first load is the page's own
  useEffect(() => {
    void load(background);
  }, [load]);

  const patch = (name: string, p: Partial<DependencyRow>) =>
    setRows((list) =>
      list.map((r) => {
        if (r.name !== name) return r;
        const next = { ...r, ...p };
        for (const k of Object.keys(p) as (keyof DependencyRow)[]) if (p[k] === undefined) delete next[k];
        return next;
      }),
    );

  const restartAfter = async (warning: string, log: Log) => {
    try {
      const found = preCheckText(await restartAllServices(log));
      if (found) message.warning({ content: `服务已重启，但${found}`, by: log });
    } catch {
      message.warning({ content: warning, by: log });
    }
  };

  const installOne = async (row: DependencyRow, update: boolean, log: Log) => {
    setInstalling(true);
    setCurrent(row.displayName);
    const before = row.status;
    patch(row.name, { status: 'installing', errorMessage: undefined });
    try {
      await initLocalNpmEnv(log);
      const r = await installLocalNpmPackage(row.name, log);
      if (r.success) {
        patch(row.name, { status: 'installed', version: r.version ?? null, binPath: r.binPath ?? null, latestVersion: update ? undefined : row.latestVersion });
        message.success({ content: `${row.displayName} ${update ? '更新成功' : '安装成功'}`, by: log });
        await restartAfter(update ? '更新成功，但服务重启失败' : '依赖安装成功，但服务重启失败', log);
      } else {
        patch(row.name, { status: update ? before : 'error', errorMessage: r.error ?? '' });
        message.error({ content: `${row.displayName} ${update ? '更新失败' : '安装失败'}`, by: log });
      }
    } catch (e) {
      patch(row.name, { status: update ? before : 'error', errorMessage: errorText(e) });
      if (!update) message.error({ content: `安装失败: ${errorText(e)}`, by: log });
    } finally {
      setInstalling(false);
      setCurrent(null);
    }
  };

  const installAll = async (log: Log) => {
    const todo = rows.filter((r) => r.status === 'missing' || r.status === 'error');
    if (!todo.length) {
      message.info({ content: '没有需要安装的依赖', by: log });
      return;
    }
    setInstalling(true);
    let row: DependencyRow | null = null;
    try {
      await initLocalNpmEnv(log);
      const failed: string[] = [];
      for (row of todo) {
        setCurrent(row.displayName);
        patch(row.name, { status: 'installing', errorMessage: undefined });
        const found = await checkLocalNpmPackage(row.name, log);
        if (found.installed) {
          patch(row.name, { status: 'installed', version: found.version ?? null, binPath: found.binPath ?? null });
          continue;
        }
        const r = await installLocalNpmPackage(row.name, log);
        if (r.success) {
          patch(row.name, { status: 'installed', version: r.version ?? null, binPath: r.binPath ?? null });
        } else {
          failed.push(row.displayName);
          patch(row.name, { status: 'error', errorMessage: r.error ?? '' });
          message.error({ content: `${row.displayName} 安装失败`, by: log });
        }
      }
      row = null;
      // a run with failures must not read as a success
      if (failed.length) message.warning({ content: `依赖安装完成，${failed.length} 项失败: ${failed.join('、')}`, by: log });
      else message.success({ content: '依赖安装完成', by: log });
      await restartAfter('依赖安装成功，但服务重启失败', log);
    } catch (e) {
      if (row) patch(row.name, { status: 'error', errorMessage: errorText(e) });
      message.error({ content: `安装失败: ${errorText(e)}`, by: log });
    } finally {
      setInstalling(false);
      setCurrent(null);
    }
  };

  if (loading && !node) {
    return (
      <div style={{ textAlign: 'center', paddingTop: 48 }}>
        <Spinner size="small" label="正在检测依赖..." />
      </div>
    );
  }

  // nothing came of the load: nothing is claimed
  const none: Runtime = { failed: '加载依赖数据失败' };
  const systemReady = meets(node) && meets(uv);
  // only a runtime known to fall short holds the installs back: one that could not be checked does not
  const systemBlocked = fallsShort(node) || fallsShort(uv);
  const readyCount = rows.filter((r) => r.status === 'installed' || r.status === 'bundled').length;

  return (
    <div className="dependencies-page">
      <div className="section">
        <div className="page-header" style={{ marginBottom: 8 }}>
          <div style={{ display: 'flex', gap: 8, alignItems: 'center' }}>
            <span className="page-title">系统环境</span>
            <span className="system-tag">
              <Tag color={systemReady ? 'green' : systemBlocked ? 'amber' : 'grey'}>{systemReady ? '就绪' : systemBlocked ? '需配置' : '检测失败'}</Tag>
            </span>
          </div>
        </div>
        <div style={{ border: '1px solid #e4e4e7', borderRadius: 8, background: '#fff' }}>
          <SystemRow
            name="Node.js"
            min="22.0.0"
            runtime={node ?? none}
            notInstalled={
              <Link href={NODE_INSTALL_URL} onClick={(log) => openInBrowser(NODE_INSTALL_URL, log)}>
                安装
              </Link>
            }
          />
          <SystemRow name="uv" min="0.5.0" runtime={uv ?? none} notInstalled={<span style={{ color: '#71717a' }}>未安装</span>} />
        </div>
      </div>

      <div className="section">
        <div className="page-header" style={{ marginBottom: 8 }}>
          <div style={{ display: 'flex', gap: 8, alignItems: 'center' }}>
            <span className="page-title">依赖包</span>
            <span className="packages-count" style={{ color: '#71717a', fontSize: 12 }}>
              {readyCount}/{rows.length} 已安装
            </span>
          </div>
          <div style={{ display: 'flex', gap: 8 }}>
            <Button size="small" icon="reload" loading={loading} onClick={load}>
              刷新
            </Button>
            {rows.some((r) => r.status === 'missing') && (
              <Button size="small" type="primary" icon="cloud-download" loading={installing} disabled={systemBlocked} onClick={installAll}>
                全部安装
              </Button>
            )}
          </div>
        </div>
        <div style={{ border: '1px solid #e4e4e7', borderRadius: 8, background: '#fff' }}>
          {rows.map((r) => {
            const update = hasUpdate(r);
            return (
              <div key={r.name} className="package-row" data-name={r.name} data-status={r.status} style={{ display: 'flex', alignItems: 'center', gap: 8, padding: '8px 12px', borderBottom: '1px solid #f4f4f5' }}>
                <div style={{ flex: 1, minWidth: 0 }}>
                  <div style={{ display: 'flex', alignItems: 'center', gap: 6 }}>
                    {statusIcon(r.status)}
                    <strong style={{ fontSize: 13 }}>{r.displayName}</strong>
                    {r.required && <Tag color="blue">必需</Tag>}
                    {r.version && <span className="package-version" style={{ color: '#71717a', fontSize: 12 }}>{r.version}</span>}
                    {update && <span className="package-latest" style={{ color: '#ca8a04', fontSize: 12 }}>→ {r.latestVersion}</span>}
                  </div>
                  <div style={{ fontSize: 11, color: '#71717a', marginTop: 2 }}>
                    {r.description}
                    {r.errorMessage && (
                      <div className="package-error" style={{ color: '#dc2626' }}>
                        {r.errorMessage}
                      </div>
                    )}
                    {r.status === 'installing' && current === r.displayName && (
                      <div>
                        <Icon name="reload" spin size={12} /> 安装中...
                      </div>
                    )}
                  </div>
                </div>
                {!installing &&
                  ((r.status === 'missing' || r.status === 'error') && !systemBlocked ? (
                    <Button size="small" type="primary" onClick={(log) => installOne(r, false, log)}>
                      安装
                    </Button>
                  ) : update ? (
                    <Button size="small" type="primary" onClick={(log) => installOne(r, true, log)}>
                      更新
                    </Button>
                  ) : r.status === 'bundled' ? (
                    <span style={{ color: '#16a34a', fontSize: 12 }}>应用集成</span>
                  ) : r.status === 'installed' ? (
                    <span style={{ color: '#16a34a', fontSize: 12 }}>已安装</span>
                  ) : null)}
              </div>
            );
          })}
        </div>
        {systemBlocked && (
          <div style={{ marginTop: 8 }}>
            <Alert type="warning" message="请先满足系统环境要求，再安装依赖包" />
          </div>
        )}
      </div>
    </div>
  );
}
