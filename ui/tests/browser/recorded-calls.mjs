// The calls whose real answers the scripted stand-in's are held against (recordBackend in
// harness.mjs), and why the page's other commands are not among them. The contract test checks
// that every command of the page's command map is in one list or the other.

/**
 * One call a line: [command, arguments, 'answer' or 'reject' (what the backend must do, else the
 * recording fails), where it runs]. Where: 'stack' is the application core with what a run needs
 * (withStack: stand-in sidecars, the bundled Node.js runtime, a loopback npm registry, a settings
 * program that only exits, a LAN proxy configured, and the folder dialog answering a folder);
 * 'bare' is a copy of the harness with nothing beside it (no runtimes, nothing installed, the
 * folder dialog cancelled). The order gives later calls what they need. `ctx`: what is known only
 * at run time (the platform's address, the folder the dialog picks).
 */
export const RECORDED_CALLS = (ctx) => [
  ['plugin:app|name', {}, 'answer', 'stack'],
  ['plugin:app|version', {}, 'answer', 'stack'],
  ['plugin:store|load', { path: 'mirel_store.bin' }, 'answer', 'stack'],
  ['plugin:store|set', { rid: 1, key: 'x.recorded', value: 1 }, 'answer', 'stack'],
  ['plugin:store|get', { rid: 1, key: 'x.recorded' }, 'answer', 'stack'],
  ['plugin:store|delete', { rid: 1, key: 'x.recorded' }, 'answer', 'stack'],
  ['plugin:store|save', { rid: 1 }, 'answer', 'stack'],
  ['plugin:secret|set', { account: 'recorded', secret: 's' }, 'answer', 'stack'],
  ['plugin:secret|get', { account: 'recorded' }, 'answer', 'stack'],
  ['plugin:secret|delete', { account: 'recorded' }, 'answer', 'stack'],
  ['plugin:secret|get', { account: 'recorded' }, 'answer', 'stack'],
  ['plugin:platform|post_json', { baseUrl: ctx.platform, path: '/api/sandbox/config/reg', body: {} }, 'answer', 'stack'],
  ['plugin:opener|open_url', { url: 'https://example.invalid/help' }, 'answer', 'stack'],
  ['preflight_check', {}, 'answer', 'stack'],
  ['dependency_node_detect', {}, 'answer', 'stack'],
  ['dependency_node_detect', {}, 'answer', 'bare'],
  ['dependency_uv_detect', {}, 'answer', 'stack'],
  ['dependency_uv_detect', {}, 'answer', 'bare'],
  ['node_install_auto', {}, 'answer', 'stack'],
  ['node_install_auto', {}, 'answer', 'bare'],
  ['uv_install_auto', {}, 'answer', 'stack'],
  ['uv_install_auto', {}, 'answer', 'bare'],
  ['dependency_local_env_init', {}, 'answer', 'stack'],
  // installed with its program, installed without one, one of the bundled programs, absent
  ['dependency_local_check', { packageName: 'claude-code-acp-ts' }, 'answer', 'stack'],
  ['dependency_local_check', { packageName: 'mirelcode' }, 'answer', 'stack'],
  ['dependency_local_check', { packageName: 'mirel-file-server' }, 'answer', 'stack'],
  ['dependency_local_check', { packageName: 'mirel-absent' }, 'answer', 'stack'],
  ['dependency_local_check', { packageName: '..' }, 'reject', 'stack'],
  // the registry knows the first, not the second
  ['dependency_local_check_latest', { packageName: 'mirelcode' }, 'answer', 'stack'],
  ['dependency_local_check_latest', { packageName: 'mirel-absent' }, 'answer', 'stack'],
  // a bundled program, then a package whose cached tarball is broken and which the registry lacks
  ['dependency_local_install', { packageName: 'mirel-file-server' }, 'answer', 'stack'],
  ['dependency_local_install', { packageName: 'mirel-broken' }, 'answer', 'stack'],
  ['dependency_shell_installer_check', { binName: 'mirel-file-server' }, 'answer', 'stack'],
  ['dependency_shell_installer_install', { installerUrl: 'https://example.invalid/i.sh', binName: 'mirel-file-server' }, 'answer', 'stack'],
  ['dialog_select_directory', {}, 'answer', 'stack'],
  ['dialog_select_directory', {}, 'reject', 'bare'],
  ['log_dir_get', {}, 'answer', 'stack'],
  ['read_logs', { count: 10 }, 'answer', 'stack'],
  ['open_log_directory', {}, 'answer', 'stack'],
  ['autolaunch_get', {}, 'answer', 'stack'],
  ['autolaunch_set', { enabled: true }, 'answer', 'stack'],
  ['autolaunch_set', { enabled: false }, 'answer', 'stack'],
  ['permission_list', {}, 'answer', 'stack'],
  ['permission_check', { permission: 'accessibility' }, 'answer', 'stack'],
  ['permission_open_settings', { permission: 'accessibility' }, 'answer', 'stack'],
  // a restart with everything configured, then the status while running and after the stop
  ['services_restart_all', {}, 'answer', 'stack'],
  ['services_status_all', {}, 'answer', 'stack'],
  ['services_stop_all', {}, 'answer', 'stack'],
  ['services_status_all', {}, 'answer', 'stack'],
  ['plugin:process|exit', { code: 0 }, 'answer', 'stack'],
];

/** The page's commands that no recording runs, and why. */
export const NOT_RECORDED = {
  check_network_cn: 'asks fixed public addresses, and a test sends nothing off this machine',
  'plugin:process|restart': 'ends the harness and starts it again in the same process',
  'plugin:updater|check': 'needs an update server with signed manifests (tests/package/update.test.mjs runs the updater against one)',
  'plugin:updater|download_and_install': 'needs an update server with a signed update (tests/package/update.test.mjs)',
};
