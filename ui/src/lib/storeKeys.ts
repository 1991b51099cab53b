export const STORE_FILE = 'mirel_store.bin';

export const STORE_KEYS = {
  SETUP_COMPLETED: 'setup.completed',
  SETUP_CURRENT_STEP: 'setup.current_step',
  SETUP_SERVER_HOST: 'setup.server_host',
  SETUP_SERVER_PORT: 'setup.server_port',
  SETUP_AGENT_PORT: 'setup.agent_port',
  SETUP_FILE_SERVER_PORT: 'setup.file_server_port',
  SETUP_PROXY_PORT: 'setup.proxy_port',
  SETUP_WORKSPACE_DIR: 'setup.workspace_dir',
  SETUP_MCP_PROXY_PORT: 'setup.mcp_proxy_port',
  SETUP_MCP_PROXY_CONFIG: 'setup.mcp_proxy_config',
  SETUP_DEPS_SHOW_ALL: 'setup.deps_show_all',
  SETUP_DEPS_INSTALLED: 'setup.deps_installed',
  SETUP_FILE_SERVER_CAPTURE_OUTPUT: 'setup.file_server_capture_output',
  SETUP_NPM_REGISTRY: 'setup.npm_registry',
  DEPENDENCY_NPM_REGISTRY: 'dependency.npm_registry',
  LANPROXY_SERVER_HOST: 'lanproxy.server_host',
  LANPROXY_SERVER_PORT: 'lanproxy.server_port',
  AUTH_USERNAME: 'auth.username',
  AUTH_PASSWORD: 'auth.password',
  AUTH_CONFIG_KEY: 'auth.config_key',
  AUTH_SAVED_KEY: 'auth.saved_key',
  AUTH_SAVED_KEYS_PREFIX: 'auth.saved_keys.',
  AUTH_USER_INFO: 'auth.user_info',
  AUTH_ONLINE_STATUS: 'auth.online_status',
  CONFIG_VERSION: 'config.version',
  CONFIG_CURRENT_SCENE: 'config.current_scene',
  CONFIG_CUSTOM_SCENES: 'config.custom_scenes',
} as const;

/** Secret-store account of the platform auth code. */
export const AUTH_CODE_ACCOUNT = 'auth_code';

/** The local ports when the settings hold none (the backend's own table has the same values). */
export const DEFAULT_PORTS = { agentPort: 60001, fileServerPort: 60000, proxyPort: 60002 } as const;

export const DEFAULT_MCP_PROXY_PORT = 18099;

export const DEFAULT_MCP_PROXY_CONFIG =
  '{"mcpServers":{"chrome-devtools":{"command":"npx","args":["-y","chrome-devtools-mcp@latest"]}}}';

/**
 * Host part of the per-host saved client key: the URL's host name, or for an address that does
 * not parse, the address without its scheme and with ":" and "/" turned into "_".
 */
export function savedKeyHostPart(address: string): string {
  try {
    const host = new URL(address).hostname;
    if (host) return host;
  } catch {
    // falls through to the textual form
  }
  return address.replace(/^https?:\/\//, '').replace(/[:/]/g, '_');
}

export function savedKeyName(address: string, user: string): string {
  return `${STORE_KEYS.AUTH_SAVED_KEYS_PREFIX}${savedKeyHostPart(address)}_${user}`;
}
