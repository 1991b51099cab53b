// The page's view of the settings file. The page is its only writer; the backend reads the same
// in-memory store, so a value set here is visible to the next backend read before it is saved.
import { errorText, invoke, secret, store } from '../ipc';
import { message } from '../kit/feedback';
import { DEFAULT_PLATFORM_ADDRESS } from './config';
import { background, type Log } from './log';
import {
  AUTH_CODE_ACCOUNT,
  DEFAULT_MCP_PROXY_CONFIG,
  DEFAULT_PORTS,
  DEFAULT_MCP_PROXY_PORT,
  STORE_FILE,
  STORE_KEYS,
  savedKeyName,
} from './storeKeys';

export interface SetupState {
  completed: boolean;
  currentStep: number;
  serverHost: string;
  serverPort: number;
  agentPort: number;
  fileServerPort: number;
  proxyPort: number;
  workspaceDir: string;
}

export const DEFAULT_SETUP_STATE: SetupState = {
  completed: false,
  currentStep: 1,
  serverHost: DEFAULT_PLATFORM_ADDRESS,
  serverPort: 443,
  ...DEFAULT_PORTS,
  workspaceDir: '',
};

export interface UserInfo {
  id?: string | number;
  username?: string;
  displayName?: string;
  currentDomain?: string;
  [k: string]: unknown;
}

const NOT_INITIALISED = 'Store 未初始化，请先调用 initStore()';

let rid: number | null = null;
let loading: Promise<number> | null = null;

export async function initStore(): Promise<number> {
  if (rid !== null) return rid;
  if (!loading) {
    loading = (async () => {
      const id = await store.load(STORE_FILE);
      rid = id;
      await migrateAuthPassword(id);
      return id;
    })();
    loading.catch(() => {
      loading = null;
    });
  }
  return loading;
}

// An auth code from an older settings file moves into the secret store (at start-up: the first
// load is the page's own).
async function migrateAuthPassword(id: number) {
  try {
    const [value, exists] = await store.get(id, STORE_KEYS.AUTH_PASSWORD);
    if (!exists) return;
    if (typeof value === 'string' && value) await secret.set(AUTH_CODE_ACCOUNT, value);
    await store.delete(id, STORE_KEYS.AUTH_PASSWORD);
    await store.save(id);
  } catch (e) {
    background.error('[Store] 迁移认证码失败:', errorText(e));
  }
}

function handle(): number {
  if (rid === null) throw new Error(NOT_INITIALISED);
  return rid;
}

async function getRaw(key: string): Promise<unknown> {
  try {
    const [value, exists] = await store.get(handle(), key);
    return exists ? value : null;
  } catch {
    return null;
  }
}

export async function getString(key: string): Promise<string | null> {
  const v = await getRaw(key);
  return typeof v === 'string' ? v : null;
}
export async function getBool(key: string): Promise<boolean | null> {
  const v = await getRaw(key);
  return typeof v === 'boolean' ? v : null;
}
export async function getNumber(key: string): Promise<number | null> {
  const v = await getRaw(key);
  return typeof v === 'number' && Number.isFinite(v) ? v : null;
}
export async function getRecord<T>(key: string): Promise<T | null> {
  const v = await getRaw(key);
  return v !== null && typeof v === 'object' ? (v as T) : null;
}
export async function getAny(key: string): Promise<unknown> {
  return getRaw(key);
}
export async function setValue(key: string, value: unknown): Promise<void> {
  await store.set(handle(), key, value);
}
export async function deleteKey(key: string): Promise<void> {
  await store.delete(handle(), key);
}
export async function saveStore(): Promise<void> {
  await store.save(handle());
}

// ---- auth ----

export const authStorage = {
  getUsername: () => getString(STORE_KEYS.AUTH_USERNAME),
  setUsername: (v: string) => setValue(STORE_KEYS.AUTH_USERNAME, v),
  async getPassword(): Promise<string | null> {
    try {
      const v = await secret.get(AUTH_CODE_ACCOUNT);
      return typeof v === 'string' && v ? v : null;
    } catch {
      return null;
    }
  },
  setPassword: (v: string) => secret.set(AUTH_CODE_ACCOUNT, v),
  getConfigKey: () => getString(STORE_KEYS.AUTH_CONFIG_KEY),
  setConfigKey: (v: string) => setValue(STORE_KEYS.AUTH_CONFIG_KEY, v),
  getSavedKey: () => getString(STORE_KEYS.AUTH_SAVED_KEY),
  setSavedKey: (v: string) => setValue(STORE_KEYS.AUTH_SAVED_KEY, v),
  getSavedKeyFor: (address: string, user: string) => getString(savedKeyName(address, user)),
  async setSavedKeyFor(address: string, user: string, key: string) {
    await setValue(savedKeyName(address, user), key);
    await setValue(STORE_KEYS.AUTH_SAVED_KEY, key);
  },
  getUserInfo: () => getRecord<UserInfo>(STORE_KEYS.AUTH_USER_INFO),
  setUserInfo: (v: UserInfo) => setValue(STORE_KEYS.AUTH_USER_INFO, v),
  getOnlineStatus: () => getAny(STORE_KEYS.AUTH_ONLINE_STATUS),
  setOnlineStatus: (v: unknown) => setValue(STORE_KEYS.AUTH_ONLINE_STATUS, v ?? null),
  /** Sign-out: the client keys and the LAN proxy values stay for the next sign-in. */
  async clear() {
    await deleteKey(STORE_KEYS.AUTH_USERNAME);
    await secret.delete(AUTH_CODE_ACCOUNT);
    await deleteKey(STORE_KEYS.AUTH_CONFIG_KEY);
    await deleteKey(STORE_KEYS.AUTH_USER_INFO);
    await deleteKey(STORE_KEYS.AUTH_ONLINE_STATUS);
  },
};

export async function readSavedKey(address?: string, user?: string): Promise<string | null> {
  if (address && user) return authStorage.getSavedKeyFor(address, user);
  return authStorage.getSavedKey();
}

export async function writeSavedKey(key: string, address?: string, user?: string): Promise<void> {
  if (address && user) await authStorage.setSavedKeyFor(address, user, key);
  else await authStorage.setSavedKey(key);
}

// ---- setup ----

const SETUP_FIELDS: Record<keyof SetupState, string> = {
  completed: STORE_KEYS.SETUP_COMPLETED,
  currentStep: STORE_KEYS.SETUP_CURRENT_STEP,
  serverHost: STORE_KEYS.SETUP_SERVER_HOST,
  serverPort: STORE_KEYS.SETUP_SERVER_PORT,
  agentPort: STORE_KEYS.SETUP_AGENT_PORT,
  fileServerPort: STORE_KEYS.SETUP_FILE_SERVER_PORT,
  proxyPort: STORE_KEYS.SETUP_PROXY_PORT,
  workspaceDir: STORE_KEYS.SETUP_WORKSPACE_DIR,
};

export const setupStorage = {
  async isCompleted(): Promise<boolean> {
    return (await getBool(STORE_KEYS.SETUP_COMPLETED)) === true;
  },
  async setCompleted(v: boolean) {
    await setValue(STORE_KEYS.SETUP_COMPLETED, v);
    await saveStore();
  },
  async getCurrentStep(): Promise<number> {
    return (await getNumber(STORE_KEYS.SETUP_CURRENT_STEP)) ?? 1;
  },
  async setCurrentStep(n: number) {
    await setValue(STORE_KEYS.SETUP_CURRENT_STEP, n);
    await saveStore();
  },
  async getState(): Promise<SetupState> {
    const [completed, currentStep, serverHost, serverPort, agentPort, fileServerPort, proxyPort, workspaceDir] =
      await Promise.all([
        getBool(STORE_KEYS.SETUP_COMPLETED),
        getNumber(STORE_KEYS.SETUP_CURRENT_STEP),
        getString(STORE_KEYS.SETUP_SERVER_HOST),
        getNumber(STORE_KEYS.SETUP_SERVER_PORT),
        getNumber(STORE_KEYS.SETUP_AGENT_PORT),
        getNumber(STORE_KEYS.SETUP_FILE_SERVER_PORT),
        getNumber(STORE_KEYS.SETUP_PROXY_PORT),
        getString(STORE_KEYS.SETUP_WORKSPACE_DIR),
      ]);
    const d = DEFAULT_SETUP_STATE;
    return {
      completed: completed ?? d.completed,
      currentStep: currentStep ?? d.currentStep,
      serverHost: serverHost ?? d.serverHost,
      serverPort: serverPort ?? d.serverPort,
      agentPort: agentPort ?? d.agentPort,
      fileServerPort: fileServerPort ?? d.fileServerPort,
      proxyPort: proxyPort ?? d.proxyPort,
      workspaceDir: workspaceDir ?? d.workspaceDir,
    };
  },
  async setState(partial: Partial<SetupState>) {
    const entries = Object.entries(partial).filter(([, v]) => v !== undefined) as [keyof SetupState, unknown][];
    await Promise.all(entries.map(([k, v]) => setValue(SETUP_FIELDS[k], v)));
    await saveStore();
  },
  saveStep1(values: Partial<SetupState>) {
    return setupStorage.setState({ ...values, currentStep: 2 });
  },
  completeStep2() {
    return setupStorage.setCurrentStep(3);
  },
  complete() {
    return setupStorage.setState({ completed: true, currentStep: 3 });
  },
  getDepsShowAll: () => getBool(STORE_KEYS.SETUP_DEPS_SHOW_ALL),
  async setDepsShowAll(v: boolean) {
    await setValue(STORE_KEYS.SETUP_DEPS_SHOW_ALL, v);
    await saveStore();
  },
  async setDepsInstalled(v: boolean) {
    await setValue(STORE_KEYS.SETUP_DEPS_INSTALLED, v);
    await saveStore();
  },
  async setMcpProxyPort(port: number) {
    await setValue(STORE_KEYS.SETUP_MCP_PROXY_PORT, port);
    await saveStore();
  },
  async setMcpProxyConfig(config: string) {
    await setValue(STORE_KEYS.SETUP_MCP_PROXY_CONFIG, config);
    await saveStore();
  },
};

export const configStorage = {
  /** Scenes initialisation: the settings-format version and the scene values read once. */
  async init() {
    const version = await getString(STORE_KEYS.CONFIG_VERSION);
    if (version !== '1') {
      await setValue(STORE_KEYS.CONFIG_VERSION, '1');
      await saveStore();
    }
    await getString(STORE_KEYS.CONFIG_CURRENT_SCENE);
    await getAny(STORE_KEYS.CONFIG_CUSTOM_SCENES);
  },
};

// ---- setup operations (each prepares the store first) ----

export type Step1Config = Pick<SetupState, 'serverHost' | 'agentPort' | 'fileServerPort' | 'proxyPort' | 'workspaceDir'>;

export async function isSetupCompleted(): Promise<boolean> {
  try {
    await initStore();
    return await setupStorage.isCompleted();
  } catch (e) {
    background.error('[Setup] 检查初始化状态失败:', e);
    return false;
  }
}

export async function getCurrentStep(): Promise<number> {
  try {
    await initStore();
    return await setupStorage.getCurrentStep();
  } catch (e) {
    background.error('[Setup] 获取当前步骤失败:', e);
    return 1;
  }
}

/** A setup write on the prepared store; a failure is logged (with the caller's Log) and passed on. */
async function passOn(failLog: string, log: Log, work: () => Promise<void>): Promise<void> {
  try {
    await initStore();
    await work();
  } catch (e) {
    log.error(failLog, e);
    throw e;
  }
}

export function saveStep1Config(values: Partial<SetupState>, log: Log): Promise<void> {
  return passOn('[Setup] 保存步骤1配置失败:', log, async () => {
    await setupStorage.saveStep1(values);
    console.log('[Setup] 步骤1配置已保存:', values);
  });
}

export async function getStep1Config(): Promise<Step1Config> {
  try {
    await initStore();
    const s = await setupStorage.getState();
    return {
      serverHost: s.serverHost,
      agentPort: s.agentPort,
      fileServerPort: s.fileServerPort,
      proxyPort: s.proxyPort,
      workspaceDir: s.workspaceDir,
    };
  } catch {
    const d = DEFAULT_SETUP_STATE;
    return {
      serverHost: d.serverHost,
      agentPort: d.agentPort,
      fileServerPort: d.fileServerPort,
      proxyPort: d.proxyPort,
      workspaceDir: d.workspaceDir,
    };
  }
}

export async function getDepsShowAll(): Promise<boolean | null> {
  try {
    await initStore();
    return await setupStorage.getDepsShowAll();
  } catch (e) {
    background.error('[Setup] 获取依赖显示状态失败:', e);
    return null;
  }
}

/** Saves the dependency list's show-all flag; a failure is logged and answered false, never thrown. */
export async function setDepsShowAll(v: boolean, log: Log): Promise<boolean> {
  try {
    await initStore();
    await setupStorage.setDepsShowAll(v);
    return true;
  } catch (e) {
    log.error('[Setup] 保存依赖显示状态失败:', e);
    return false;
  }
}

export function completeStep2(log: Log): Promise<void> {
  return passOn('[Setup] 完成步骤2失败:', log, async () => {
    await setupStorage.completeStep2();
    console.log('[Setup] 步骤2已完成');
  });
}

export async function completeSetup(log: Log): Promise<void> {
  console.log('[Setup] completeSetup: 开始');
  try {
    console.log('[Setup] completeSetup: 调用 initStore');
    await initStore();
    console.log('[Setup] completeSetup: 调用 setupStorage.complete');
    await setupStorage.complete();
    console.log('[Setup] 初始化已完成');
  } catch (e) {
    log.error('[Setup] 完成初始化失败:', e);
    throw e;
  }
  console.log('[Setup] completeSetup: 结束');
}

/** The backend's answer to a folder dialog closed without a choice. */
export const FOLDER_DIALOG_CANCELLED = '目录选择被取消';

/**
 * The folder the user picks; null when the dialog is cancelled (nothing to say) or fails (said
 * here, as the picking action's failure).
 */
export async function selectDirectory(log: Log): Promise<string | null> {
  try {
    return await invoke('dialog_select_directory');
  } catch (e) {
    if (e === FOLDER_DIALOG_CANCELLED) {
      console.log('[Setup] 目录选择已取消');
      return null;
    }
    log.error('[Setup] 选择目录失败:', e);
    message.error({ content: `选择目录失败: ${errorText(e)}`, by: log });
    return null;
  }
}

export function saveCurrentStep(n: number, log: Log): Promise<void> {
  return passOn('[Setup] 保存步骤进度失败:', log, async () => {
    await setupStorage.setCurrentStep(n);
    console.log('[Setup] 步骤进度已保存:', n);
  });
}

/** Written by the wizard itself (its entry, the end of its dependency phase): background work. */
export function setDepsInstalled(v: boolean): Promise<void> {
  return passOn('[Setup] 保存依赖安装状态失败:', background, async () => {
    await setupStorage.setDepsInstalled(v);
    console.log('[Setup] 依赖安装状态已保存:', v);
  });
}

/** Writes the MCP proxy's defaults where nothing is stored; answers the failure's text, or null. */
export async function initMcpProxyDefaults(log: Log): Promise<string | null> {
  try {
    await initStore();
    if ((await getAny(STORE_KEYS.SETUP_MCP_PROXY_PORT)) === null) {
      await setupStorage.setMcpProxyPort(DEFAULT_MCP_PROXY_PORT);
      console.log('[Setup] MCP Proxy 端口已设置默认值:', DEFAULT_MCP_PROXY_PORT);
    }
    const config = await getString(STORE_KEYS.SETUP_MCP_PROXY_CONFIG);
    if (!config) {
      await setupStorage.setMcpProxyConfig(DEFAULT_MCP_PROXY_CONFIG);
      console.log('[Setup] MCP Proxy 配置已设置默认值');
    }
    return null;
  } catch (e) {
    log.error('[Setup] 初始化 MCP Proxy 默认配置失败:', e);
    return errorText(e);
  }
}

/**
 * The preparation once setup is complete: the settings-format version and the MCP proxy defaults.
 * Answers the first failure's text, or null. At start-up it is background work; after the wizard
 * it is part of the finish the user started.
 */
export async function prepareStore(log: Log): Promise<string | null> {
  try {
    await initStore();
    await configStorage.init();
  } catch (e) {
    log.error('初始化存储服务失败:', e);
    return errorText(e);
  }
  return initMcpProxyDefaults(log);
}

/** The stored MCP proxy configuration, or the built-in default when empty. */
export async function getMcpProxyConfig(): Promise<string> {
  await initStore();
  return (await getString(STORE_KEYS.SETUP_MCP_PROXY_CONFIG)) || DEFAULT_MCP_PROXY_CONFIG;
}
