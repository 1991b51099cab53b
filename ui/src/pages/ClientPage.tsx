// The client page: account card or sign-in form, the four services with start/stop-all, and links.
import { useState } from 'react';
import { LoginForm } from '../auth/LoginForm';
import { useMissingDependencies } from '../hooks/useDependencyCheck';
import { useServiceStatus } from '../hooks/useServiceStatus';
import { errorText } from '../ipc';
import { Alert, Button, Icon, ModalFrame, Spinner, Tag, message } from '../kit';
import { SERVICE_DISPLAY_NAMES, preCheckText, restartAllServices, stopAllServices, uncheckedText, type PreCheck } from '../lib/deps';
import type { Log } from '../lib/log';
import type { PageProps } from '../tabs';

export const STATUS_POLL_MS = 5000;

const statusFailureText = (reason: string) => `获取服务状态失败: ${reason}`;

export const SERVICE_DESCRIPTIONS: Record<string, string> = {
  MirelFileServer: 'Agent 工作目录文件远程管理服务',
  MirelLanproxy: '网络通道',
  Drovik: 'Agent 核心服务',
  McpProxy: 'MCP 协议转换工具',
};

export const SERVICE_STATE_LABELS: Record<string, string> = {
  Running: '运行中',
  Stopped: '已停止',
  Starting: '启动中',
  Stopping: '停止中',
  Error: '错误',
};

function stateView(state: string): { label: string; icon: string; color: string; spin?: boolean } {
  if (state === 'Running') return { label: SERVICE_STATE_LABELS.Running, icon: 'check-circle', color: '#16a34a' };
  if (state === 'Starting' || state === 'Stopping') return { label: SERVICE_STATE_LABELS[state], icon: 'reload', color: '#71717a', spin: true };
  // "Error(...)" carries the backend's message: shown whole, never folded into the bare label
  return { label: SERVICE_STATE_LABELS[state] ?? state, icon: 'close-circle', color: '#a1a1aa' };
}

function QrDialog({ url, svg, onClose }: { url: string; svg: string; onClose: () => void }) {
  return (
    <ModalFrame width={320} className="qr-dialog" aria-label="扫码使用" onEscape={onClose} onMaskClick={onClose}>
      <div className="mk-dialog-head">
        <div className="mk-dialog-title">扫码使用</div>
        <button type="button" className="mk-input-clear" aria-label="关闭" style={{ marginLeft: 'auto' }} onClick={onClose}>
          <Icon name="close" />
        </button>
      </div>
      <div className="mk-dialog-body" style={{ display: 'flex', justifyContent: 'center', paddingLeft: 0 }}>
        <div className="qr-code" data-url={url} style={{ width: 200, height: 200 }} dangerouslySetInnerHTML={{ __html: svg }} />
      </div>
    </ModalFrame>
  );
}

export function ClientPage({ onNavigate }: PageProps) {
  const { services, known, fetching, failure, refresh } = useServiceStatus(STATUS_POLL_MS);
  const { missing, unchecked, checked: depsChecked } = useMissingDependencies('[ClientPage]');
  const [acting, setActing] = useState(false);
  const [qr, setQr] = useState<{ url: string; svg: string } | null>(null);

  const running = services.filter((s) => s.state === 'Running').length;
  const total = services.length;
  const allRunning = total > 0 && running === total;
  const noneRunning = total > 0 && running === 0;

  // a query of an action's own: its failure is said there and then, the list stays as it was
  const fetchServices = async (log: Log) => {
    const failed = await refresh(log);
    if (failed !== null) message.error({ content: statusFailureText(failed), by: log });
  };

  // After a start or stop, failed or not, the list shows what the backend reached. A start answers
  // what its pre-check found (required dependencies missing, checks that failed).
  const act = async (log: Log, run: (log: Log) => Promise<PreCheck | void>, ok: string, fail: string) => {
    if (acting) return;
    setActing(true);
    try {
      let outcome: () => void;
      try {
        const found = preCheckText((await run(log)) ?? { missing: [], unchecked: [] });
        outcome = () => (found ? message.warning({ content: `${ok}，但${found}`, by: log }) : message.success({ content: ok, by: log }));
      } catch (e) {
        outcome = () => message.error({ content: fail + errorText(e), by: log });
      }
      await fetchServices(log);
      outcome();
    } finally {
      setActing(false);
    }
  };

  return (
    <div className="client-page">
      <div className="section">
        <LoginForm isServiceRunning={allRunning} onShowQr={(url, svg) => setQr({ url, svg })} />
      </div>
      {qr !== null && <QrDialog url={qr.url} svg={qr.svg} onClose={() => setQr(null)} />}

      <div className="section services">
        <div className="page-header" style={{ marginBottom: 8 }}>
          <div style={{ display: 'flex', alignItems: 'center', gap: 8 }}>
            <span className="page-title">服务</span>
            {/* nothing known (the first query failed, or has not answered): no count is claimed */}
            {known && (
              <span className="services-count">
                <Tag color={allRunning ? 'green' : noneRunning ? 'grey' : 'amber'}>
                  {running}/{total}
                </Tag>
              </span>
            )}
          </div>
          <div style={{ display: 'flex', gap: 8 }}>
            <Button size="small" icon="reload" loading={fetching} disabled={fetching} onClick={fetchServices}>
              刷新
            </Button>
            {!known ? null : noneRunning ? (
              <Button
                size="small"
                type="primary"
                icon="play-circle"
                loading={acting}
                disabled={!depsChecked || missing.length > 0}
                onClick={(log) => act(log, restartAllServices, '服务启动成功', '启动失败: ')}
              >
                启动全部
              </Button>
            ) : (
              <Button size="small" danger icon="stop" loading={acting} onClick={(log) => act(log, stopAllServices, '服务已停止', '停止失败: ')}>
                停止全部
              </Button>
            )}
          </div>
        </div>

        {failure !== null && (
          <div className="services-failure" style={{ marginBottom: 8 }}>
            <Alert type="error" message={statusFailureText(failure)} />
          </div>
        )}
        {!known ? (
          fetching && <Spinner size="small" />
        ) : total === 0 ? (
          <Alert type="info" message="未检测到服务，请先完成初始化配置" />
        ) : (
          <div className="service-list" style={{ border: '1px solid #e4e4e7', borderRadius: 8, background: '#fff' }}>
            {services.map((s) => {
              const v = stateView(s.state);
              return (
                <div key={s.serviceType} className="service-row" data-service={s.serviceType} style={{ display: 'flex', alignItems: 'center', gap: 10, padding: '8px 12px', borderBottom: '1px solid #f4f4f5' }}>
                  <Icon name={v.icon} color={v.color} spin={v.spin} />
                  <div style={{ flex: 1, minWidth: 0 }}>
                    <div style={{ fontSize: 13, fontWeight: 600 }}>{SERVICE_DISPLAY_NAMES[s.serviceType] ?? s.serviceType}</div>
                    <div style={{ fontSize: 11, color: '#71717a' }}>{SERVICE_DESCRIPTIONS[s.serviceType] ?? ''}</div>
                  </div>
                  <span className="service-state" style={{ fontSize: 12, color: s.state === 'Running' ? '#16a34a' : '#71717a' }}>
                    {v.label}
                  </span>
                </div>
              );
            })}
          </div>
        )}

        {unchecked.length > 0 && (
          <div className="deps-unchecked" style={{ marginTop: 8 }}>
            <Alert type="warning" message={uncheckedText(unchecked)} />
          </div>
        )}
        {noneRunning && missing.length > 0 && (
          <div style={{ marginTop: 8 }}>
            <Alert
              type="error"
              message="缺少必需依赖，无法启动服务"
              description={
                <div style={{ display: 'flex', flexWrap: 'wrap', gap: 4, alignItems: 'center' }}>
                  {missing.map((d) => (
                    <Tag key={d.name} color="red">
                      {d.displayName}
                    </Tag>
                  ))}
                  <Button size="small" type="primary" onClick={() => onNavigate('dependencies')}>
                    前往安装
                  </Button>
                </div>
              }
            />
          </div>
        )}
        {allRunning && (
          <div className="services-ok" style={{ marginTop: 8, color: '#16a34a', fontSize: 12, display: 'flex', gap: 6, alignItems: 'center' }}>
            <Icon name="check-circle" color="#16a34a" />
            所有服务运行正常
          </div>
        )}
      </div>

      <div className="section" style={{ display: 'flex', gap: 8 }}>
        <Button size="small" onClick={() => onNavigate('settings')}>
          设置
        </Button>
        <Button size="small" onClick={() => onNavigate('dependencies')}>
          依赖
        </Button>
        <Button size="small" onClick={() => onNavigate('about')}>
          关于
        </Button>
      </div>
    </div>
  );
}
