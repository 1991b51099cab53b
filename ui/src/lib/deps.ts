// The dependency catalogue of the setup wizard, its sequential check, and the page-side wrappers of
// the dependency and service commands. No wrapper shows a message.
import type { InstallResult, PackageCheck, RuntimeInstallResult, ServiceInfoDto, ShellInstallerCheck, VersionResult } from '../commands';
import { errorText, invoke } from '../ipc';
import { NODE_DOWNLOAD_URL, UV_INSTALL_URL } from './config';
import type { Log } from './log';
import { getMcpProxyConfig } from './store';

export type DependencyType = 'system' | 'npm-local' | 'npm-global' | 'shell-installer';
export type DependencyStatus = 'checking' | 'installed' | 'missing' | 'outdated' | 'installing' | 'bundled' | 'error';

export interface DependencyEntry {
  name: string;
  displayName: string;
  type: DependencyType;
  description: string;
  required: boolean;
  minVersion?: string;
  binName?: string;
  installUrl?: string;
  installerUrl?: string;
}

export interface DependencyRow extends DependencyEntry {
  status: DependencyStatus;
  version?: string | null;
  meetsRequirement?: boolean;
  binPath?: string | null;
  errorMessage?: string;
  latestVersion?: string;
}

// The wizard's catalogue, also the client page's pre-check and every restart's: its engine package
// is "mirelcode", the one the wizard installs (the dependencies page lists its own).
export const SETUP_DEPENDENCIES: DependencyEntry[] = [
  {
    name: 'nodejs',
    displayName: 'Node.js',
    type: 'system',
    description: 'JavaScript 运行环境，用于运行 npm 包和服务',
    required: true,
    minVersion: '22.0.0',
    installUrl: NODE_DOWNLOAD_URL,
  },
  {
    name: 'uv',
    displayName: 'uv',
    type: 'system',
    description: '高性能 Python 包管理器，用于管理 Python 环境和依赖',
    required: true,
    minVersion: '0.5.0',
    installUrl: UV_INSTALL_URL,
  },
  { name: 'mcp-stdio-proxy', displayName: 'MCP 服务', type: 'npm-local', description: 'MCP 协议转换工具（应用内安装）', required: true, minVersion: '0.1.48', binName: 'mcp-proxy' },
  { name: 'mirel-file-server', displayName: '文件服务', type: 'npm-local', description: 'Agent 工作目录文件远程管理服务（应用内安装）', required: true, binName: 'mirel-file-server' },
  { name: 'mirelcode', displayName: 'Agent 引擎', type: 'npm-local', description: 'Agent 执行引擎（应用内安装）', required: true, binName: 'mirelcode' },
  { name: 'claude-code-acp-ts', displayName: 'ACP 协议', type: 'npm-local', description: 'Agent 引擎统一适配服务（应用内安装）', required: true, binName: 'claude-code-acp-ts' },
];

// The dependencies page names its engine package "roverizuv"; everything else is the same list.
export const DEPENDENCIES_PAGE_CATALOGUE: DependencyEntry[] = SETUP_DEPENDENCIES.map((d) =>
  d.name === 'mirelcode' ? { ...d, name: 'roverizuv', binName: 'roverizuv' } : d,
);

export const SERVICE_DISPLAY_NAMES: Record<string, string> = {
  MirelFileServer: '文件服务',
  MirelLanproxy: '代理服务',
  Drovik: 'Agent 服务',
  McpProxy: 'MCP 服务',
};

/** True when latest is newer than current, part by part; non-numeric or missing parts count 0. */
export function isNewerVersion(current: string, latest: string): boolean {
  const parse = (v: string) => v.split('.').map((p) => (/^\d+$/.test(p.trim()) ? Number(p) : 0));
  const a = parse(current);
  const b = parse(latest);
  for (let i = 0; i < Math.max(a.length, b.length); i++) {
    const x = a[i] ?? 0;
    const y = b[i] ?? 0;
    if (y !== x) return y > x;
  }
  return false;
}

// ---- wrappers ----

export type { InstallResult, PackageCheck, RuntimeInstallResult, ShellInstallerCheck, VersionResult } from '../commands';

// Every wrapper logs its failure with the caller's Log: a control's action passes its own,
// background work passes `background`. A check that fails logs and fails on, so that the dependency
// check marks its row and a screen keeps what it showed.
async function detect(cmd: 'dependency_node_detect' | 'dependency_uv_detect', label: string, log: Log): Promise<VersionResult> {
  try {
    const r = await invoke(cmd);
    console.log(`[Dependencies] ${label} 检测结果:`, r);
    return r;
  } catch (e) {
    log.error(`[Dependencies] 检测 ${label} 失败:`, e);
    throw e;
  }
}

export const checkNodeVersion = (log: Log) => detect('dependency_node_detect', 'Node.js', log);
export const checkUvVersion = (log: Log) => detect('dependency_uv_detect', 'uv', log);

async function autoInstall(cmd: 'node_install_auto' | 'uv_install_auto', label: string, log: Log): Promise<RuntimeInstallResult> {
  console.log(`[Dependencies] 开始自动安装 ${label}...`);
  try {
    const r = await invoke(cmd);
    if (r.success) console.log(`[Dependencies] ${label} 自动安装成功:`, r.version);
    else log.error(`[Dependencies] ${label} 自动安装失败:`, r.error);
    return r;
  } catch (e) {
    log.error(`[Dependencies] 自动安装 ${label} 异常:`, e);
    return { success: false, version: null, error: errorText(e) };
  }
}

export const autoInstallNode = (log: Log) => autoInstall('node_install_auto', 'Node.js', log);
export const autoInstallUv = (log: Log) => autoInstall('uv_install_auto', 'uv', log);

export async function initLocalNpmEnv(log: Log): Promise<void> {
  try {
    await invoke('dependency_local_env_init');
  } catch (e) {
    log.error('[Dependencies] 初始化 npm 环境失败:', e);
    throw e;
  }
}

export async function checkLocalNpmPackage(name: string, log: Log): Promise<PackageCheck> {
  try {
    const r = await invoke('dependency_local_check', { packageName: name });
    console.log(`[Dependencies] ${name} 检测结果:`, r);
    return r;
  } catch (e) {
    log.error(`[Dependencies] 检测 ${name} 失败:`, e);
    throw e;
  }
}

export async function installLocalNpmPackage(name: string, log: Log): Promise<InstallResult> {
  console.log(`[Dependencies] 开始安装 ${name}...`);
  try {
    const r = await invoke('dependency_local_install', { packageName: name });
    if (r.success) console.log(`[Dependencies] ${name} 安装成功:`, r);
    else log.error(`[Dependencies] ${name} 安装失败:`, r);
    return r;
  } catch (e) {
    log.error(`[Dependencies] 安装 ${name} 失败:`, e);
    return { success: false, version: null, binPath: null, error: errorText(e) };
  }
}

export async function checkShellInstallerPackage(bin: string, log: Log): Promise<ShellInstallerCheck> {
  try {
    const r = await invoke('dependency_shell_installer_check', { binName: bin });
    console.log(`[Dependencies] ${bin} (shell) 检测结果:`, r);
    return r;
  } catch (e) {
    log.error(`[Dependencies] 检测 ${bin} (shell) 失败:`, e);
    throw e;
  }
}

export async function installShellInstallerPackage(installerUrl: string, bin: string, log: Log): Promise<InstallResult> {
  console.log(`[Dependencies] 开始通过 shell 脚本安装 ${bin}...`);
  try {
    const r = await invoke('dependency_shell_installer_install', { installerUrl, binName: bin });
    if (r.success) console.log(`[Dependencies] ${bin} 安装成功:`, r);
    else log.error(`[Dependencies] ${bin} 安装失败:`, r);
    return r;
  } catch (e) {
    log.error(`[Dependencies] 安装 ${bin} 失败:`, e);
    return { success: false, version: null, binPath: null, error: errorText(e) };
  }
}

/** The newest published version; null when unknown, and then no update is offered. */
export async function checkLatestNpmVersion(name: string, log: Log): Promise<string | null> {
  try {
    return await invoke('dependency_local_check_latest', { packageName: name });
  } catch (e) {
    log.warn(`[Dependencies] 查询 ${name} 最新版本失败:`, e);
    return null;
  }
}

export interface ServiceRow {
  serviceType: string;
  state: string;
  pid?: number | null;
}

/** The page's rows of a status list (a poll's answer or an event's payload). */
export function serviceRows(list: ServiceInfoDto[] | unknown): ServiceRow[] {
  return (Array.isArray(list) ? (list as ServiceInfoDto[]) : []).map((s) => ({ serviceType: s.service_type, state: s.state, pid: s.pid }));
}

/** The services' states; a failed query fails on, so that the page keeps what it showed. */
export async function getServicesStatus(log: Log): Promise<ServiceRow[]> {
  try {
    const rows = serviceRows(await invoke('services_status_all'));
    console.log('[Services] ========== 获取到服务状态 ==========');
    rows.forEach((r, i) => {
      const name = SERVICE_DISPLAY_NAMES[r.serviceType] ?? r.serviceType;
      console.log(`[Services] ${i + 1}. ${name}: ${r.state}${r.pid ? ` (PID: ${r.pid})` : ''}`);
    });
    console.log(`[Services] 运行中: ${rows.filter((r) => r.state === 'Running').length}/${rows.length}`);
    console.log('[Services] ======================================');
    return rows;
  } catch (e) {
    log.error('[Services] 获取服务状态失败:', e);
    throw e;
  }
}

export async function stopAllServices(log: Log): Promise<void> {
  try {
    await invoke('services_stop_all');
    console.log('[Services] 所有服务已停止');
  } catch (e) {
    log.error('[Services] 停止服务失败:', e);
    throw e;
  }
}

// ---- the check ----

export async function checkAllSetupDependencies(catalogue: DependencyEntry[], log: Log): Promise<DependencyRow[]> {
  const rows: DependencyRow[] = [];
  for (const entry of catalogue) {
    console.log(`[Dependencies] 开始检测: ${entry.name} (type: ${entry.type})`);
    const row: DependencyRow = { ...entry, status: 'checking' };
    try {
      if (entry.type === 'system') {
        const r = entry.name === 'nodejs' ? await checkNodeVersion(log) : entry.name === 'uv' ? await checkUvVersion(log) : null;
        if (r) {
          row.status = r.installed && r.meetsRequirement ? 'installed' : r.installed ? 'outdated' : 'missing';
          row.version = r.version;
          row.meetsRequirement = r.meetsRequirement;
          if (row.status === 'outdated') row.errorMessage = `版本 ${r.version} 低于要求的 ${entry.minVersion}`;
        }
      } else if (entry.type === 'npm-local' || entry.type === 'npm-global') {
        const r = await checkLocalNpmPackage(entry.name, log);
        row.status = r.bundled ? 'bundled' : r.installed ? 'installed' : 'missing';
        row.version = r.version;
        row.binPath = r.binPath;
      } else {
        const r = await checkShellInstallerPackage(entry.binName ?? entry.name, log);
        row.status = r.installed ? 'installed' : 'missing';
        row.version = r.version;
        row.binPath = r.binPath;
      }
    } catch (e) {
      row.status = 'error';
      row.errorMessage = errorText(e) || '检测失败';
    }
    console.log(`[Dependencies] 检测完成: ${entry.name} -> ${row.status}`, row.version ?? '');
    rows.push(row);
  }
  console.log(`[Dependencies] 全部检测完成, 共 ${rows.length} 项:`, rows.map((r) => `${r.name}:${r.status}`).join(', '));
  return rows;
}

export const isReady = (s: DependencyStatus) => s === 'installed' || s === 'bundled';

export async function checkRequiredDependencies(log: Log): Promise<{ allInstalled: boolean; missingDeps: DependencyRow[] }> {
  const rows = await checkAllSetupDependencies(SETUP_DEPENDENCIES, log);
  const missingDeps = rows.filter((r) => r.required && !isReady(r.status));
  return { allInstalled: missingDeps.length === 0, missingDeps };
}

/** What a restart's pre-check found: required dependencies not there, and why some could not be checked. */
export interface PreCheck {
  /** Display names of the required dependencies found missing or too old. */
  missing: string[];
  /** Why a check failed: of such a dependency nothing is known, so it is not counted missing. */
  unchecked: string[];
}

/** A check that failed is not a state: it is said as a failure of its own, with its reason. */
export const uncheckedText = (reasons: string[]) => `检测依赖失败: ${[...new Set(reasons)].join('；')}`;

/** What a restart that went ahead without required dependencies tells the user. */
export const missingText = (names: string[]) => `缺少必需依赖: ${names.join('、')}`;

/** What a pre-check found that the user must hear of, or null when all is well. */
export function preCheckText({ missing, unchecked }: PreCheck): string | null {
  const parts = [...(missing.length ? [missingText(missing)] : []), ...(unchecked.length ? [uncheckedText(unchecked)] : [])];
  return parts.length ? parts.join('，') : null;
}

/** Splits required rows that are not ready into the missing ones and those whose check failed. */
export function notReady(rows: DependencyRow[]): { missing: DependencyRow[]; unchecked: DependencyRow[] } {
  const required = rows.filter((r) => r.required && !isReady(r.status));
  return { missing: required.filter((r) => r.status !== 'error'), unchecked: required.filter((r) => r.status === 'error') };
}

/**
 * Restart of every service. The dependency pre-check never holds the start back: it answers what
 * it found (PreCheck), for the caller to show.
 */
export async function restartAllServices(log: Log): Promise<PreCheck> {
  console.log('[Dependencies] restartAllServices: 开始');
  console.log('[Dependencies] restartAllServices: 调用 checkRequiredDependencies');
  const found: PreCheck = { missing: [], unchecked: [] };
  try {
    const { missingDeps } = await checkRequiredDependencies(log);
    console.log('[Dependencies] restartAllServices: checkRequiredDependencies 已返回');
    const { missing, unchecked } = notReady(missingDeps);
    found.missing = missing.map((d) => d.displayName);
    found.unchecked = unchecked.map((d) => d.errorMessage || '检测失败');
    if (found.missing.length) log.warn(`[Dependencies] 依赖预检: 缺少 ${found.missing.join(', ')}，仍尝试启动服务`);
  } catch (e) {
    log.warn('[Dependencies] 依赖预检失败，仍尝试启动服务:', e);
    found.unchecked = [errorText(e) || '检测失败'];
  }
  try {
    console.log('[Dependencies] restartAllServices: 获取 MCP Proxy 配置');
    const config = await getMcpProxyConfig();
    console.log('[Dependencies] MCP Proxy 配置: 已获取');
    console.log('[Dependencies] 调用 services_restart_all...');
    await invoke('services_restart_all', { mcpProxyConfig: config });
    console.log('[Dependencies] 服务启动命令已发送');
  } catch (e) {
    log.error('[Dependencies] 重启服务失败:', e);
    throw e;
  }
  console.log('[Dependencies] restartAllServices: 结束');
  return found;
}
