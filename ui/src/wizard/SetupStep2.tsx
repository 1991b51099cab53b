// Wizard step 2: sign-in to the platform, with a network check and a cool-down after a failure.
import { useEffect, useState } from 'react';
import { useInterval } from '../hooks/useInterval';
import { invoke } from '../ipc';
import { Alert, Button, Form, FormItem, Icon, Input, Result, Spinner, message } from '../kit';
import { getAuthState, login, loginErrorText, logout } from '../lib/auth';
import { DEFAULT_PLATFORM_ADDRESS } from '../lib/config';
import { background, type Log } from '../lib/log';
import { authStorage, completeStep2, getStep1Config, initStore } from '../lib/store';

export const COOLDOWN_SECONDS = 3;
const AUTH_CODE_TEXT = '请填写动态认证码（在PC端或移动端的个人资料中查看）';

type Network = 'checking' | 'connected' | 'disconnected';

/**
 * `onBusyChange` tells whether an action of the step runs (sign-in, sign-out, "下一步"): the step
 * cannot be left meanwhile, since the action's outcome (a sign-in completes the setup) belongs to it.
 * `onComplete` is the wizard's finish, part of the action that completes the step (awaited).
 */
export function SetupStep2({ onComplete, onBack, onBusyChange }: { onComplete: (log: Log) => Promise<void>; onBack: (log: Log) => unknown; onBusyChange?: (busy: boolean) => void }) {
  const [network, setNetwork] = useState<Network>('checking');
  const [authChecked, setAuthChecked] = useState(false);
  const [loggedIn, setLoggedIn] = useState(false);
  const [shownAddress, setShownAddress] = useState('');
  const [domain, setDomain] = useState('');
  const [username, setUsername] = useState('');
  const [password, setPassword] = useState('');
  const [errors, setErrors] = useState<Record<string, string | null>>({});
  const [failure, setFailure] = useState('');
  const [busy, setBusy] = useState(false);
  const [cooldown, setCooldown] = useState(0);
  useInterval(() => setCooldown((s) => Math.max(0, s - 1)), cooldown > 0 ? 1000 : null);

  useEffect(() => onBusyChange?.(busy), [busy, onBusyChange]);
  useEffect(() => () => onBusyChange?.(false), [onBusyChange]);
  const whileBusy = async (action: () => Promise<void>) => {
    setBusy(true);
    try {
      await action();
    } finally {
      setBusy(false);
    }
  };

  const checkNetwork = async () => {
    setNetwork('checking');
    try {
      setNetwork((await invoke('check_network_cn')) === true ? 'connected' : 'disconnected');
    } catch {
      setNetwork('disconnected');
    }
  };

  useEffect(() => {
    (async () => {
      await checkNetwork();
      try {
        await initStore();
        const cfg = await getStep1Config();
        setDomain(cfg.serverHost);
        setShownAddress(cfg.serverHost);
        const user = await authStorage.getUsername();
        if (user) setUsername(user);
        if ((await getAuthState()).isLoggedIn) setLoggedIn(true);
      } catch (e) {
        background.error('[SetupStep2] 检查登录状态失败:', e);
      }
      setAuthChecked(true);
    })();
  }, []);

  const submit = async (log: Log) => {
    const errs = {
      domain: domain.trim() ? null : '请输入服务域名',
      username: username ? null : '请输入账号',
      password: password ? null : AUTH_CODE_TEXT,
    };
    setErrors(errs);
    if (Object.values(errs).some(Boolean)) return;
    setFailure('');
    await whileBusy(async () => {
      try {
        // the wizard's finish starts the services: once is enough
        await login(username, password, { suppressToast: true, domain, restart: false, log });
      } catch (e) {
        const text = loginErrorText(e);
        message.error({ content: text, by: log });
        setFailure(text);
        setPassword('');
        setCooldown(COOLDOWN_SECONDS);
        return;
      }
      try {
        await completeStep2(log);
      } catch {
        // the step completes all the same
      }
      await onComplete(log);
    });
  };

  if (network === 'checking' && !authChecked) {
    return (
      <div style={{ textAlign: 'center', padding: 32 }}>
        <Spinner />
      </div>
    );
  }
  if (!authChecked) return null;

  const head = (
    <div style={{ display: 'flex', alignItems: 'center', gap: 8, marginBottom: 12 }}>
      <Button type="text" icon="left" onClick={onBack} disabled={busy} title="返回" />
      <div>
        <div className="page-title">账号登录</div>
        <div className="page-subtitle">登录 MiRel 账号以使用完整功能</div>
      </div>
    </div>
  );

  if (loggedIn) {
    return (
      <div className="setup-step2" data-view="signed-in">
        {head}
        <Result
          icon={<Icon name="check-circle" size={48} color="#16a34a" />}
          title="已登录"
          subTitle={`当前域名：${shownAddress || '-'}`}
          extra={
            <>
              <Button
                disabled={busy}
                onClick={(log) =>
                  whileBusy(async () => {
                    try {
                      await logout(log);
                      setLoggedIn(false);
                    } catch {
                      message.error({ content: '退出登录失败', by: log });
                    }
                  })
                }
              >
                退出登录
              </Button>
              <Button
                type="primary"
                disabled={busy}
                onClick={(log) =>
                  whileBusy(async () => {
                    try {
                      await completeStep2(log);
                    } catch {
                      // moves on regardless
                    }
                    await onComplete(log);
                  })
                }
              >
                下一步
              </Button>
            </>
          }
        />
      </div>
    );
  }

  const blocked = network !== 'connected' || cooldown > 0;
  return (
    <Form className="setup-step2" data-view="form" onSubmit={(log) => (blocked ? undefined : submit(log))}>
      {head}
      {failure && (
        <div style={{ marginBottom: 12 }}>
          <Alert type="error" message="登录失败" description={<span className="login-failure" style={{ userSelect: 'text' }}>{failure}</span>} />
        </div>
      )}
      {network === 'disconnected' && (
        <div style={{ marginBottom: 12 }}>
          <Alert
            type="error"
            message="网络不可用"
            action={
              <Button size="small" icon="reload" onClick={checkNetwork}>
                重新检查
              </Button>
            }
          />
        </div>
      )}
      <FormItem label="服务域名" error={errors.domain}>
        <Input name="domain" prefix="global" value={domain} onChange={setDomain} placeholder={`例如：${DEFAULT_PLATFORM_ADDRESS}`} />
      </FormItem>
      <FormItem label="账号" error={errors.username}>
        <Input name="username" prefix="user" value={username} onChange={setUsername} placeholder="用户名 / 手机号 / 邮箱" autoComplete="username" />
      </FormItem>
      <FormItem label="动态认证码" error={errors.password}>
        <Input name="password" prefix="lock" password value={password} onChange={setPassword} placeholder={AUTH_CODE_TEXT} autoComplete="current-password" />
      </FormItem>
      <Button type="primary" htmlType="submit" block loading={busy} disabled={blocked}>
        {cooldown > 0 ? `请稍后 (${cooldown}s)` : '登录'}
      </Button>
      <div style={{ marginTop: 8, fontSize: 12, color: '#a1a1aa', textAlign: 'center' }}>支持用户名、邮箱、手机号登录</div>
    </Form>
  );
}
