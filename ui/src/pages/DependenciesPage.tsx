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
  missingText,
  restartAllServices,
  type DependencyRow,
  type VersionResult,
} from '../lib/deps';

/** A runtime's row of the check as the system rows show it (a failed check: not installed). */
function versionOf(row: DependencyRow | undefined): VersionResult {
  const installed = row?.status === 'installed' || row?.status === 'outdated';
  return { installed, version: installed ? (row?.version ?? null) : null, meetsRequirement: row?.meetsRequirement === true };
}

const NODE_INSTALL_URL = DEPENDENCIES_PAGE_CATALOGUE.find((d) => d.name === 'nodejs')?.installUrl ?? '';

export const hasUpdate = (r: DependencyRow) => r.status === 'installed' && !!r.version && !!r.latestVersion && isNewerVersion(r.version, r.latestVersion);

function statusIcon(status: string) {
  if (status === 'installed' || status === 'bundled') return <Icon name="check-circle" color="#16a34a" />;
  if (status === 'missing') return <Icon name="exclamation-circle" color="#ca8a04" />;
  if (status === 'error') return <Icon name="close-circle" color="#dc2626" />;
  return <Icon name="reload" spin color="#71717a" />;
}

function SystemRow({ name, min, r, notInstalled }: { name: string; min: string; r: VersionResult; notInstalled: React.ReactNode }) {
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
  const [node, setNode] = useState<VersionResult | null>(null);
  const [uv, setUv] = useState<VersionResult | null>(null);
  const [rows, setRows] = useState<DependencyRow[]>([]);
  const [loading, setLoading] = useState(false);
  const [installing, setInstalling] = useState(false);
  const [current, setCurrent] = useState<string | null>(null);

  // A row whose check failed keeps what it showed before (if anything), and the failure is said.
  const load = useCallback(async (log: Log = console) => {
    setLoading(true);
    try {
      const all = await checkAllSetupDependencies(DEPENDENCIES_PAGE_CATALOGUE, log);
      const pkgs = all.filter((r) => r.type === 'npm-local');
      await Promise.all(
        pkgs
          .filter((r) => r.status === 'installed')
          .map(async (r) => {
            const latest = await checkLatestNpmVersion(r.name);
            if (latest) r.latestVersion = latest;
          }),
      );
      const system = (name: string) => all.find((r) => r.name === name);
      const keep = <T,>(row: DependencyRow | undefined, shown: T | null, fresh: T): T => (row?.status === 'error' && shown !== null ? shown : fresh);
      const nodeRow = system('nodejs');
      const uvRow = system('uv');
      setNode((shown) => keep(nodeRow, shown, versionOf(nodeRow)));
      setUv((shown) => keep(uvRow, shown, versionOf(uvRow)));
      setRows((shown) => pkgs.map((r) => keep(r, shown.find((x) => x.name === r.name) ?? null, r)));
      const failed = all.find((r) => r.status === 'error');
      if (failed) message.error(`检测依赖失败: ${failed.errorMessage}`);
    } catch (e) {
      log.error('[DependenciesPage] 加载依赖数据失败:', e);
      message.error('加载依赖数据失败');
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

  const restartAfter = async (warning: string) => {
    try {
      const missing = await restartAllServices();
      if (missing.length) message.warning(`服务已重启，但${missingText(missing)}`);
    } catch {
      message.warning(warning);
    }
  };

  const installOne = async (row: DependencyRow, update: boolean) => {
    setInstalling(true);
    setCurrent(row.displayName);
    const before = row.status;
    patch(row.name, { status: 'installing', errorMessage: undefined });
    try {
      await initLocalNpmEnv();
      const r = await installLocalNpmPackage(row.name);
      if (r.success) {
        patch(row.name, { status: 'installed', version: r.version ?? null, binPath: r.binPath ?? null, latestVersion: update ? undefined : row.latestVersion });
        message.success(`${row.displayName} ${update ? '更新成功' : '安装成功'}`);
        await restartAfter(update ? '更新成功，但服务重启失败' : '依赖安装成功，但服务重启失败');
      } else {
        patch(row.name, { status: update ? before : 'error', errorMessage: r.error ?? '' });
        message.error(`${row.displayName} ${update ? '更新失败' : '安装失败'}`);
      }
    } catch (e) {
      patch(row.name, { status: update ? before : 'error', errorMessage: errorText(e) });
      if (!update) message.error(`安装失败: ${errorText(e)}`);
    } finally {
      setInstalling(false);
      setCurrent(null);
    }
  };

  const installAll = async () => {
    const todo = rows.filter((r) => r.status === 'missing' || r.status === 'error');
    if (!todo.length) {
      message.info('没有需要安装的依赖');
      return;
    }
    setInstalling(true);
    let row: DependencyRow | null = null;
    try {
      await initLocalNpmEnv();
      const failed: string[] = [];
      for (row of todo) {
        setCurrent(row.displayName);
        patch(row.name, { status: 'installing', errorMessage: undefined });
        const found = await checkLocalNpmPackage(row.name);
        if (found.installed) {
          patch(row.name, { status: 'installed', version: found.version ?? null, binPath: found.binPath ?? null });
          continue;
        }
        const r = await installLocalNpmPackage(row.name);
        if (r.success) {
          patch(row.name, { status: 'installed', version: r.version ?? null, binPath: r.binPath ?? null });
        } else {
          failed.push(row.displayName);
          patch(row.name, { status: 'error', errorMessage: r.error ?? '' });
          message.error(`${row.displayName} 安装失败`);
        }
      }
      row = null;
      // a run with failures must not read as a success
      if (failed.length) message.warning(`依赖安装完成，${failed.length} 项失败: ${failed.join('、')}`);
      else message.success('依赖安装完成');
      await restartAfter('依赖安装成功，但服务重启失败');
    } catch (e) {
      if (row) patch(row.name, { status: 'error', errorMessage: errorText(e) });
      message.error(`安装失败: ${errorText(e)}`);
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

  const nodeR = node ?? { installed: false, version: null, meetsRequirement: false };
  const uvR = uv ?? { installed: false, version: null, meetsRequirement: false };
  const systemReady = nodeR.meetsRequirement && uvR.meetsRequirement;
  const readyCount = rows.filter((r) => r.status === 'installed' || r.status === 'bundled').length;

  return (
    <div className="dependencies-page">
      <div className="section">
        <div className="page-header" style={{ marginBottom: 8 }}>
          <div style={{ display: 'flex', gap: 8, alignItems: 'center' }}>
            <span className="page-title">系统环境</span>
            <span className="system-tag">
              <Tag color={systemReady ? 'green' : 'amber'}>{systemReady ? '就绪' : '需配置'}</Tag>
            </span>
          </div>
        </div>
        <div style={{ border: '1px solid #e4e4e7', borderRadius: 8, background: '#fff' }}>
          <SystemRow
            name="Node.js"
            min="22.0.0"
            r={nodeR}
            notInstalled={
              <Link href={NODE_INSTALL_URL} onClick={() => openInBrowser(NODE_INSTALL_URL)}>
                安装
              </Link>
            }
          />
          <SystemRow name="uv" min="0.5.0" r={uvR} notInstalled={<span style={{ color: '#71717a' }}>未安装</span>} />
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
            <Button size="small" icon="reload" loading={loading} onClick={() => load()}>
              刷新
            </Button>
            {rows.some((r) => r.status === 'missing') && (
              <Button size="small" type="primary" icon="cloud-download" loading={installing} disabled={!systemReady} onClick={installAll}>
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
                  ((r.status === 'missing' || r.status === 'error') && systemReady ? (
                    <Button size="small" type="primary" onClick={() => installOne(r, false)}>
                      安装
                    </Button>
                  ) : update ? (
                    <Button size="small" type="primary" onClick={() => installOne(r, true)}>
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
        {!systemReady && (
          <div style={{ marginTop: 8 }}>
            <Alert type="warning" message="请先满足系统环境要求，再安装依赖包" />
          </div>
        )}
      </div>
    </div>
  );
}
