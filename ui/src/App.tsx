// The root: loading, then the setup wizard or the main window, and the start-up decision that
// brings the services into the state the stored sign-in allows.
import { useCallback, useEffect, useRef, useState } from 'react';
import { useAppStatus, useServiceEvents, type AppStatus } from './hooks/useServiceStatus';
import { errorText, listen } from './ipc';
import { Badge, Button, DialogHost, Icon, Result, Spinner, ToastHost, message } from './kit';
import { useAppInfo } from './lib/appInfo';
import { syncConfig } from './lib/auth';
import { PRODUCT_NAME } from './lib/config';
import { preCheckText, restartAllServices, stopAllServices } from './lib/deps';
import { background } from './lib/log';
import { authStorage, initStore, isSetupCompleted, prepareStore, readSavedKey } from './lib/store';
import { checkForUpdates } from './lib/updater';
import { TABS, isValidTab, menuTabs, type TabKey } from './tabs';
import { SetupWizard } from './wizard/SetupWizard';

export type { AppStatus } from './hooks/useServiceStatus';

export const HEADER_STATUS_BADGES: Record<AppStatus, { status: 'default' | 'warning' | 'success'; text: string }> = {
  idle: { status: 'default', text: '就绪' },
  unknown: { status: 'default', text: '状态未知' },
  starting: { status: 'warning', text: '启动中' },
  running: { status: 'success', text: '运行中' },
  busy: { status: 'success', text: '繁忙' },
  stopped: { status: 'default', text: '已停止' },
  error: { status: 'warning', text: '错误' },
};

/**
 * Tells what is on screen once it has been painted, in the document title (the window's own title
 * comes from the app's configuration): the shell logs it, so a test of the real window knows what
 * it captures.
 */
function useScreenMark(screen: string) {
  useEffect(() => {
    let second = 0;
    const first = requestAnimationFrame(() => {
      second = requestAnimationFrame(() => {
        document.title = `${PRODUCT_NAME} [${screen}]`;
      });
    });
    return () => {
      cancelAnimationFrame(first);
      cancelAnimationFrame(second);
    };
  }, [screen]);
}

/** The settings file exists but cannot be read: nothing may write over it. */
function StoreError({ text }: { text: string }) {
  return (
    <div className="app-loading store-error">
      <Result
        icon={<Icon name="close-circle" size={48} color="#dc2626" />}
        title="设置文件无法读取"
        subTitle={
          <div style={{ maxWidth: 520 }}>
            <div className="store-error-text" style={{ userSelect: 'text', wordBreak: 'break-all', color: '#dc2626' }}>
              {text}
            </div>
            <div style={{ marginTop: 12 }}>
              请退出应用，把这个文件移到别处（或改名）后重新启动：应用会以空白设置重新开始，原文件保持原样，可用于恢复。
            </div>
          </div>
        }
        extra={
          <Button icon="reload" onClick={() => window.location.reload()}>
            重新读取
          </Button>
        }
      />
    </div>
  );
}

export default function App() {
  const { appName } = useAppInfo();
  const [setupCompleted, setSetupCompleted] = useState<boolean | null>(null);
  const [storeError, setStoreError] = useState<string | null>(null);
  const [storeReady, setStoreReady] = useState(false);
  const [activeTab, setActiveTab] = useState<TabKey>('client');
  const appStatus = useAppStatus();
  const [, setOnlineStatus] = useState<unknown>(null);
  const wizardJustFinished = useRef(false);
  const decided = useRef(false);

  useEffect(() => {
    let live = true;
    (async () => {
      // A file that exists and does not load is not an empty store: the wizard would only fail
      // on every save, and nothing may be written over the file.
      try {
        await initStore();
      } catch (e) {
        background.error('[App] 读取设置文件失败:', e);
        if (live) setStoreError(errorText(e));
        return;
      }
      const done = await isSetupCompleted();
      if (live) setSetupCompleted(done);
    })();
    return () => {
      live = false;
    };
  }, []);

  // Backend events for the whole life of the page.
  useServiceEvents();
  useEffect(() => {
    const stops: (() => void)[] = [];
    let live = true;
    listen<unknown>('navigate-to-tab', (e) => {
      const key = e.payload;
      if (isValidTab(key)) {
        console.log('[App] 收到导航事件: ' + key);
        setActiveTab(key);
        message.info(`正在跳转到「${key}」页面`);
      } else {
        background.warn('[App] 收到无效的 Tab 参数: ' + String(key));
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
      (err) => background.error('[App] 注册导航事件监听失败:', err),
    );
    return () => {
      live = false;
      stops.forEach((f) => f());
    };
  }, []);

  // Preparation once setup is complete; the wizard's finish has done it as part of its own action.
  useEffect(() => {
    if (setupCompleted !== true) return;
    (async () => {
      if (wizardJustFinished.current || (await prepareStore(background)) === null) {
        setOnlineStatus(await authStorage.getOnlineStatus());
      }
      setStoreReady(true);
    })();
  }, [setupCompleted]);

  // The start-up decision and the quiet update check, once per page load: background work, which
  // logs through `background`.
  useEffect(() => {
    if (setupCompleted !== true || !storeReady || decided.current) return;
    decided.current = true;
    void checkForUpdates(background, { silent: true });
    // a stop that failed is said, and the start-up goes on
    const stopAll = () =>
      stopAllServices(background).catch((e) => {
        background.error('[App] 停止服务失败:', e);
        message.warning('服务自动停止失败: ' + errorText(e));
      });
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
          const sync = await syncConfig({ suppressToast: true });
          if (sync.data !== null) {
            const { data } = sync;
            console.log('[App] 重连成功，启动服务...');
            try {
              const found = preCheckText(await restartAllServices(background));
              setOnlineStatus(data.online);
              if (found) message.warning(`服务已自动启动，但${found}`);
              else message.success('服务已自动启动');
            } catch (e) {
              background.error('[App] 自动启动服务失败:', e);
              setOnlineStatus(data.online);
              message.warning('服务自动启动失败: ' + errorText(e));
            }
          } else {
            background.warn('[App] 配置同步失败，停止所有服务');
            await stopAll();
            // a stored sign-in the platform did not take again: the account shows, the services do not run
            if (sync.failure !== null) message.warning('自动重连失败: ' + sync.failure);
          }
        } else {
          console.log('[App] 未检测到 savedKey，停止所有服务');
          await stopAll();
        }
      } catch (e) {
        background.error('[App] 自动重连失败:', e);
        message.warning('自动重连失败: ' + errorText(e));
      }
    })();
  }, [setupCompleted, storeReady]);

  // the wizard is marked once its first screen is there, not while its own spinner shows
  const [wizardShown, setWizardShown] = useState(false);
  const onWizardShown = useCallback(() => setWizardShown(true), []);
  const screen =
    storeError !== null ? 'store-error' : setupCompleted === null || (!setupCompleted && !wizardShown) ? 'loading' : !setupCompleted ? 'wizard' : activeTab;
  useScreenMark(screen);

  let body;
  if (storeError !== null) {
    body = <StoreError text={storeError} />;
  } else if (setupCompleted === null) {
    body = (
      <div className="app-loading">
        <Spinner size="large" />
        <div>正在加载...</div>
      </div>
    );
  } else if (!setupCompleted) {
    body = (
      <SetupWizard
        onShown={onWizardShown}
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
          <main className="app-content" data-active-tab={activeTab} tabIndex={-1}>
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
