// Every backend command the page calls: its argument keys and the answer's shape. `invoke` in
// ipc.ts takes only these names and these arguments, and the contract test checks the names and
// keys against the backend's own command table.

export interface ServiceInfoDto {
  service_type: string;
  /** "Running", "Stopped", … or "Error(\"…\")" with the backend's text. */
  state: string;
  pid: number | null;
}

export interface VersionResult {
  installed: boolean;
  version: string | null;
  meetsRequirement: boolean;
}

/** An npm package's install (or a bundled program found in its place). */
export interface InstallResult {
  success: boolean;
  version: string | null;
  binPath: string | null;
  error: string | null;
}

/** The bundled Node.js or uv runtime made ready. */
export interface RuntimeInstallResult {
  success: boolean;
  version: string | null;
  error: string | null;
}

export interface ShellInstallerCheck {
  installed: boolean;
  version: string | null;
  binPath: string | null;
}

export interface PackageCheck extends ShellInstallerCheck {
  /** A program among the application's own provides the package. */
  bundled: boolean;
}

export interface PermissionStateDto {
  permission: string;
  /** "Authorized", "Denied", "Restricted", "NotDetermined" or "Unavailable". */
  status: string;
  can_request: boolean;
  granted_at: string | null;
}

export interface PreflightCheck {
  id: string;
  name: string;
  category: string;
  /** "Pass" or "Fail". */
  status: string;
  message: string;
  fix_hint: string | null;
  auto_fixable: boolean;
}
export interface PreflightResult {
  passed: boolean;
  checks: PreflightCheck[];
}

export interface UpdateInfo {
  version: string;
  currentVersion?: string;
  date?: string | null;
  body?: string | null;
}

export interface PlatformAnswer {
  status: number;
  body: unknown;
}

type None = Record<never, never>;

export interface CommandMap {
  autolaunch_get: { args: None; answer: boolean };
  /** Answers the value it was given. */
  autolaunch_set: { args: { enabled: boolean }; answer: boolean };
  check_network_cn: { args: None; answer: boolean };
  dependency_local_check: { args: { packageName: string }; answer: PackageCheck };
  dependency_local_check_latest: { args: { packageName: string }; answer: string | null };
  dependency_local_env_init: { args: None; answer: boolean };
  dependency_local_install: { args: { packageName: string }; answer: InstallResult };
  dependency_node_detect: { args: None; answer: VersionResult };
  dependency_shell_installer_check: { args: { binName: string }; answer: ShellInstallerCheck };
  dependency_shell_installer_install: { args: { installerUrl: string; binName: string }; answer: InstallResult };
  dependency_uv_detect: { args: None; answer: VersionResult };
  /** A cancelled dialog rejects with "目录选择被取消". */
  dialog_select_directory: { args: None; answer: string };
  log_dir_get: { args: None; answer: string };
  node_install_auto: { args: None; answer: RuntimeInstallResult };
  open_log_directory: { args: None; answer: true };
  permission_check: { args: { permission: string }; answer: PermissionStateDto };
  permission_list: { args: None; answer: PermissionStateDto[] };
  permission_open_settings: { args: { permission: string }; answer: null };
  preflight_check: { args: None; answer: PreflightResult };
  read_logs: { args: { count?: number }; answer: string[] };
  services_restart_all: { args: { mcpProxyConfig?: string }; answer: null };
  services_status_all: { args: None; answer: ServiceInfoDto[] };
  services_stop_all: { args: None; answer: true };
  uv_install_auto: { args: None; answer: RuntimeInstallResult };

  'plugin:app|name': { args: None; answer: string };
  'plugin:app|version': { args: None; answer: string };
  'plugin:store|load': { args: { path: string; options?: Record<string, unknown> }; answer: number };
  'plugin:store|get': { args: { rid: number; key: string }; answer: [unknown, boolean] };
  'plugin:store|set': { args: { rid: number; key: string; value: unknown }; answer: null };
  'plugin:store|delete': { args: { rid: number; key: string }; answer: boolean };
  'plugin:store|save': { args: { rid: number }; answer: null };
  'plugin:secret|get': { args: { account: string }; answer: string | null };
  'plugin:secret|set': { args: { account: string; secret: string }; answer: null };
  'plugin:secret|delete': { args: { account: string }; answer: null };
  'plugin:opener|open_url': { args: { url: string }; answer: null };
  'plugin:process|restart': { args: None; answer: null };
  'plugin:process|exit': { args: { code?: number }; answer: null };
  'plugin:updater|check': { args: None; answer: UpdateInfo | null };
  'plugin:updater|download_and_install': { args: None; answer: null };
  'plugin:platform|post_json': { args: { baseUrl: string; path: string; body: unknown }; answer: PlatformAnswer };
}

export type Command = keyof CommandMap;
export type ArgsOf<K extends Command> = CommandMap[K]['args'];
export type AnswerOf<K extends Command> = CommandMap[K]['answer'];

/** The argument keys of each command at run time (the types above vanish in the build). */
export const COMMAND_ARGS = {
  autolaunch_get: [],
  autolaunch_set: ['enabled'],
  check_network_cn: [],
  dependency_local_check: ['packageName'],
  dependency_local_check_latest: ['packageName'],
  dependency_local_env_init: [],
  dependency_local_install: ['packageName'],
  dependency_node_detect: [],
  dependency_shell_installer_check: ['binName'],
  dependency_shell_installer_install: ['installerUrl', 'binName'],
  dependency_uv_detect: [],
  dialog_select_directory: [],
  log_dir_get: [],
  node_install_auto: [],
  open_log_directory: [],
  permission_check: ['permission'],
  permission_list: [],
  permission_open_settings: ['permission'],
  preflight_check: [],
  read_logs: ['count'],
  services_restart_all: ['mcpProxyConfig'],
  services_status_all: [],
  services_stop_all: [],
  uv_install_auto: [],
  'plugin:app|name': [],
  'plugin:app|version': [],
  'plugin:store|load': ['path', 'options'],
  'plugin:store|get': ['rid', 'key'],
  'plugin:store|set': ['rid', 'key', 'value'],
  'plugin:store|delete': ['rid', 'key'],
  'plugin:store|save': ['rid'],
  'plugin:secret|get': ['account'],
  'plugin:secret|set': ['account', 'secret'],
  'plugin:secret|delete': ['account'],
  'plugin:opener|open_url': ['url'],
  'plugin:process|restart': [],
  'plugin:process|exit': ['code'],
  'plugin:updater|check': [],
  'plugin:updater|download_and_install': [],
  'plugin:platform|post_json': ['baseUrl', 'path', 'body'],
} as const satisfies { [K in Command]: readonly (keyof ArgsOf<K>)[] };

// The run-time lists name every key of the types, not only some: a key added to a type and
// forgotten here fails the type check.
type Same<A, B> = [A] extends [B] ? ([B] extends [A] ? true : false) : false;
type ListedAll = { [K in Command]: Same<(typeof COMMAND_ARGS)[K][number], keyof ArgsOf<K>> }[Command];
const listedAll: ListedAll = true;
void listedAll;
