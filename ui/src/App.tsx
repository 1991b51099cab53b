// The root: loading, then the setup wizard or the main window, and the start-up decision that
// brings the services into the state the stored sign-in allows.
import { useEffect, useRef, useState } from 'react';
import { errorText, listen } from './ipc';
import { Badge, DialogHost, Icon, Spinner, ToastHost, message } from './kit';
import { useAppInfo } from './lib/appInfo';
import { syncConfig } from './lib/auth';
import { restartAllServices, stopAllServices } from './lib/deps';
import { authStorage, configStorage, initMcpProxyDefaults, initStore, isSetupCompleted, readSavedKey } from './lib/store';
import { checkForUpdates } from './lib/updater';
import { TABS, isValidTab, menuTabs, type TabKey } from './tabs';
import { SetupWizard } from './wizard/SetupWizard';

export type AppStatus = 'idle' | 'starting' | 'running' | 'busy' | 'stopped' | 'error';

export const HEADER_STATUS_BADGES: Record<AppStatus, { status: 'default' | 'warning' | 'success'; text: string }> = {
  idle: { status: 'default', text: '就绪' },
  starting: { status: 'warning', text: '启动中' },
  running: { status: 'success', text: '运行中' },
  busy: { status: 'success', text: '繁忙' },
  stopped: { status: 'default', text: '已停止' },
  error: { status: 'warning', text: '错误' },
};

interface ServiceInfoDto {
  service_type: string;
  state: string;
  pid?: number | null;
}

/** Header status from a status list. A state "Error(...)" from the backend counts as an error. */
export function statusFromServices(list: ServiceInfoDto[]): AppStatus {
  const states = list.map((s) => s.state ?? '');
  if (states.some((s) => s === 'Error' || s.startsWith('Error('))) return 'error';
  if (states.some((s) => s === 'Stopping' || s === 'Starting')) return 'starting';
  const running = states.filter((s) => s === 'Running').length;
  if (running > 0 && running === states.length) return 'running';
  if (running > 0) return 'busy';
  return 'stopped';
}

export default function App() {
  const { appName } = useAppInfo();
  const [setupCompleted, setSetupCompleted] = useState<boolean | null>(null);
  const [storeReady, setStoreReady] = useState(false);
  const [activeTab, setActiveTab] = useState<TabKey>('client');
  const [appStatus, setAppStatus] = useState<AppStatus>('idle');
  const [, setOnlineStatus] = useState<unknown>(null);
  const wizardJustFinished = useRef(false);
  const decided = useRef(false);

  useEffect(() => {
    let live = true;
    isSetupCompleted().then((done) => live && setSetupCompleted(done));
    return () => {
      live = false;
    };
  }, []);

  // Backend events for the whole life of the page.
  useEffect(() => {
    const stops: (() => void)[] = [];
    let live = true;
    listen<ServiceInfoDto[]>('service_status_change', (e) => {
      console.log('[App] 收到服务状态变化事件:', e.payload);
      setAppStatus(statusFromServices(Array.isArray(e.payload) ? e.payload : []));
    }).then((f) => (live ? stops.push(f) : f()), (err) => console.error('[App] 注册服务状态监听失败:', err));
    listen<unknown>('navigate-to-tab', (e) => {
      const key = e.payload;
      if (isValidTab(key)) {
        console.log('[App] 收到导航事件: ' + key);
        setActiveTab(key);
        message.info(`正在跳转到「${key}」页面`);
      } else {
        console.warn('[App] 收到无效的 Tab 参数: ' + String(key));
      }
    }).then(
      (f) => {
        if (!live) return f();
        console.log('[App] 导航事件监听已注册');
        stops.push(() => {
          f();
          console.log('[App] 导航事件监听已移除');
        });
      },
      (err) => console.error('[App] 注册导航事件监听失败:', err),
    );
    return () => {
      live = false;
      stops.forEach((f) => f());
    };
  }, []);

  // Preparation once setup is complete.
  useEffect(() => {
    if (setupCompleted !== true) return;
    (async () => {
      try {
        await initStore();
        await configStorage.init();
        await initMcpProxyDefaults();
        setOnlineStatus(await authStorage.getOnlineStatus());
      } catch (e) {
        console.error('初始化存储服务失败:', e);
      }
      setStoreReady(true);
    })();
  }, [setupCompleted]);

  // The start-up decision and the quiet update check, once per page load.
  useEffect(() => {
    if (setupCompleted !== true || !storeReady || decided.current) return;
    decided.current = true;
    void checkForUpdates({ silent: true });
    void (async () => {
      try {
        if (wizardJustFinished.current) {
          wizardJustFinished.current = false;
          console.log('[App] 初始化向导刚完成，服务已在向导中启动，跳过自动重连');
          return;
        }
        const savedKey = await readSavedKey();
        if (savedKey) {
          console.log('[App] 检测到 savedKey，自动重连...');
          const data = await syncConfig({ suppressToast: true });
          if (data) {
            console.log('[App] 重连成功，启动服务...');
            try {
              await restartAllServices();
              setOnlineStatus(data.online);
              message.success('服务已自动启动');
            } catch (e) {
              console.error('[App] 自动启动服务失败:', e);
              setOnlineStatus(data.online);
              message.warning('服务自动启动失败: ' + errorText(e));
            }
          } else {
            console.warn('[App] 配置同步失败，停止所有服务');
            await stopAllServices().catch((e) => console.error('[App] 停止服务失败:', e));
          }
        } else {
          console.log('[App] 未检测到 savedKey，停止所有服务');
          await stopAllServices().catch((e) => console.error('[App] 停止服务失败:', e));
        }
      } catch (e) {
        console.error('[App] 自动重连失败:', e);
        message.warning('自动重连失败: ' + errorText(e));
      }
    })();
  }, [setupCompleted, storeReady]);

  let body;
  if (setupCompleted === null) {
    body = (
      <div className="app-loading">
        <Spinner size="large" />
        <div>正在加载...</div>
      </div>
    );
  } else if (!setupCompleted) {
    body = (
      <SetupWizard
        onComplete={() => {
          wizardJustFinished.current = true;
          setSetupCompleted(true);
        }}
      />
    );
  } else {
    const badge = HEADER_STATUS_BADGES[appStatus] ?? HEADER_STATUS_BADGES.idle;
    const Page = TABS[activeTab].page;
    body = (
      <div className="app-container">
        <header className="app-header">
          <div className="app-header-logo">
            <Icon name="robot" size={18} />
            <span className="app-header-title">{appName}</span>
          </div>
          <Badge status={badge.status} text={badge.text} />
        </header>
        <div className="app-body">
          <nav className="app-sider">
            {menuTabs().map((key) => (
              <button
                key={key}
                type="button"
                className={`app-menu-item${key === activeTab ? ' selected' : ''}`}
                data-tab={key}
                onClick={() => setActiveTab(key)}
              >
                <Icon name={TABS[key].icon} />
                <span>{TABS[key].label}</span>
              </button>
            ))}
          </nav>
          <main className="app-content" data-active-tab={activeTab}>
            <Page key={activeTab} onNavigate={setActiveTab} />
          </main>
        </div>
      </div>
    );
  }
  return (
    <>
      {body}
      <ToastHost />
      <DialogHost />
    </>
  );
}
