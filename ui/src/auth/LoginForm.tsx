// The client page's sign-in form, and the account card shown once signed in.
import { useEffect, useState } from 'react';
import QRCode from 'qrcode';
import { Button, Form, FormItem, Icon, Input, message } from '../kit';
import { getAuthState, login, logout, normalizeDomain, sessionAddress } from '../lib/auth';
import { openInBrowser } from '../lib/browser';
import { DEFAULT_PLATFORM_ADDRESS } from '../lib/config';
import { background, type Log } from '../lib/log';
import { getString, initStore, type UserInfo } from '../lib/store';
import { STORE_KEYS } from '../lib/storeKeys';
import { LOGIN_TYPES, accountError, detectLoginType, type LoginType } from './loginType';

const AUTH_CODE_TEXT = '请填写动态认证码（在PC端或移动端的个人资料中查看）';

/** The session address as a QR code, drawn by the "扫码使用" action before its dialog shows it. */
const drawQrCode = (url: string) =>
  QRCode.toString(url, { type: 'svg', errorCorrectionLevel: 'L', margin: 0, width: 200, color: { dark: '#000000', light: '#ffffff' } });

export function LoginForm({ onLoginSuccess, isServiceRunning = false, onShowQr }: {
  onLoginSuccess?: () => void;
  isServiceRunning?: boolean;
  /** Shows the session address's QR code (drawn); the client page supplies the dialog. */
  onShowQr?: (url: string, svg: string) => void;
}) {
  const [ready, setReady] = useState(false);
  const [userInfo, setUserInfo] = useState<UserInfo | null>(null);
  const [address, setAddress] = useState('');
  const [domain, setDomain] = useState('');
  const [account, setAccount] = useState('');
  const [code, setCode] = useState('');
  const [loginType, setLoginType] = useState<LoginType>('username');
  const [submitting, setSubmitting] = useState(false);
  const [errors, setErrors] = useState<Record<string, string | null>>({});

  useEffect(() => {
    (async () => {
      try {
        await initStore();
        const host = (await getString(STORE_KEYS.SETUP_SERVER_HOST)) || DEFAULT_PLATFORM_ADDRESS;
        setAddress(host);
        setDomain(host);
        const st = await getAuthState();
        if (st.isLoggedIn && st.userInfo) setUserInfo(st.userInfo);
      } catch (e) {
        background.error('初始化认证状态失败:', e);
      }
      setReady(true);
    })();
  }, []);

  if (!ready) return null;

  const onAccount = (v: string) => {
    setAccount(v);
    if (v && !submitting) setLoginType(detectLoginType(v));
  };

  const submit = async (log: Log) => {
    const errs = {
      domain: domain.trim() ? null : '请输入服务域名',
      account: accountError(account, loginType),
      code: code ? null : AUTH_CODE_TEXT,
    };
    setErrors(errs);
    if (Object.values(errs).some(Boolean)) return;
    setSubmitting(true);
    try {
      await login(account, code, { domain, log });
      const st = await getAuthState();
      setAddress(normalizeDomain(domain));
      setUserInfo(st.userInfo ?? { username: account });
      onLoginSuccess?.();
    } catch {
      // the sign-in has shown its toast; the fields stay for another try
    } finally {
      setSubmitting(false);
    }
  };

  if (userInfo) {
    const url = sessionAddress(address, userInfo.id);
    // why a session cannot be opened, said where the buttons are
    const blocked = !url ? '无法获取会话地址' : !isServiceRunning ? '服务未全部运行，全部启动后可开始会话' : null;
    // the action's promise goes back to the button, which runs it once at a time
    const withUrl = (f: (u: string, log: Log) => unknown) => (log: Log) => {
      if (!url) return void message.error({ content: '无法获取会话地址', by: log });
      return f(url, log);
    };
    const showQr = async (u: string, log: Log) => {
      let svg: string;
      try {
        svg = await drawQrCode(u);
      } catch (e) {
        log.error('生成二维码失败:', e);
        message.error({ content: '生成二维码失败', by: log });
        return;
      }
      onShowQr?.(u, svg);
    };
    const signOut = async (log: Log) => {
      try {
        await logout(log);
      } catch (e) {
        // part of the sign-in may be gone: the card stays, and "退出" can be tried again
        log.error('退出登录失败:', e);
        message.error({ content: '退出登录失败', by: log });
        return;
      }
      setUserInfo(null);
      setDomain(address);
      setAccount('');
      setCode('');
      setErrors({});
    };
    return (
      <div className="account-card" style={{ border: '1px solid #e4e4e7', borderRadius: 8, background: '#fff', padding: '12px 16px', display: 'flex', alignItems: 'center', gap: 12 }}>
        <Icon name="check-circle" size={20} color="#16a34a" />
        <div style={{ flex: 1, minWidth: 0 }}>
          <div>
            <strong className="account-name">{userInfo.displayName || userInfo.username}</strong>{' '}
            <span style={{ color: '#71717a' }}>{userInfo.username}</span>
          </div>
          <div style={{ fontSize: 12, color: '#71717a' }}>域名：{address}</div>
          {blocked && (
            <div className="session-blocked" style={{ fontSize: 12, color: '#a16207' }}>
              {blocked}
            </div>
          )}
        </div>
        <Button size="small" type="primary" icon="play-circle" disabled={blocked !== null} title={blocked ?? undefined} onClick={withUrl(openInBrowser)}>
          开始会话
        </Button>
        <Button size="small" icon="qrcode" disabled={blocked !== null} title={blocked ?? undefined} onClick={withUrl(showQr)}>
          扫码使用
        </Button>
        <Button size="small" type="text" danger icon="logout" onClick={signOut}>
          退出
        </Button>
      </div>
    );
  }

  const t = LOGIN_TYPES[loginType];
  return (
    <Form className="login-form" style={{ border: '1px solid #e4e4e7', borderRadius: 8, background: '#fff', padding: 16 }} onSubmit={submit}>
      <div style={{ fontWeight: 600, marginBottom: 12 }}>账号登录</div>
      <FormItem error={errors.domain}>
        <Input name="domain" prefix="global" allowClear value={domain} onChange={setDomain} placeholder={`服务域名（例如：${DEFAULT_PLATFORM_ADDRESS}）`} />
      </FormItem>
      <FormItem error={errors.account}>
        <Input name="username" prefix={t.icon} allowClear value={account} onChange={onAccount} placeholder={t.placeholder} autoComplete="username" />
      </FormItem>
      <FormItem error={errors.code}>
        <Input name="password" prefix="lock" password value={code} onChange={setCode} placeholder={AUTH_CODE_TEXT} autoComplete="current-password" />
      </FormItem>
      <Button type="primary" htmlType="submit" block loading={submitting}>
        登录
      </Button>
      <div style={{ marginTop: 8, fontSize: 12, color: '#a1a1aa', textAlign: 'center' }}>支持用户名、邮箱、手机号</div>
    </Form>
  );
}
