// The wizard's dependency phase: check, auto-install Node.js and uv once each, install the missing
// packages in catalogue order, and hand over once every dependency is ready.
import { useEffect, useRef, useState } from 'react';
import { errorMessage } from '../ipc';
import { Alert, Button, Divider, Icon, Progress, Spinner, message } from '../kit';
import {
  SETUP_DEPENDENCIES,
  autoInstallNode,
  autoInstallUv,
  checkAllSetupDependencies,
  checkLocalNpmPackage,
  checkShellInstallerPackage,
  initLocalNpmEnv,
  installLocalNpmPackage,
  installShellInstallerPackage,
  isReady,
  type DependencyRow,
} from '../lib/deps';
import { openInBrowser } from '../lib/browser';
import { background, type Log } from '../lib/log';
import { getDepsShowAll, setDepsShowAll } from '../lib/store';

export const DEPS_COMPLETE_DELAY_MS = 1500;

export type DepsPhase =
  | 'checking'
  | 'node-installing'
  | 'uv-installing'
  | 'ready'
  | 'installing'
  | 'completed'
  | 'node-install-failed'
  | 'uv-install-failed'
  | 'error'
  | 'system-deps-missing';

/** Install progress of row i of n, as a whole percentage. */
export const queuePercent = (i: number, n: number) => Math.round((i / n) * 100);

const isPackage = (r: DependencyRow) => r.type === 'npm-local' || r.type === 'npm-global' || r.type === 'shell-installer';

const SYSTEM_STEP = {
  node: {
    name: 'nodejs',
    label: 'Node.js',
    installing: 'node-installing' as DepsPhase,
    failed: 'node-install-failed' as DepsPhase,
    run: autoInstallNode,
    failText: 'Node.js 自动安装失败，请手动安装。',
    throwText: 'Node.js 自动安装异常',
  },
  uv: {
    name: 'uv',
    label: 'uv',
    installing: 'uv-installing' as DepsPhase,
    failed: 'uv-install-failed' as DepsPhase,
    run: autoInstallUv,
    failText: 'uv 自动安装失败，请手动安装。',
    throwText: 'uv 自动安装异常',
  },
};
type SystemKey = keyof typeof SYSTEM_STEP;

/** `onWaiting` tells whether the phase waits for the user (a result or a failure is shown). */
export function SetupDeps({ onComplete, onWaiting }: { onComplete: () => void; onWaiting?: (waiting: boolean) => void }) {
  const [phase, setPhaseState] = useState<DepsPhase>('checking');
  const [rows, setRows] = useState<DependencyRow[]>([]);
  const [installingName, setInstallingName] = useState('');
  const [progress, setProgress] = useState(0);
  const [installRan, setInstallRan] = useState(false);
  const [systemError, setSystemError] = useState<Record<SystemKey, string>>({ node: '', uv: '' });
  const [phaseError, setPhaseError] = useState('');
  const [showAll, setShowAll] = useState(true);
  // the Log of the run whose outcome the screen shows: a failure screen's alert belongs to it
  const [shownBy, setShownBy] = useState<Log>(background);
  // a choice the user made before the stored one arrived stands
  const toggled = useRef(false);

  const tried = useRef({ node: false, uv: false, auto: false });
  const candidates = useRef<DependencyRow[]>([]);
  const live = useRef(true);
  const doneTimer = useRef<ReturnType<typeof setTimeout>>();

  const setPhase = (p: DepsPhase) => {
    if (live.current) setPhaseState(p);
  };

  const completeLater = () => {
    setPhase('completed');
    doneTimer.current = setTimeout(() => live.current && onComplete(), DEPS_COMPLETE_DELAY_MS);
  };

  const updateRow = (name: string, patch: Partial<DependencyRow>) =>
    setRows((rs) => rs.map((r) => (r.name === name ? { ...r, ...patch } : r)));

  // The phase runs on its own from the mount (background work) and again from its buttons (their
  // actions): each run logs with the Log it was started with, and its failure screen carries it.
  const install = async (log: Log) => {
    setShownBy(log);
    setPhase('installing');
    setProgress(0);
    setPhaseError('');
    setInstallRan(true);
    try {
      const queue = candidates.current.filter((r) => !isReady(r.status));
      if (queue.length === 0) {
        setProgress(100);
        return completeLater();
      }
      if (queue.some((r) => r.type === 'npm-local' || r.type === 'npm-global')) await initLocalNpmEnv(log);
      for (let i = 0; i < queue.length; i++) {
        const row = queue[i];
        setInstallingName(row.displayName);
        setProgress(queuePercent(i, queue.length));
        updateRow(row.name, { status: 'installing' });
        const shell = row.type === 'shell-installer';
        const bin = row.binName ?? row.name;
        const found = shell ? await checkShellInstallerPackage(bin, log) : await checkLocalNpmPackage(row.name, log);
        if (found.installed) {
          updateRow(row.name, { status: 'installed', version: found.version });
          continue;
        }
        if (shell && !row.installerUrl) throw new Error(`${row.displayName} 缺少 installerUrl`);
        const r = shell ? await installShellInstallerPackage(row.installerUrl!, bin, log) : await installLocalNpmPackage(row.name, log);
        if (r.success) {
          updateRow(row.name, { status: 'installed', version: r.version });
        } else {
          updateRow(row.name, { status: 'error', errorMessage: r.error ?? undefined });
          setPhaseError(r.error || `安装 ${row.displayName} 失败`);
          return setPhase('error');
        }
      }
      setProgress(100);
      completeLater();
    } catch (e) {
      setPhaseError(errorMessage(e) ?? '安装失败');
      setPhase('error');
    }
  };

  const runAutoInstall = async (key: SystemKey, log: Log) => {
    setShownBy(log);
    const s = SYSTEM_STEP[key];
    setPhase(s.installing);
    setSystemError((x) => ({ ...x, [key]: '' }));
    try {
      const r = await s.run(log);
      if (r.success) {
        console.log(`[SetupDeps] ${s.label} 自动安装成功，重新检测依赖...`);
        return checkAllDeps(log);
      }
      log.error(`[SetupDeps] ${s.label} 自动安装失败:`, r.error);
      setSystemError((x) => ({ ...x, [key]: r.error || s.failText }));
    } catch (e) {
      log.error(`[SetupDeps] ${s.label} 自动安装异常:`, e);
      setSystemError((x) => ({ ...x, [key]: errorMessage(e) ?? s.throwText }));
    }
    setPhase(s.failed);
  };

  const checkAllDeps = async (log: Log): Promise<void> => {
    console.log('[SetupDeps] checkAllDeps 开始');
    setShownBy(log);
    setPhase('checking');
    try {
      console.log('[SetupDeps] 开始检测依赖...');
      const found = await checkAllSetupDependencies(SETUP_DEPENDENCIES, log);
      console.log('[SetupDeps] 依赖检测完成:', found.length, '项');
      if (!live.current) return;
      setRows(found);
      console.log('[SetupDeps] 状态检查，unified:', found.map((r) => `${r.name}:${r.status}`).join(', '));
      candidates.current = found.filter(isPackage);
      for (const key of ['node', 'uv'] as SystemKey[]) {
        const row = found.find((r) => r.name === SYSTEM_STEP[key].name);
        if (row && row.status !== 'installed') {
          if (tried.current[key]) return setPhase('system-deps-missing');
          tried.current[key] = true;
          return runAutoInstall(key, log);
        }
      }
      if (found.some((r) => r.type === 'system' && !isReady(r.status))) return setPhase('system-deps-missing');
      if (found.every((r) => isReady(r.status))) {
        console.log('[SetupDeps] 所有依赖已就绪，设置 completed');
        return completeLater();
      }
      console.log('[SetupDeps] 依赖未全部就绪，设置 ready');
      setPhase('ready');
      if (!tried.current.auto) {
        tried.current.auto = true;
        await install(log);
      }
    } catch (e) {
      log.error('[SetupDeps] 检测失败:', e);
      setPhaseError('检测依赖失败');
      setPhase('error');
    }
  };

  useEffect(() => {
    live.current = true;
    void checkAllDeps(background);
    // the stored choice, once read, is saved back as it stands (nothing stored: the initial one)
    void getDepsShowAll().then((v) => {
      if (!live.current || toggled.current) return;
      const shown = v ?? true;
      setShowAll(shown);
      return setDepsShowAll(shown, background);
    });
    return () => {
      live.current = false;
      clearTimeout(doneTimer.current);
    };
  }, []);

  // the user's toggle saves its choice, and says when it could not
  const toggleShowAll = async (log: Log) => {
    toggled.current = true;
    const next = !showAll;
    setShowAll(next);
    if (!(await setDepsShowAll(next, log))) message.error({ content: '保存依赖显示状态失败', by: log });
  };

  const recheck = (clear: Partial<typeof tried.current>, log: Log) => {
    Object.assign(tried.current, clear);
    return checkAllDeps(log);
  };

  const busyLine: Partial<Record<DepsPhase, string>> = {
    checking: '正在检测依赖环境...',
    'node-installing': '正在自动安装 Node.js...',
    'uv-installing': '正在自动安装 uv...',
    ready: '正在准备安装项目依赖...',
    installing: installingName ? `正在安装 ${installingName}...` : '正在安装依赖...',
    completed: '所有依赖已就绪',
  };

  const waiting = !(phase in busyLine);
  useEffect(() => onWaiting?.(waiting), [waiting, onWaiting]);

  if (!waiting) {
    return (
      <div className="setup-deps" data-phase={phase} style={{ display: 'flex', flexDirection: 'column', alignItems: 'center', gap: 12, padding: '48px 0' }}>
        {phase === 'completed' ? <Icon name="check-circle" size={40} color="#16a34a" /> : <Spinner size="large" />}
        <div className="deps-line">{busyLine[phase]}</div>
        {(phase === 'installing' || (phase === 'completed' && installRan)) && (
          <div style={{ width: 300 }}>
            <Progress percent={progress} active={phase === 'installing'} />
          </div>
        )}
        {phase === 'completed' && <div className="page-subtitle">正在进入下一步...</div>}
      </div>
    );
  }

  const list = <DependencyList rows={rows} showAll={showAll} onToggle={toggleShowAll} />;
  const title = <div className="page-title" style={{ marginBottom: 12 }}>依赖安装</div>;

  if (phase === 'node-install-failed' || phase === 'uv-install-failed') {
    const key: SystemKey = phase === 'node-install-failed' ? 'node' : 'uv';
    const t =
      key === 'node'
        ? { title: 'Node.js 自动安装失败', hint: '请手动安装 Node.js (版本 >= 22)，安装完成后点击「刷新检测」。', link: '前往 Node.js 官网下载', row: 'nodejs' }
        : { title: 'uv 自动安装失败', hint: '请手动安装 uv (版本 >= 0.5.0)，安装完成后点击「刷新检测」。', link: '前往 uv 官网查看安装方式', row: 'uv' };
    const url = rows.find((r) => r.name === t.row)?.installUrl;
    return (
      <div className="setup-deps" data-phase={phase}>
        {title}
        {rows.length > 0 && list}
        <div style={{ margin: '12px 0' }}>
          <Alert
            type="error"
            by={shownBy}
            message={t.title}
            description={
              <div>
                <div>{systemError[key]}</div>
                <div>{t.hint}</div>
                {url && (
                  <Button type="link" size="small" icon="link" onClick={(log) => openInBrowser(url, log)}>
                    {t.link}
                  </Button>
                )}
              </div>
            }
          />
        </div>
        <div style={{ display: 'flex', gap: 8, justifyContent: 'flex-end' }}>
          <Button icon="reload" onClick={(log) => recheck({ [key]: false }, log)}>
            刷新检测
          </Button>
          <Button type="primary" onClick={(log) => runAutoInstall(key, log)}>
            重试自动安装
          </Button>
        </div>
      </div>
    );
  }

  if (phase === 'error') {
    return (
      <div className="setup-deps" data-phase={phase}>
        {title}
        {list}
        <div style={{ margin: '12px 0' }}>
          <Alert type="error" by={shownBy} message="安装失败" description={phaseError} />
        </div>
        <div style={{ display: 'flex', gap: 8, justifyContent: 'flex-end' }}>
          <Button onClick={(log) => recheck({ auto: false }, log)}>重新检测</Button>
          <Button
            type="primary"
            onClick={(log) => {
              tried.current.auto = false;
              return install(log);
            }}
          >
            重试安装
          </Button>
        </div>
      </div>
    );
  }

  // system-deps-missing
  return (
    <div className="setup-deps" data-phase={phase}>
      {title}
      <div style={{ marginBottom: 12 }}>
        <Alert type="warning" by={shownBy} message="请安装所需系统依赖，然后点击「重新检测」" />
      </div>
      {list}
      <Divider />
      <Button size="small" icon="reload" onClick={(log) => recheck({ node: false, uv: false, auto: false }, log)}>
        重新检测
      </Button>
    </div>
  );
}

const ROW_LOOK: Record<string, { bg: string; icon: string; color: string; spin?: boolean }> = {
  installed: { bg: '#f0fdf4', icon: 'check-circle', color: '#16a34a' },
  bundled: { bg: '#f0fdf4', icon: 'check-circle', color: '#16a34a' },
  error: { bg: '#fef2f2', icon: 'close-circle', color: '#dc2626' },
  missing: { bg: '#fffbeb', icon: 'exclamation-circle', color: '#ca8a04' },
  outdated: { bg: '#fffbeb', icon: 'exclamation-circle', color: '#ca8a04' },
  installing: { bg: '#fffbeb', icon: 'reload', color: '#71717a', spin: true },
};
const OTHER_LOOK = { bg: '#fffbeb', icon: 'reload', color: '#71717a', spin: true };

function DependencyList({ rows, showAll, onToggle }: { rows: DependencyRow[]; showAll: boolean; onToggle: (log: Log) => unknown }) {
  const readyCount = rows.filter((r) => isReady(r.status)).length;
  const shown = showAll ? rows : rows.filter((r) => !isReady(r.status));
  return (
    <div className="deps-list">
      <div style={{ display: 'flex', justifyContent: 'space-between', alignItems: 'center', marginBottom: 8 }}>
        <span>
          <span className="section-title">依赖清单</span>{' '}
          <span className="deps-count" style={{ color: '#71717a' }}>
            {readyCount}/{rows.length}
          </span>
        </span>
        <Button type="link" size="small" onClick={onToggle}>
          {showAll ? '仅显示问题' : '展开全部'}
        </Button>
      </div>
      {shown.length === 0 && <div style={{ color: '#71717a', padding: 8 }}>暂无问题项</div>}
      {shown.map((r) => {
        const look = ROW_LOOK[r.status] ?? OTHER_LOOK;
        const notReady = !isReady(r.status);
        return (
          <div key={r.name} className="deps-row" data-status={r.status} style={{ background: look.bg, borderRadius: 6, padding: '8px 12px', marginBottom: 6 }}>
            <div style={{ display: 'flex', alignItems: 'center', gap: 8 }}>
              <Icon name={look.icon} color={look.color} spin={look.spin} />
              <span style={{ fontWeight: 500 }}>{r.displayName}</span>
              {r.version && <span style={{ color: '#71717a' }}>v{r.version}</span>}
              <span style={{ flex: 1 }} />
              {r.type === 'system' && (r.status === 'missing' || r.status === 'outdated') && r.installUrl && (
                <Button type="link" size="small" icon="link" onClick={(log) => openInBrowser(r.installUrl!, log)}>
                  安装
                </Button>
              )}
            </div>
            {notReady && (
              <div style={{ fontSize: 12, color: '#71717a', marginLeft: 22 }}>
                {r.description}
                {r.minVersion ? ` (>= ${r.minVersion})` : ''}
                {r.errorMessage && <span style={{ color: '#dc2626' }}> {r.errorMessage}</span>}
              </div>
            )}
          </div>
        );
      })}
    </div>
  );
}
