// First-start wizard: silent preflight, the dependency phase, then settings and sign-in; the finish
// starts all services and marks setup complete.
import { useEffect, useRef, useState } from 'react';
import { errorText, invoke } from '../ipc';
import { Icon, Result, Spinner, Steps, message } from '../kit';
import { useAppInfo } from '../lib/appInfo';
import { SETUP_DEPENDENCIES, checkAllSetupDependencies, isReady, preCheckText, restartAllServices } from '../lib/deps';
import { background, type Log } from '../lib/log';
import { completeSetup, getCurrentStep, prepareStore, saveCurrentStep, setDepsInstalled } from '../lib/store';
import { SetupDeps } from './SetupDeps';
import { SetupStep1 } from './SetupStep1';
import { SetupStep2 } from './SetupStep2';

export const FINISH_DELAY_MS = 2000;
// the finish's notices last into the main window
const FINISH_NOTICE_SECONDS = 10;

const STEP_ITEMS = [
  { key: 1, title: '基础设置', icon: 'setting' },
  { key: 2, title: '账号登录', icon: 'user' },
];

const log = (phase: string) => console.log('[SetupWizard] handleStep2Complete: ' + phase);

/**
 * `onShown` runs once the wizard's first screen that waits for the user is drawn: a step, or the
 * dependency phase once its check has a result (not the spinners before them).
 */
export function SetupWizard({ onComplete, onShown }: { onComplete: () => void; onShown?: () => void }) {
  const { appName, appVersion } = useAppInfo();
  const [loading, setLoading] = useState(true);
  const [depsReady, setDepsReady] = useState<boolean | null>(null);
  const [step, setStep] = useState(1);
  const [startingServices, setStartingServices] = useState(false);
  const [finished, setFinished] = useState(false);
  // an action of step 2 runs: its outcome decides where the wizard goes, so the steps wait for it
  const [step2Busy, setStep2Busy] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout>>();
  const [depsWaiting, setDepsWaiting] = useState(false);
  const shown = !loading && (depsReady === true || depsWaiting);
  useEffect(() => {
    if (shown) onShown?.();
  }, [shown, onShown]);

  useEffect(() => {
    (async () => {
      try {
        await invoke('preflight_check');
        console.log('[SetupWizard] 预检完成');
      } catch (e) {
        background.warn('[SetupWizard] 预检失败（不阻塞）:', e);
      }
      try {
        const rows = await checkAllSetupDependencies(SETUP_DEPENDENCIES, background);
        console.log('[SetupWizard] 依赖检测:', rows.map((r) => `${r.name}:${r.status}`).join(', '));
        if (rows.every((r) => isReady(r.status))) {
          setDepsReady(true);
          await setDepsInstalled(true);
          setStep(await getCurrentStep());
        } else setDepsReady(false);
      } catch (e) {
        background.error('[SetupWizard] 初始化失败:', e);
        setDepsReady(false);
      }
      setLoading(false);
    })();
    return () => clearTimeout(timer.current);
  }, []);

  // a move is an action of the step bar or the back button: it ends when the step is saved
  const moveTo = (n: number, log: Log) => {
    setStep(n);
    return saveCurrentStep(n, log).catch(() => message.error({ content: '保存配置失败', by: log }));
  };

  const finishLater = () => {
    setFinished(true);
    timer.current = setTimeout(onComplete, FINISH_DELAY_MS);
  };

  // The main window's preparation (settings-format version, MCP proxy defaults) is part of the
  // finish the user started: its failure is said here, and the setup completes all the same.
  const prepareAndFinish = async (by: Log) => {
    const failed = await prepareStore(by);
    if (failed !== null) message.warning({ content: `初始化存储服务失败: ${failed}`, duration: FINISH_NOTICE_SECONDS, by });
    finishLater();
  };

  // The finish is the end of step 2's action (which awaits it): a service start that fails or goes
  // ahead without required dependencies (or could not check them) is said, and completes the setup
  // all the same; a setup that cannot be saved leaves the wizard on step 2, saying so.
  const handleStep2Complete = async (by: Log) => {
    log('开始');
    setStartingServices(true);
    let started = false;
    try {
      log('即将调用 restartAllServices()');
      const found = preCheckText(await restartAllServices(by));
      started = true;
      log('restartAllServices() 已返回');
      if (found) message.warning({ content: `服务已启动，但${found}`, duration: FINISH_NOTICE_SECONDS, by });
      log('即将调用 completeSetup()');
      await completeSetup(by);
      log('completeSetup() 已返回');
      log('已 setCompleted(true)，2s 后触发 onComplete');
      await prepareAndFinish(by);
    } catch (e) {
      by.error('[SetupWizard] handleStep2Complete 发生错误:', e);
      if (!started) message.error({ content: `服务启动失败: ${errorText(e)}`, duration: FINISH_NOTICE_SECONDS, by });
      log('catch 中仍执行 completeSetup()');
      try {
        await completeSetup(by);
      } catch (e2) {
        by.error('[SetupWizard] handleStep2Complete 发生错误:', e2);
        message.error({ content: '保存配置失败', by });
        return;
      }
      await prepareAndFinish(by);
    } finally {
      log('finally，setStartingServices(false)');
      setStartingServices(false);
    }
  };

  const footer = (extra?: string) => (
    <div className="wizard-footer" style={{ textAlign: 'center', fontSize: 12, color: '#a1a1aa', padding: '12px 0' }}>
      {appName}
      {appVersion ? ` v${appVersion}` : ''}
      {extra ?? ''}
    </div>
  );

  if (loading) {
    return (
      <div className="app-loading">
        <Spinner size="small" />
      </div>
    );
  }

  const header = (title: string, subtitle: string) => (
    <div className="wizard-header" style={{ textAlign: 'center', padding: '24px 0 16px' }}>
      <div style={{ display: 'inline-flex', alignItems: 'center', gap: 8, fontSize: 16, fontWeight: 600 }}>
        <Icon name="robot" size={20} />
        <span>{title}</span>
      </div>
      <div className="page-subtitle" style={{ marginTop: 4 }}>
        {subtitle}
      </div>
    </div>
  );

  if (!depsReady) {
    return (
      <div className="wizard" data-wizard-screen="deps" role="main" tabIndex={-1} style={{ height: '100%', display: 'flex', flexDirection: 'column', background: '#fafafa' }}>
        {header(appName, '检查和安装必需依赖')}
        <div style={{ flex: 1, overflowY: 'auto', padding: '0 24px' }}>
          <SetupDeps
            onWaiting={setDepsWaiting}
            onComplete={() => {
              setDepsInstalled(true).catch(() => {});
              setDepsReady(true);
              setStep(1);
            }}
          />
        </div>
        {footer()}
      </div>
    );
  }

  let content;
  let screen;
  if (finished) {
    screen = 'finished';
    content = <Result icon={<Icon name="check-circle" size={48} color="#16a34a" />} title="初始化完成" subTitle="正在进入主界面..." extra={<Spinner size="small" />} />;
  } else if (startingServices) {
    screen = 'starting';
    content = <Result icon={<Spinner size="large" />} title="正在启动服务..." subTitle="请稍候" />;
  } else if (step === 2) {
    screen = 'step2';
    content = <SetupStep2 onComplete={handleStep2Complete} onBack={(by) => (step > 1 ? moveTo(step - 1, by) : undefined)} onBusyChange={setStep2Busy} />;
  } else {
    screen = 'step1';
    content = <SetupStep1 onComplete={(by) => moveTo(2, by)} />;
  }

  // nowhere to go while step 2 acts or the finish runs
  const locked = step2Busy || startingServices || finished;
  return (
    <div className="wizard" data-wizard-screen={screen} role="main" tabIndex={-1} style={{ height: '100%', display: 'flex', flexDirection: 'column', background: '#fafafa' }}>
      {header('初始化向导', '完成配置后即可使用')}
      <div style={{ flex: 1, overflowY: 'auto', padding: '0 24px' }}>
        <Steps
          items={STEP_ITEMS.map((it) => ({ ...it, disabled: locked || it.key > step }))}
          current={step - 1}
          onChange={(i, by) => {
            if (!locked && STEP_ITEMS[i].key <= step) return moveTo(STEP_ITEMS[i].key, by);
          }}
        />
        <div style={{ maxWidth: 480, margin: '0 auto' }}>{content}</div>
      </div>
      {footer(' · 进度自动保存')}
    </div>
  );
}
