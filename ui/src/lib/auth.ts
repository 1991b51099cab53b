// Registration with the platform: sign-in, silent re-registration at start-up, sign-out.
import { errorMessage, errorText, invoke, platform } from '../ipc';
import { message } from '../kit/feedback';
import { DEFAULT_PLATFORM_ADDRESS } from './config';
import { background, type Log } from './log';
import {
  authStorage,
  getString,
  initStore,
  readSavedKey,
  saveStore,
  setupStorage,
  setValue,
  writeSavedKey,
  type SetupState,
  type UserInfo,
} from './store';
import { STORE_KEYS } from './storeKeys';

/** Trimmed, trailing "/" removed, "https://" added when no http(s) scheme is given. */
export function normalizeDomain(input: string | null | undefined): string {
  const trimmed = (input ?? '').trim();
  if (!trimmed) return '';
  const bare = trimmed.replace(/\/+$/, '');
  return /^https?:\/\//i.test(bare) ? bare : `https://${bare}`;
}

/** The browser address of the user's session on the platform; empty without id or address. */
export function sessionAddress(address: string | null | undefined, id: unknown): string {
  const base = (address ?? '').replace(/\/+$/, '');
  if (!base || id === undefined || id === null || id === '') return '';
  return `${base}/api/sandbox/config/redirect/${id}`;
}

const LOOPBACK = /^(localhost|127(?:\.\d{1,3}){3}|\[::1\])$/i;

export const INSECURE_ADDRESS_TEXT = '服务域名必须使用 https://（http:// 仅允许本机地址），以免认证码以明文传输';

/** https, or http to a loopback host only: anything else would send the auth code in clear. */
export function isSecurePlatformAddress(address: string): boolean {
  let url: URL;
  try {
    url = new URL(address);
  } catch {
    return false;
  }
  if (url.protocol === 'https:') return true;
  return url.protocol === 'http:' && LOOPBACK.test(url.hostname);
}

export const API_ERROR_MESSAGES: Record<string, string> = {
  '0000': '操作成功',
  '4010': '用户未登录，请重新登录',
  '4011': '登录已过期，请重新登录',
  '1001': '客户端不存在或已下架',
  '9999': '系统错误，请稍后重试',
};

const HTTP_STATUS_TEXT: Record<number, string> = {
  400: 'Bad Request', 401: 'Unauthorized', 403: 'Forbidden', 404: 'Not Found', 405: 'Method Not Allowed',
  408: 'Request Timeout', 409: 'Conflict', 413: 'Payload Too Large', 429: 'Too Many Requests',
  500: 'Internal Server Error', 501: 'Not Implemented', 502: 'Bad Gateway', 503: 'Service Unavailable',
  504: 'Gateway Timeout',
};

export const PLATFORM_TIMEOUT_MS = 30_000;

export interface PlatformRequestOptions {
  baseUrl: string;
  method?: 'POST';
  data?: unknown;
  params?: Record<string, string | number | boolean | null | undefined>;
  headers?: Record<string, string>;
  showError?: boolean;
  /** Where the failure is logged: the sign-in's action, or the start-up's background. */
  log: Log;
}

interface Envelope {
  code?: unknown;
  message?: unknown;
  data?: unknown;
}

/** One platform call; answers the envelope's data, throws an Error with the text to show. */
export async function platformRequest<T = unknown>(path: string, options: PlatformRequestOptions): Promise<T> {
  const log = options.log;
  try {
    if (!isSecurePlatformAddress(options.baseUrl)) throw new Error(INSECURE_ADDRESS_TEXT);
    let fullPath = path;
    if (options.params) {
      const q = Object.entries(options.params)
        .filter(([, v]) => v !== undefined && v !== null)
        .map(([k, v]) => `${encodeURIComponent(k)}=${encodeURIComponent(String(v))}`)
        .join('&');
      if (q) fullPath += `?${q}`;
    }
    let timer: ReturnType<typeof setTimeout> | undefined;
    const timeout = new Promise<never>((_, reject) => {
      timer = setTimeout(() => reject(new Error(`请求超时（${PLATFORM_TIMEOUT_MS / 1000} 秒）`)), PLATFORM_TIMEOUT_MS);
    });
    let answer;
    try {
      // The scheme is case-insensitive; the backend's address check reads it in lower case.
      const baseUrl = options.baseUrl.replace(/^[a-z]+:/i, (m) => m.toLowerCase());
      answer = await Promise.race([platform.postJson(baseUrl, fullPath, options.data ?? {}), timeout]);
    } catch (e) {
      throw e instanceof Error ? e : new Error(errorText(e));
    } finally {
      clearTimeout(timer);
    }
    if (answer.status < 200 || answer.status > 299) {
      throw new Error(`HTTP ${answer.status}: ${HTTP_STATUS_TEXT[answer.status] ?? ''}`.trimEnd());
    }
    const body = answer.body as Envelope | null;
    if (body === null || typeof body !== 'object') throw new Error('平台返回的不是有效的 JSON');
    const code = body.code === undefined || body.code === null ? '' : String(body.code);
    if (code !== '0000') {
      log.error('API Error:', body);
      const msg = typeof body.message === 'string' && body.message ? body.message : undefined;
      throw new Error(msg ?? API_ERROR_MESSAGES[code] ?? `请求失败 (错误码: ${code})`);
    }
    return body.data as T;
  } catch (e) {
    log.error('API Request Error:', e);
    throw e;
  }
}

export interface SandboxConfigValue {
  hostWithScheme: string;
  agentPort: number;
  vncPort: number;
  fileServerPort: number;
  apiKey: string;
  maxUsers: number;
}

export function buildSandboxConfigValue(s: SetupState): SandboxConfigValue {
  return {
    hostWithScheme: 'http://127.0.0.1',
    agentPort: s.agentPort,
    vncPort: s.proxyPort,
    fileServerPort: s.fileServerPort,
    apiKey: '',
    maxUsers: 1,
  };
}

export interface RegisterBody {
  username: string;
  password: string;
  savedKey?: string;
  sandboxConfigValue: SandboxConfigValue;
}

export interface RegisterData {
  configKey: string;
  id?: string | number;
  name?: string;
  online?: unknown;
  serverHost?: string;
  serverPort?: number;
  [k: string]: unknown;
}

export function registerClient(body: RegisterBody, opts: { baseUrl: string; suppressToast?: boolean; log: Log }) {
  return platformRequest<RegisterData>('/api/sandbox/config/reg', { baseUrl: opts.baseUrl, method: 'POST', data: body, showError: false, log: opts.log });
}

function registerBody(username: string, password: string, savedKey: string | null, s: SetupState): RegisterBody {
  // No saved key: the member is left out entirely, which tells the platform this is a new client.
  const body: RegisterBody = { username, password, sandboxConfigValue: buildSandboxConfigValue(s) };
  if (savedKey) body.savedKey = savedKey;
  return body;
}

export function loginErrorText(e: unknown): string {
  return errorMessage(e) ?? '登录失败，请检查网络连接';
}

const LOGIN_TOAST = 'loginLoading';

/**
 * Registers this client with the platform under the account and stores what it answers, then
 * restarts every service (unless `restart` is false: the wizard starts them at its finish). A
 * failed restart does not undo the sign-in; the sign-in's toast says so and why. `log` is the
 * sign-in's action's.
 */
export async function login(account: string, authCode: string, opts: { domain?: string; suppressToast?: boolean; restart?: boolean; log: Log }): Promise<RegisterData> {
  const log = opts.log;
  const silent = opts.suppressToast === true;
  let data: RegisterData;
  let savedKey: string | null;
  try {
    await initStore();
    const stored = await getString(STORE_KEYS.SETUP_SERVER_HOST);
    const address = normalizeDomain(opts.domain || stored || DEFAULT_PLATFORM_ADDRESS);
    if (address !== stored) {
      await setValue(STORE_KEYS.SETUP_SERVER_HOST, address);
      await saveStore();
    }
    savedKey = await readSavedKey(address, account);
    if (!silent) message.loading({ key: LOGIN_TOAST, content: '正在登录...', duration: 0, by: log });
    const state = await setupStorage.getState();
    data = await registerClient(registerBody(account, authCode, savedKey, state), { baseUrl: address, suppressToast: true, log });

    await authStorage.setUsername(account);
    await authStorage.setPassword(authCode);
    await authStorage.setConfigKey(data.configKey);
    await writeSavedKey(data.configKey, address, account);
    await authStorage.setUserInfo({ id: data.id, username: account, displayName: data.name, currentDomain: address });
    await authStorage.setOnlineStatus(data.online);
    console.log('[Auth] API 返回的 lanproxy 配置:', { serverHost: data.serverHost, serverPort: data.serverPort });
    if (hasValue(data.serverHost) && hasValue(data.serverPort)) {
      await saveLanproxyConfig(data.serverHost as string, data.serverPort as number);
    } else {
      log.warn('[Auth] API 未返回 serverHost/serverPort，lanproxy 配置未更新');
    }
  } catch (e) {
    const text = loginErrorText(e);
    log.error('[Auth] 登录失败:', e);
    if (!silent) message.error({ key: LOGIN_TOAST, content: text, by: log });
    throw e;
  }

  let restartFailure: string | null = null;
  if (opts.restart !== false) {
    console.log('[Auth] 正在重启所有服务...');
    restartFailure = await invokeLogged('services_restart_all', '[Auth] 服务重启完成', '[Auth] 服务重启失败:', log);
  }

  if (!silent) {
    if (restartFailure === null) message.success({ key: LOGIN_TOAST, content: '登录成功！', by: log });
    else message.warning({ key: LOGIN_TOAST, content: `登录成功，但服务启动失败: ${restartFailure}`, by: log });
  }
  console.log('[Auth] 登录成功:', {
    configKey: '****',
    name: data.name,
    online: data.online,
    serverHost: data.serverHost,
    serverPort: data.serverPort,
    isNewUser: !savedKey,
  });
  return data;
}

/** A service command that sign-in and sign-out go on without: answers its failure's text, or null. */
async function invokeLogged(cmd: 'services_restart_all' | 'services_stop_all', done: string, failed: string, log: Log): Promise<string | null> {
  try {
    await invoke(cmd);
    console.log(done);
    return null;
  } catch (e) {
    log.error(failed, e);
    return errorText(e);
  }
}

function hasValue(v: unknown) {
  return v !== undefined && v !== null && v !== '';
}

async function saveLanproxyConfig(host: string, port: number) {
  await setValue(STORE_KEYS.LANPROXY_SERVER_HOST, host);
  await setValue(STORE_KEYS.LANPROXY_SERVER_PORT, port);
  console.log('[Auth] lanproxy 服务器配置已保存:', { serverHost: host, serverPort: port });
}

/** A re-registration's outcome: the platform's answer, or why there is none (null: not signed in). */
export type SyncResult = { data: RegisterData } | { data: null; failure: string | null };

/**
 * Re-registers with the stored account at start-up (background work); never throws, never toasts.
 * No stored account or auth code is no failure (the user signed out); a registration that fails
 * answers its text, for the start-up to say.
 */
export async function syncConfig(_opts: { suppressToast?: boolean } = {}): Promise<SyncResult> {
  try {
    await initStore();
    const [account, authCode, configKey, state] = await Promise.all([
      authStorage.getUsername(),
      authStorage.getPassword(),
      authStorage.getConfigKey(),
      setupStorage.getState(),
    ]);
    const address = normalizeDomain(state.serverHost);
    if (!account || !authCode) {
      background.warn('[SyncConfig] 未登录，无法同步配置');
      return { data: null, failure: null };
    }
    const data = await registerClient(registerBody(account, authCode, configKey, state), { baseUrl: address, suppressToast: true, log: background });
    await authStorage.setConfigKey(data.configKey);
    await writeSavedKey(data.configKey, address, account);
    await authStorage.setOnlineStatus(data.online);
    const old = (await authStorage.getUserInfo()) ?? {};
    await authStorage.setUserInfo({ ...old, id: data.id, username: account, displayName: data.name, currentDomain: address });
    console.log('[SyncConfig] 配置同步成功:', { configKey: '****', online: data.online });
    return { data };
  } catch (e) {
    background.error('[SyncConfig] 配置同步失败:', e);
    return { data: null, failure: loginErrorText(e) };
  }
}

export interface AuthState {
  username: string | null;
  configKey: string | null;
  userInfo: UserInfo | null;
  isLoggedIn: boolean;
}

export async function getAuthState(): Promise<AuthState> {
  await initStore();
  const [username, configKey, userInfo] = await Promise.all([
    authStorage.getUsername(),
    authStorage.getConfigKey(),
    authStorage.getUserInfo(),
  ]);
  return { username, configKey, userInfo, isLoggedIn: !!username && !!configKey };
}

/**
 * Sign-out: stops every service, then forgets the sign-in. Services that could not be stopped do
 * not hold the sign-out back, but its toast says they run on, and why.
 */
export async function logout(log: Log): Promise<void> {
  console.log('[Auth] 退出登录，正在停止所有服务...');
  const stopFailure = await invokeLogged('services_stop_all', '[Auth] 所有服务已停止', '[Auth] 停止服务失败:', log);
  await initStore();
  await authStorage.clear();
  if (stopFailure === null) message.info({ content: '已退出登录', by: log });
  else message.warning({ content: `已退出登录，但服务停止失败: ${stopFailure}`, by: log });
}
