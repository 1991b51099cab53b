// The command table in its matching order. Each line wires one command to its body. Arguments
// are read in the order of the body's parameters; the first failure rejects the call before the
// body runs.
#include "zudad-ozizu-zavavu/app/command_table.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <system_error>

#include <fmt/format.h>

#include "base/util/os_error.hpp"
#include "base/util/utf8.hpp"
#include "mirel-agent-core/src/preflight/preflight.hpp"
#include "mirel-agent-core/src/utils/child_env.hpp"
#include "zudad-ozizu-zavavu/system/autostart.hpp"
#include "zudad-ozizu-zavavu/window/gui.hpp"
#include "zudad-ozizu-zavavu/system/log_commands.hpp"
#include "zudad-ozizu-zavavu/system/permission_commands.hpp"
#include "zudad-ozizu-zavavu/npm/package_commands.hpp"
#include "zudad-ozizu-zavavu/services/runner_commands.hpp"
#include "zudad-ozizu-zavavu/services/restart_all.hpp"
#include "zudad-ozizu-zavavu/services/sidecar_commands.hpp"
#include "zudad-ozizu-zavavu/context/app_context.hpp"
#include "zudad-ozizu-zavavu/dependencies/dependency_commands.hpp"
#include "zudad-ozizu-zavavu/dependencies/network_probe.hpp"
#include "zudad-ozizu-zavavu/dependencies/runtime_commands.hpp"
#include "zudad-ozizu-zavavu/services/service_commands.hpp"
#include "zudad-ozizu-zavavu/state/service_manager_state.hpp"
#include "zudad-ozizu-zavavu/bundle/lookups.hpp"

namespace zudad {

namespace {

namespace fs = std::filesystem;
using boost::asio::awaitable;
using Answer = Dispatcher::Answer;


// When name cannot be read, ZUDAD_ARG leaves the function with the rejection, so *name is valid
// below it. A name of "Ann" gives "Hello, Ann! You've been greeted by the Mirel Agent backend."
Answer system_greet(const Args& a) {
    ZUDAD_ARG(name, a.required<std::string>("name"));
    return Json(fmt::format("Hello, {}! You've been greeted by the Mirel Agent backend.", *name));
}

// The directory, created with its parents when nothing exists there; an existing path is
// answered as it is, whatever it is.
Answer ensure_dir(const base::Result<fs::path>& dir, std::string_view failure) {
    // The lookup's own error is dropped; the caller sees this fixed text whatever the cause.
    if (!dir)
        return base::fail("unknown path");
    // The error_code overloads keep filesystem failures from throwing. If exists() itself fails it
    // returns false, so creation is still tried and its outcome replaces the earlier code.
    std::error_code ec;
    if (!fs::exists(*dir, ec)) {
        fs::create_directories(*dir, ec);
        // The code is tested rather than the return value of create_directories, which is also
        // false when the directory was already there. fmt::runtime is needed because the template
        // is a parameter, not a compile-time constant; it should carry one {} for the system's
        // error text.
        if (ec)
            return base::fail(fmt::format(fmt::runtime(failure), base::os_error_text(ec)));
    }
    // A POSIX path may hold arbitrary bytes while JSON text must be UTF-8, hence the conversion.
    return Json(base::to_valid_utf8(dir->string()));
}

// Either icon is enough to count as available. Both keys are present in both answers, with reason
// null on success, so a reader need not test for a missing key.
Json tray_status(const Gui& gui) {
    if (gui.has_tray_icon() || gui.has_default_window_icon())
        return Json{{"available", true}, {"reason", nullptr}};
    return Json{{"available", false}, {"reason", "系统托盘图标未创建"}};
}

// Records built with their keys in order.
Answer plain(base::Result<OrderedJson> result) {
    // An error passes through unchanged; a value is converted from OrderedJson to the Json type
    // that Answer carries.
    if (!result)
        return std::unexpected(std::move(result.error()));
    return Json(std::move(*result));
}

// The dependency commands build a fresh manager for the real machine on every call.
using DependencyCommand = awaitable<base::Result<OrderedJson>> (*)(base::Runtime&,
                                                                   DependencyOptions);
using NamedDependencyCommand = awaitable<base::Result<OrderedJson>> (*)(
    base::Runtime&, DependencyOptions, std::string);

// Registers a body that takes no arguments from the caller. The function pointer is copied into
// the handler, while rt is kept by reference and must outlive the dispatcher.
void add_dependency(Dispatcher& d, base::Runtime& rt, const char* name, DependencyCommand body) {
    // A coroutine lambda reads its captures from the closure object, not from its own frame, so
    // the stored handler has to stay alive until the calls it started have finished.
    d.add(name, [&rt, body](Args) -> awaitable<Answer> {
        // Built inside the handler and moved into the body, so two calls never share one options
        // object.
        auto options = DependencyOptions::system();
        co_return plain(co_await body(rt, std::move(options)));
    });
}

// Chosen by overload resolution when the body has a trailing std::string parameter. It differs
// from the version above by declaring and reading one argument.
void add_dependency(Dispatcher& d, base::Runtime& rt, const char* name,
                    NamedDependencyCommand body) {
    // The key listed here and the key read below must stay the same. The local is called package
    // because name already means the command's name in this function.
    d.add(name, {"name"}, [&rt, body](Args a) -> awaitable<Answer> {
        ZUDAD_CO_ARG(package, a.required<std::string>("name"));
        auto options = DependencyOptions::system();
        co_return plain(co_await body(rt, std::move(options), std::move(*package)));
    });
}

}  // namespace

// The handlers outlive this function. Capturing the local references below by reference binds to
// the objects they refer to, not to the aliases, so the captures stay valid after the return as
// long as those objects live.
void register_commands(Dispatcher& d, AppCore& app) {
    AppContext& ctx = app.ctx;
    Gui& gui = app.gui;
    PermissionsState& perms = app.permissions;
    MonitorState& monitor = app.monitor;
    ServiceManagerState& services = app.services;
    // Works out the directory from the context's environment at each call instead of once at
    // registration. This closure is itself a local, so the handlers must capture it by value; a
    // reference to it would dangle once registration ends.
    auto log_dir = [&ctx] { return mirel_agent_core::app_log_dir(ctx.env()); };

    // add_inline takes a plain function that returns its Answer directly and borrows the
    // arguments. Handlers given to add are coroutines and take Args by value, so the arguments
    // survive a suspension.
    d.add_inline("system_greet", {"name"}, system_greet);                                            // 1
    d.add("check_disk_access", [](Args) -> awaitable<Answer> {                             // 2
        co_return to_answer(check_disk_access());
    });
    d.add("permission_check", {"permission"}, [&perms](Args a) -> awaitable<Answer> {                      // 3
        ZUDAD_CO_ARG(permission, a.required<std::string>("permission"));
        co_return co_await permission_check(perms, std::move(*permission));
    });
    // permission is read first, so when both arguments are bad the rejection concerns permission,
    // and no request is made.
    d.add("permission_request", {"permission", "interactive"}, [&perms](Args a) -> awaitable<Answer> {                    // 4
        ZUDAD_CO_ARG(permission, a.required<std::string>("permission"));
        ZUDAD_CO_ARG(interactive, a.required<bool>("interactive"));
        co_return co_await permission_request(perms, std::move(*permission), *interactive);
    });
    d.add("permission_open_settings", {"permission"}, [&perms](Args a) -> awaitable<Answer> {              // 5
        ZUDAD_CO_ARG(permission, a.required<std::string>("permission"));
        co_return co_await permission_open_settings(perms, std::move(*permission));
    });
    d.add("permission_list", [&perms](Args) -> awaitable<Answer> {                         // 6
        co_return co_await permission_list(perms);
    });
    d.add("permission_monitor_start", [&monitor, &ctx](Args) -> awaitable<Answer> {        // 7
        // The result of emit is discarded on purpose of the cast, so a failed delivery is not
        // reported to the monitor. The callback refers to the context alone and to no local of
        // this coroutine, so a copy of it remains usable after the command has answered.
        EventEmitter emit = [&ctx](std::string_view event, const Json& payload) {
            (void)ctx.emit(event, payload);
        };
        co_return co_await permission_monitor_start(monitor, ctx.runtime().executor(), emit);
    });
    d.add("permission_monitor_stop", [&monitor](Args) -> awaitable<Answer> {               // 8
        // The stop yields nothing to report, so null is answered, and not before the awaited stop
        // has completed.
        co_await permission_monitor_stop(monitor);
        co_return Json(nullptr);
    });
    // In this group the signature of the body picks the add_dependency overload. Giving a body a
    // trailing string parameter therefore also makes its command require an argument called name.
    add_dependency(d, app.rt, "dependency_list", dependency_list);                         // 9
    add_dependency(d, app.rt, "dependency_summary", dependency_summary);                   // 10
    add_dependency(d, app.rt, "dependency_install", dependency_install);                   // 11
    add_dependency(d, app.rt, "dependency_install_all", dependency_install_all);           // 12
    add_dependency(d, app.rt, "dependency_uninstall", dependency_uninstall);               // 13
    add_dependency(d, app.rt, "dependency_check", dependency_check);                       // 14
    // to_answer turns the body's own result type into an Answer, for success and failure alike.
    // The service commands below follow the same pattern.
    d.add("lanproxy_start", [&ctx, &services](Args) -> awaitable<Answer> {                 // 15
        co_return to_answer(co_await start_lanproxy_from_store(ctx, services));
    });
    d.add("lanproxy_stop", [&services](Args) -> awaitable<Answer> {                        // 16
        co_return to_answer(co_await lanproxy_stop(services));
    });
    d.add("lanproxy_restart", [&ctx, &services](Args) -> awaitable<Answer> {               // 17
        co_return to_answer(co_await lanproxy_restart(ctx, services));
    });
    d.add("file_server_start", [&ctx, &services](Args) -> awaitable<Answer> {              // 18
        co_return to_answer(co_await file_server_start(ctx, services));
    });
    d.add("file_server_stop", [&services](Args) -> awaitable<Answer> {                     // 19
        co_return to_answer(co_await file_server_stop(services));
    });
    // Restart receives the services state alone, whereas file_server_start also gets the context,
    // so whatever a restart needs must be reachable through services.
    d.add("file_server_restart", [&services](Args) -> awaitable<Answer> {                  // 20
        co_return to_answer(co_await file_server_restart(services));
    });
    d.add("drovik_start", [&ctx, &services](Args) -> awaitable<Answer> {                   // 21
        co_return to_answer(co_await drovik_start(ctx, services));
    });
    d.add("drovik_stop", [&services](Args) -> awaitable<Answer> {                          // 22
        co_return to_answer(co_await drovik_stop(services));
    });
    d.add("drovik_restart", [&ctx, &services](Args) -> awaitable<Answer> {                 // 23
        co_return to_answer(co_await drovik_restart(ctx, services));
    });
    // Both arguments may be left out, and the body is then told so rather than the call being
    // rejected. The port is read as a 16-bit number, so the body cannot be handed one above 65535.
    d.add("mcp_proxy_start", {"configJson", "port"}, [&ctx, &services](Args a) -> awaitable<Answer> {              // 24
        ZUDAD_CO_ARG(config, a.optional<std::string>("configJson"));
        ZUDAD_CO_ARG(port, a.optional<std::uint16_t>("port"));
        co_return to_answer(
            co_await start_mcp_proxy_from_store(services, ctx, std::move(*config), *port));
    });
    d.add("mcp_proxy_stop", [&services](Args) -> awaitable<Answer> {                       // 25
        co_return to_answer(co_await mcp_proxy_stop(services));
    });
    // Must keep the same keys and types as mcp_proxy_start, so that a caller can send one set of
    // arguments to either command.
    d.add("mcp_proxy_restart", {"configJson", "port"}, [&ctx, &services](Args a) -> awaitable<Answer> {            // 26
        ZUDAD_CO_ARG(config, a.optional<std::string>("configJson"));
        ZUDAD_CO_ARG(port, a.optional<std::uint16_t>("port"));
        co_return to_answer(co_await mcp_proxy_restart(services, ctx, std::move(*config), *port));
    });
    // This body already returns an Answer, so it is passed on without to_answer.
    d.add("services_stop_all", [&ctx, &services](Args) -> awaitable<Answer> {              // 27
        co_return co_await services_stop_all(ctx, services);
    });
    d.add("services_restart_all", {"mcpProxyConfig"}, [&ctx, &services](Args a) -> awaitable<Answer> {         // 28
        ZUDAD_CO_ARG(config, a.optional<std::string>("mcpProxyConfig"));
        co_return to_answer(co_await restart_all_services(ctx, services, std::move(*config)));
    });
    d.add("services_status_all", [&services](Args) -> awaitable<Answer> {                  // 29
        co_return co_await services_status_all(services);
    });
    // The value goes straight into Json, so this command has no error path of its own: trouble
    // with a service has to show up inside the answer.
    d.add("service_health", [&ctx, &services](Args) -> awaitable<Answer> {                 // 30
        co_return Json(co_await service_health(ctx, services));
    });
    d.add("preflight_check", [&ctx](Args) -> awaitable<Answer> {                          // 31
        co_return plain(co_await preflight_check(ctx));
    });
    d.add("preflight_fix", {"checkIds"}, [](Args a) -> awaitable<Answer> {                               // 32
        ZUDAD_CO_ARG(ids, a.required<std::vector<std::string>>("checkIds"));
        // Starting from an explicit array makes an empty set of results answer [] and not null.
        Json out = Json::array();
        // The fixes run synchronously with no suspension point, so this handler occupies its
        // thread until they have all returned.
        for (const auto& r : mirel_agent_core::preflight_fix(*ids))
            out.push_back(Json(r.to_json()));
        co_return out;
    });
    add_dependency(d, app.rt, "dependency_npm_install", dependency_npm_install);           // 33
    add_dependency(d, app.rt, "dependency_npm_query_version", dependency_npm_query_version); // 34
    add_dependency(d, app.rt, "dependency_npm_reinstall", dependency_npm_reinstall);       // 35
    // This and the next two commands may create the directory they report, so they are not pure
    // reads. Each template has the one {} that ensure_dir fills.
    d.add_inline("app_data_dir_get", [&ctx](const Args&) -> Answer {                       // 36
        return ensure_dir(ctx.app_data_dir(), "创建应用数据目录失败: {}");
    });
    d.add_inline("cache_dir_get", [&ctx](const Args&) -> Answer {                          // 37
        return ensure_dir(ctx.app_cache_dir(), "创建缓存目录失败: {}");
    });
    d.add_inline("config_dir_get", [&ctx](const Args&) -> Answer {                         // 38
        return ensure_dir(ctx.app_config_dir(), "创建配置目录失败: {}");
    });
    // The answer describes the moment of the check; another process can still take the port before
    // the caller binds it.
    d.add_inline("network_port_check", {"port"}, [](const Args& a) -> Answer {                       // 39
        ZUDAD_ARG(port, a.required<std::uint16_t>("port"));
        return Json(is_port_available(*port));
    });
    d.add_inline("firewall_guide_get", [](const Args&) -> Answer {                         // 40
        return Json("macOS: 打开 系统设置 > 网络 > 防火墙 > 选项，将本应用添加到允许列表。");
    });
    // Captures app itself, where other handlers hold the objects it refers to, so the AppCore must
    // also stay alive while this command can be called.
    d.add("check_network_cn", [&app](Args) -> awaitable<Answer> {                         // 41
        auto settings = NetworkProbeSettings::defaults();
        co_return Json(co_await check_network_cn(app.rt, std::move(settings)));
    });
    // From here the dependency commands work from the context instead of a fresh
    // DependencyOptions, so they are registered directly and not through add_dependency.
    d.add("dependency_local_env_init", [&ctx](Args) -> awaitable<Answer> {                  // 42
        co_return plain(co_await dependency_local_env_init(ctx));
    });
    // plain accepts just a base::Result<OrderedJson>; bodies with another result type go through
    // to_answer, as here.
    d.add("dependency_node_detect", [&ctx](Args) -> awaitable<Answer> {                   // 43
        co_return to_answer(co_await dependency_node_detect(ctx));
    });
    d.add("node_install_auto", [&ctx](Args) -> awaitable<Answer> {                        // 44
        co_return to_answer(co_await node_install_auto(ctx));
    });
    d.add("dependency_uv_detect", [&ctx](Args) -> awaitable<Answer> {                     // 45
        co_return to_answer(co_await dependency_uv_detect(ctx));
    });
    d.add("uv_install_auto", [&ctx](Args) -> awaitable<Answer> {                          // 46
        co_return to_answer(co_await uv_install_auto(ctx));
    });
    // The key is packageName here, while commands registered by add_dependency read name. The two
    // are not interchangeable for callers.
    d.add("dependency_local_check", {"packageName"}, [&ctx](Args a) -> awaitable<Answer> {                   // 47
        ZUDAD_CO_ARG(name, a.required<std::string>("packageName"));
        co_return plain(co_await dependency_local_check(ctx, std::move(*name)));
    });
    d.add("dependency_local_install", {"packageName"}, [&ctx](Args a) -> awaitable<Answer> {                 // 48
        ZUDAD_CO_ARG(name, a.required<std::string>("packageName"));
        co_return plain(co_await dependency_local_install(ctx, std::move(*name)));
    });
    d.add("dependency_local_check_latest", {"packageName"}, [&ctx](Args a) -> awaitable<Answer> {            // 49
        ZUDAD_CO_ARG(name, a.required<std::string>("packageName"));
        co_return plain(co_await dependency_local_check_latest(ctx, std::move(*name)));
    });
    d.add("dependency_shell_installer_check", {"binName"}, [&ctx](Args a) -> awaitable<Answer> {         // 50
        ZUDAD_CO_ARG(bin, a.required<std::string>("binName"));
        co_return plain(co_await dependency_shell_installer_check(ctx, std::move(*bin)));
    });
    // Both arguments are strings, so swapping them in the call below would still compile. Keep the
    // URL first and the binary name second, in the key list, the reads and the call.
    d.add("dependency_shell_installer_install", {"installerUrl", "binName"}, [&ctx](Args a) -> awaitable<Answer> {       // 51
        ZUDAD_CO_ARG(url, a.required<std::string>("installerUrl"));
        ZUDAD_CO_ARG(bin, a.required<std::string>("binName"));
        co_return plain(
            co_await dependency_shell_installer_install(ctx, std::move(*url), std::move(*bin)));
    });
    d.add("dependency_npm_global_check", {"binName"}, [&ctx](Args a) -> awaitable<Answer> {              // 52
        ZUDAD_CO_ARG(bin, a.required<std::string>("binName"));
        co_return plain(co_await dependency_npm_global_check(ctx, std::move(*bin)));
    });
    // The same care applies to this pair: the package name comes before the binary name, and the
    // compiler cannot tell them apart.
    d.add("dependency_npm_global_install", {"packageName", "binName"}, [&ctx](Args a) -> awaitable<Answer> {            // 53
        ZUDAD_CO_ARG(name, a.required<std::string>("packageName"));
        ZUDAD_CO_ARG(bin, a.required<std::string>("binName"));
        co_return plain(
            co_await dependency_npm_global_install(ctx, std::move(*name), std::move(*bin)));
    });
    d.add("dialog_select_directory", [&gui](Args) -> awaitable<Answer> {                   // 54
        co_return to_answer(co_await dialog_select_directory(gui));
    });
    // log_dir is copied into the handler and called there, so each request works out the directory
    // again.
    d.add_inline("log_dir_get", [log_dir](const Args&) -> Answer {                         // 55
        return Json(log_dir_get(log_dir()));
    });
    d.add("open_log_directory", [log_dir, &gui](Args) -> awaitable<Answer> {               // 56
        co_return to_answer(open_log_directory(log_dir(), gui));
    });
    // count may be omitted; read_logs then receives the absence and settles how much to return.
    // Being unsigned, a count that is given cannot be negative.
    d.add("read_logs", {"count"}, [log_dir](Args a) -> awaitable<Answer> {                            // 57
        ZUDAD_CO_ARG(count, a.optional<std::uint32_t>("count"));
        co_return to_answer(read_logs(log_dir(), *count));
    });
    // The three autolaunch handlers capture nothing, so they depend on no application state and
    // need no lifetime care.
    d.add("autolaunch_set", {"enabled"}, [](Args a) -> awaitable<Answer> {                              // 58
        ZUDAD_CO_ARG(enabled, a.required<bool>("enabled"));
        co_return to_answer(autolaunch_set(*enabled));
    });
    d.add("autolaunch_get", [](Args) -> awaitable<Answer> {                                // 59
        co_return to_answer(autolaunch_get());
    });
    d.add("autolaunch_diagnose", [](Args) -> awaitable<Answer> {                           // 60
        co_return to_answer(autolaunch_diagnose());
    });
    d.add("mcp_proxy_status", [&ctx, &services](Args) -> awaitable<Answer> {               // 61
        co_return Json(co_await mcp_proxy_status(ctx, services));
    });
    d.add("permission_requirements", [&perms](Args) -> awaitable<Answer> {                 // 62
        co_return co_await permission_requirements(perms);
    });
    // The icons are queried at each call, so one created after registration is still noticed.
    d.add_inline("tray_status", [&gui](const Args&) -> Answer {                            // 63
        return tray_status(gui);
    });
}

}  // namespace zudad
