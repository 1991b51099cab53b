// The command table in its matching order. Each line wires one command to its body; the body's
// owner replaces a `not_built` line when the body lands. Arguments are read in the order of the
// body's parameters; the first failure rejects the call before the body runs.
#include "zudad-ozizu-zavavu/ipc/command_table.hpp"

#include <fmt/format.h>

namespace zudad {

namespace {

using boost::asio::awaitable;
using Answer = Dispatcher::Answer;

// Registers a placeholder, so the name is already known to the dispatcher: has() finds it and
// dispatch() returns true, and a caller gets this rejection instead of "Command {} not found".
// `name` is kept as a bare pointer inside the handler for as long as the table lives, so pass a
// string literal, never the c_str() of a temporary.
void not_built(Dispatcher& d, const char* name, CommandMode mode = CommandMode::Task) {
    // The mode is fixed here as well as in a finished command, because it decides where the answer
    // comes from: Inline answers on the calling thread before dispatch() returns, Task answers
    // later from a runtime task.
    if (mode == CommandMode::Inline) {
        d.add_inline(name, [name](const Args&) -> Answer { return base::fail(not_built_text(name)); });
        return;
    }
    // This lambda is itself a coroutine, so `name` is read from the closure, not from the
    // coroutine frame. That works because call_task holds its own copy of the handler until the
    // coroutine has finished.
    d.add(name, [name](Args) -> awaitable<Answer> { co_return base::fail(not_built_text(name)); });
}

Answer system_greet(const Args& a) {
    auto name = a.required<std::string>("name");
    if (!name)
        return std::unexpected(name.error());
    return Json(fmt::format("Hello, {}! You've been greeted by the Mirel Agent backend.", *name));
}

}  // namespace

// The one place for this wording, so both modes reject with the same text: for "tray_status" it
// gives "command not built yet: tray_status".
std::string not_built_text(std::string_view command) {
    return fmt::format("command not built yet: {}", command);
}

// Call this before the first dispatch, since the table is filled without a lock. The order of the
// lines becomes the order of names(). A name listed twice would not add a row: the later handler
// would replace the earlier one at the earlier position, and the numbers at the line ends would no
// longer match.
void register_commands(Dispatcher& d, AppCore& app) {
    (void)app;
    // Shorthand for the rows below; a row that passes no mode gets the default, CommandMode::Task.
    constexpr auto Inline = CommandMode::Inline;
    d.add_inline("system_greet", system_greet);                   // 1
    not_built(d, "check_disk_access");                            // 2
    not_built(d, "permission_check");                             // 3
    not_built(d, "permission_request");                           // 4
    not_built(d, "permission_open_settings");                     // 5
    not_built(d, "permission_list");                              // 6
    not_built(d, "permission_monitor_start");                     // 7
    not_built(d, "permission_monitor_stop");                      // 8
    not_built(d, "dependency_list");                              // 9
    not_built(d, "dependency_summary");                           // 10
    not_built(d, "dependency_install");                           // 11
    not_built(d, "dependency_install_all");                       // 12
    not_built(d, "dependency_uninstall");                         // 13
    not_built(d, "dependency_check");                             // 14
    not_built(d, "lanproxy_start");                               // 15
    not_built(d, "lanproxy_stop");                                // 16
    not_built(d, "lanproxy_restart");                             // 17
    not_built(d, "file_server_start");                            // 18
    not_built(d, "file_server_stop");                             // 19
    not_built(d, "file_server_restart");                          // 20
    not_built(d, "drovik_start");                                 // 21
    not_built(d, "drovik_stop");                                  // 22
    not_built(d, "drovik_restart");                               // 23
    not_built(d, "mcp_proxy_start");                              // 24
    not_built(d, "mcp_proxy_stop");                               // 25
    not_built(d, "mcp_proxy_restart");                            // 26
    not_built(d, "services_stop_all");                            // 27
    not_built(d, "services_restart_all");                         // 28
    not_built(d, "services_status_all");                          // 29
    not_built(d, "service_health");                               // 30
    not_built(d, "preflight_check");                              // 31
    not_built(d, "preflight_fix");                                // 32
    not_built(d, "dependency_npm_install");                       // 33
    not_built(d, "dependency_npm_query_version");                 // 34
    not_built(d, "dependency_npm_reinstall");                     // 35
    // Rows 36 to 40 are Inline: their answer is given before dispatch() returns. A body that takes
    // one of these places runs on the caller's thread and holds it up, so it must be cheap and
    // cannot await.
    not_built(d, "app_data_dir_get", Inline);                     // 36
    not_built(d, "cache_dir_get", Inline);                        // 37
    not_built(d, "config_dir_get", Inline);                       // 38
    not_built(d, "network_port_check", Inline);                   // 39
    not_built(d, "firewall_guide_get", Inline);                   // 40
    not_built(d, "check_network_cn");                             // 41
    not_built(d, "dependency_local_env_init");                    // 42
    not_built(d, "dependency_node_detect");                       // 43
    not_built(d, "node_install_auto");                            // 44
    not_built(d, "dependency_uv_detect");                         // 45
    not_built(d, "uv_install_auto");                              // 46
    not_built(d, "dependency_local_check");                       // 47
    not_built(d, "dependency_local_install");                     // 48
    not_built(d, "dependency_local_check_latest");                // 49
    not_built(d, "dependency_shell_installer_check");             // 50
    not_built(d, "dependency_shell_installer_install");           // 51
    not_built(d, "dependency_npm_global_check");                  // 52
    not_built(d, "dependency_npm_global_install");                // 53
    not_built(d, "dialog_select_directory");                      // 54
    // Inline again, while its two neighbours that open the directory and read the logs stay tasks.
    not_built(d, "log_dir_get", Inline);                          // 55
    not_built(d, "open_log_directory");                           // 56
    not_built(d, "read_logs");                                    // 57
    not_built(d, "autolaunch_set");                               // 58
    not_built(d, "autolaunch_get");                               // 59
    not_built(d, "autolaunch_diagnose");                          // 60
    not_built(d, "mcp_proxy_status");                             // 61
    not_built(d, "permission_requirements");                      // 62
    // The last row; its number must agree with the 63 commands that the header promises.
    not_built(d, "tray_status", Inline);                          // 63
}

}  // namespace zudad
