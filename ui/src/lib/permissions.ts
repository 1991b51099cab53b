// The privacy permissions the app may need, their states through a short cache, and the system
// settings panes that grant them.
import { errorText, invoke, opener } from '../ipc';
import { background, type Log } from './log';
import { getCurrentPlatform, type PlatformName } from './platformInfo';

export type PermissionStatus = 'granted' | 'denied' | 'pending' | 'unknown';
type Os = 'macos' | 'windows' | 'linux';

export interface PermissionConfig {
  id: string;
  name: string;
  displayName: string;
  description: string;
  required: boolean;
  platform: Os[];
}
export interface PermissionItem extends PermissionConfig {
  status: PermissionStatus;
  /** Its check failed (the status then reads not granted): the failure's text. */
  checkFailure?: string;
}

const ALL: Os[] = ['macos', 'windows', 'linux'];
const NO_LINUX: Os[] = ['macos', 'windows'];
const entry = (id: string, displayName: string, description: string, required: boolean, platform: Os[]): PermissionConfig => ({
  id,
  name: id,
  displayName,
  description,
  required,
  platform,
});

export const PERMISSION_CONFIGS: PermissionConfig[] = [
  entry('accessibility', '辅助功能', '用于远程控制时模拟键盘鼠标输入', true, ALL),
  entry('screen_recording', '屏幕录制', '用于远程桌面实时画面传输', true, ALL),
  entry('microphone', '麦克风', '用于语音通话和音频输入', false, ALL),
  entry('camera', '摄像头', '用于视频通话功能', false, ALL),
  entry('location', '位置信息', '用于定位相关功能', false, ALL),
  entry('notifications', '通知', '用于发送系统通知', false, NO_LINUX),
  entry('file_access', '完全磁盘访问', '用于文件传输和本地文件操作，需要在系统设置中授予完全磁盘访问权限', true, ALL),
  entry('network', '网络访问', '用于与服务器建立通信连接', true, ALL),
  entry('clipboard', '剪贴板', '用于跨设备剪贴板同步', false, NO_LINUX),
  entry('speech', '语音识别', '用于语音命令输入', false, NO_LINUX),
  entry('roverizuv', 'RoverIzuv', '用于 RoverIzuv 编辑器集成与自动化', false, ALL),
  entry('claude_code', 'Claude Code', '用于 Claude Code 编辑器集成与自动化', false, ALL),
  entry('keyboard_monitoring', '键盘监控', '用于全局快捷键监听', false, ALL),
];

export const KEY_PERMISSION_IDS = ['accessibility', 'screen_recording', 'file_access'];

/** Said when no way opened a permission's settings pane. */
export const NO_SETTINGS_PANE = '无法打开系统设置，请手动前往系统偏好设置';

const PANE = 'x-apple.systempreferences:com.apple.';
const SETTINGS_URLS: Record<string, string> = {
  accessibility: `${PANE}security.accessibility`,
  screen_recording: `${PANE}security.screenRecording`,
  microphone: `${PANE}security.privacy-microphone`,
  camera: `${PANE}security.privacy-camera`,
  location: `${PANE}security.privacy-location`,
  notifications: `${PANE}security.privacy-notifications`,
  file_access: `${PANE}security.privacy.files`,
  network: `${PANE}security.firewall`,
  clipboard: `${PANE}security.accessibility`,
  speech: `${PANE}security.privacy-speechRecognition`,
  roverizuv: `${PANE}security.privacy.all`,
  claude_code: `${PANE}security.privacy.all`,
  keyboard_monitoring: `${PANE}security.privacy.inputMonitoring`,
};

export const getSettingsUrl = (id: string): string | undefined => SETTINGS_URLS[id];
export const getFullDiskAccessUrl = () => `${PANE}preference.security?Privacy_AllFiles`;

/** The name the backend knows a permission by. */
export const backendName = (id: string) => (id === 'file_access' ? 'file_system_read' : id);

export function mapStatus(s: unknown): PermissionStatus {
  if (s === 'Authorized') return 'granted';
  if (s === 'Denied' || s === 'Restricted') return 'denied';
  if (s === 'Unavailable') return 'unknown';
  return 'pending';
}

export function getPlatformPermissionConfigs(platform: PlatformName): PermissionConfig[] {
  return PERMISSION_CONFIGS.filter((c) => (c.platform as string[]).includes(platform));
}

export class PermissionsService {
  permissionCache = new Map<string, PermissionStatus>();
  /** Why a cached status is not known: the failure of its check. */
  checkFailures = new Map<string, string>();
  cacheTimestamp = 0;
  cacheDuration = 5000;

  constructor(readonly platform: PlatformName) {
    // a warm-up nothing waits for
    invoke('permission_list').catch((e) => background.error('Failed to get all permissions:', e));
  }

  isCacheValid() {
    return Date.now() - this.cacheTimestamp < this.cacheDuration;
  }

  clearCache() {
    this.permissionCache.clear();
    this.checkFailures.clear();
    this.cacheTimestamp = 0;
  }

  async checkPermission(id: string, log: Log): Promise<PermissionStatus> {
    if (this.isCacheValid()) {
      const hit = this.permissionCache.get(id);
      if (hit) return hit;
    } else {
      this.permissionCache.clear();
      this.checkFailures.clear();
    }
    let status: PermissionStatus;
    try {
      // the backend answers a record; its status word is what maps
      const answer: unknown = await invoke('permission_check', { permission: backendName(id) });
      status = mapStatus(answer !== null && typeof answer === 'object' ? (answer as { status?: unknown }).status : undefined);
      this.checkFailures.delete(id);
    } catch (e) {
      log.error(`Failed to check permission ${id}:`, e);
      status = 'pending';
      this.checkFailures.set(id, errorText(e));
    }
    this.permissionCache.set(id, status);
    this.cacheTimestamp = Date.now();
    return status;
  }

  async checkAllPermissions(log: Log) {
    const items: PermissionItem[] = [];
    for (const c of getPlatformPermissionConfigs(this.platform)) {
      const status = await this.checkPermission(c.id, log);
      const failure = this.checkFailures.get(c.id);
      items.push({ ...c, status, ...(failure !== undefined && { checkFailure: failure }) });
    }
    const granted = items.filter((i) => i.status === 'granted');
    return {
      items,
      summary: {
        total: items.length,
        granted: granted.length,
        requiredGranted: granted.filter((i) => i.required).length,
        requiredTotal: items.filter((i) => i.required).length,
      },
    };
  }

  async openSystemSettings(id: string, log: Log): Promise<boolean> {
    try {
      await invoke('permission_open_settings', { permission: backendName(id) });
      return true;
    } catch (e) {
      log.error(`Failed to open system settings for ${id}:`, e);
    }
    const url = getSettingsUrl(id);
    if (url) {
      try {
        await opener.openUrl(url);
        return true;
      } catch (e) {
        log.error('Failed to open system settings:', e);
      }
    }
    log.warn(NO_SETTINGS_PANE);
    return false;
  }
}

let service: PermissionsService | null = null;
/** One service (and cache) for the whole UI, made on first use. */
export function permissionsService(): PermissionsService {
  return (service ??= new PermissionsService(getCurrentPlatform()));
}

export async function openFullDiskAccessPanel(log: Log): Promise<void> {
  if (getCurrentPlatform() !== 'macos') return;
  try {
    await invoke('permission_open_settings', { permission: 'file_system_read' });
    console.log('[Permissions] 已通过后端打开完全磁盘访问面板');
    return;
  } catch (e) {
    log.warn('[Permissions] 后端无法打开完全磁盘访问面板，改用 URL Scheme:', e);
  }
  try {
    await opener.openUrl(getFullDiskAccessUrl());
    console.log('[Permissions] 已通过 URL Scheme 打开完全磁盘访问面板');
  } catch (e) {
    log.error('[Permissions] 无法自动打开完全磁盘访问面板:', e);
    throw e;
  }
}
