/*
 * Turns stored settings into running helper services, and stops, restarts and reports on them
 * through the one ServiceManager that ServiceManagerState guards with an async lock. A start from
 * the store first syncs the runtime environment, then reads and checks its settings, and takes the
 * lock only to hand over a finished configuration. The restart of all services stops everything,
 * then brings up the agent runner, file server, LAN proxy and MCP proxy in that order, taking the
 * lock anew for each. Between those steps a stop of every service can get in; the restart notices
 * it by comparing a stop count taken at its beginning.
 */
#include "zudad-ozizu-zavavu/services/sidecar_commands.hpp"

#include <chrono>
#include <filesystem>

#include <fmt/format.h>

#include "base/async/time.hpp"
#include "base/log/log.hpp"
#include "base/util/utf8.hpp"
#include "mirel-agent-core/src/service/agent_runner_service.hpp"
#include "mirel-agent-core/src/service/service_manager.hpp"
#include "mirel-agent-core/src/service/sidecar_starts.hpp"
#include "mirel-agent-core/src/utils/child_env.hpp"
#include "shared_types/model/secret_mask.hpp"
#include "zudad-ozizu-zavavu/env/lookups.hpp"
#include "zudad-ozizu-zavavu/env/runtime_env.hpp"
#include "zudad-ozizu-zavavu/env/settings_keys.hpp"
#include "zudad-ozizu-zavavu/env/store_readers.hpp"
#include "zudad-ozizu-zavavu/npm/mcp_config.hpp"
#include "zudad-ozizu-zavavu/state/service_commands.hpp"

namespace zudad {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using mirel_agent_core::DrovikAgentRunner;
using mirel_agent_core::kServicesLog;
using mirel_agent_core::LanproxyConfig;
using mirel_agent_core::McpProxyConfig;
using ojson = nlohmann::ordered_json;

namespace {

// The configuration structs and log lines take strings, so a path is converted here once and its
// invalid bytes cannot reach either.
std::string lossy(const fs::path& p) { return base::to_valid_utf8(p.string()); }

// Logs "{tag}{text}" at error and hands the text back as the failure.
std::unexpected<base::Error> logged_failure(std::string_view tag, std::string text) {
    // Logged before the return, because the next line moves the text away. The tag goes only to
    // the log; the caller's error carries the bare text.
    MLOG_ERROR(kServicesLog, "{}{}", tag, text);
    return base::fail(std::move(text));
}

}  // namespace

// ---- file server ----

asio::awaitable<base::Result<>> file_server_start(AppContext& ctx, ServiceManagerState& state) {
    // The environment is synced before the lock is taken, and a failed sync ends the start with
    // the manager untouched.
    if (auto synced = sync_runtime_env(ctx); !synced) co_return std::unexpected(synced.error());
    auto manager = co_await state.manager.lock();
    co_return co_await manager->start_file_server_with_own_config();
}

asio::awaitable<base::Result<>> file_server_stop(ServiceManagerState& state) {
    auto manager = co_await state.manager.lock();
    co_return co_await manager->stop_file_server();
}

// The lock is held over the stop, the pause and the start, so no other command that needs the
// manager can run in between. A failed stop is returned as it is and nothing is started.
asio::awaitable<base::Result<>> file_server_restart(ServiceManagerState& state) {
    auto manager = co_await state.manager.lock();
    if (auto stopped = co_await manager->stop_file_server(); !stopped) co_return stopped;
    // Leaves the old process half a second before the new one is started. The coroutine is
    // suspended meanwhile, so the thread is free for other work.
    co_await base::sleep(std::chrono::milliseconds(500));
    co_return co_await manager->start_file_server_with_own_config();
}

// ---- LAN proxy ----

namespace {

// What the store holds for the LAN proxy, kept apart from LanproxyConfig so that the restart of
// all services can still log host, port and key before they are moved into the configuration.
// `host` is the processed address, and `key` is in clear, so it must go through mask_secret before
// it is logged.
struct LanproxySettings {
    std::string host;
    std::uint16_t port = 0;
    std::string key;
    std::string bin_path;
};

// The host, port, key and executable, in that order; `tag` prefixes the failure log lines and
// `key_missing` is the text of an absent key.
base::Result<LanproxySettings> read_lanproxy_settings(const AppContext& ctx, std::string_view tag,
                                                      std::string_view found_prefix,
                                                      std::string_view key_missing) {
    // Each setting has two ways to fail: the read itself fails (outer result) or the key is absent
    // (inner optional). The first problem ends the read, so with both host and key absent only the
    // host is reported.
    LanproxySettings s;
    auto host = read_store_string(ctx, settings::kLanproxyServerHost);
    if (!host)
        return logged_failure(tag, fmt::format("读取 lanproxy.server_host 失败: {}", host.error().message));
    if (!*host)
        return logged_failure(tag, "配置缺失: lanproxy.server_host (lanproxy服务器地址) - "
                                   "请先登录以获取服务器配置");
    MLOG_INFO(kServicesLog, "{}找到 {}server_host: {}", tag, found_prefix,
              base::log::escape_control(**host));
    // The configuration gets the processed address, not the stored one. Both forms are logged,
    // control characters escaped, so that a difference between them shows up.
    s.host = mirel_agent_core::strip_url_scheme(**host);
    MLOG_INFO(kServicesLog, "{}处理后的服务器地址: {}", tag, base::log::escape_control(s.host));

    // The port has no default here: an absent one is a failure, unlike the MCP proxy's, which
    // falls back to a fixed port.
    auto port = read_store_port(ctx, settings::kLanproxyServerPort);
    if (!port)
        return logged_failure(tag, fmt::format("读取 lanproxy.server_port 失败: {}", port.error().message));
    if (!*port)
        return logged_failure(tag, "配置缺失: lanproxy.server_port (lanproxy服务器端口) - "
                                   "请先登录以获取服务器配置");
    s.port = **port;
    MLOG_INFO(kServicesLog, "{}找到 {}server_port: {}", tag, found_prefix, s.port);

    // The key is read after the address, and only its masked form may appear in the log.
    auto key = read_store_string(ctx, settings::kSavedKey);
    if (!key)
        return logged_failure(tag, fmt::format("读取 auth.saved_key 失败: {}", key.error().message));
    if (!*key) return logged_failure(tag, std::string(key_missing));
    s.key = **key;
    MLOG_INFO(kServicesLog, "{}找到 client_key: {}", tag,
              shared_types::mask_secret(s.key, shared_types::kSettingSecret));

    // Looked up last, so a missing executable is reported only once all three settings are
    // present.
    auto bin = lanproxy_binary_path(ctx);
    if (!bin)
        return logged_failure(tag, fmt::format("获取 lanproxy 可执行文件路径失败: {}", bin.error().message));
    s.bin_path = *bin;
    // Keeps the line readable under both tags: "[Lanproxy] 可执行文件路径" for the single start, where
    // the tag already names the service, and "[Services]   - lanproxy 可执行文件路径" for the restart of
    // all services.
    MLOG_DEBUG(kServicesLog, "{}{}可执行文件路径: {}", tag,
               tag == "[Lanproxy] " ? "" : "lanproxy ", s.bin_path);
    return s;
}

// Takes the settings by value so that the strings can be moved on; a caller that passes them with
// std::move must not read them afterwards.
LanproxyConfig lanproxy_config(LanproxySettings s) {
    LanproxyConfig c;
    c.bin_path = std::move(s.bin_path);
    c.server_host = std::move(s.host);
    c.client_key = std::move(s.key);
    c.server_port = s.port;
    return c;
}

}  // namespace

asio::awaitable<base::Result<>> start_lanproxy_from_store(AppContext& ctx,
                                                          ServiceManagerState& state) {
    if (auto synced = sync_runtime_env(ctx); !synced) co_return std::unexpected(synced.error());
    MLOG_INFO(kServicesLog, "[Lanproxy] 开始读取启动配置...");
    // The empty prefix gives "找到 server_host", where the restart of all services passes
    // "lanproxy." and logs "找到 lanproxy.server_host". The longer text for an absent key tells the
    // user to log in or register.
    auto settings = read_lanproxy_settings(
        ctx, "[Lanproxy] ", "",
        "配置缺失: auth.saved_key (客户端密钥) - 请先登录/注册以获取客户端密钥");
    if (!settings) co_return std::unexpected(settings.error());
    auto config = lanproxy_config(std::move(*settings));
    // Locked only now, so that reading the store does not keep other commands waiting for the
    // manager.
    auto manager = co_await state.manager.lock();
    co_return co_await manager->start_lanproxy(std::move(config));
}

asio::awaitable<base::Result<>> lanproxy_stop(ServiceManagerState& state) {
    auto manager = co_await state.manager.lock();
    co_return co_await manager->stop_lanproxy();
}

asio::awaitable<base::Result<>> lanproxy_restart(AppContext& ctx, ServiceManagerState& state) {
    MLOG_INFO(kServicesLog, "[Lanproxy] 正在重启服务...");
    MLOG_INFO(kServicesLog, "[Lanproxy] 正在停止当前服务...");
    {
        // The braces release the lock before the pause, as start_lanproxy_from_store takes it
        // again itself. The stop's result is dropped on purpose by the cast: a failed stop does
        // not keep the start from being tried, whereas mcp_proxy_restart returns it.
        auto manager = co_await state.manager.lock();
        (void)co_await manager->stop_lanproxy();
    }
    MLOG_INFO(kServicesLog, "[Lanproxy] 当前服务已停止");
    MLOG_INFO(kServicesLog, "[Lanproxy] 等待端口释放 (500ms)...");
    co_await base::sleep(std::chrono::milliseconds(500));
    MLOG_INFO(kServicesLog, "[Lanproxy] 正在从 store 重新读取配置并启动...");
    // The start reads the store afresh, so a host, port or key changed since the last start takes
    // effect with this restart.
    auto started = co_await start_lanproxy_from_store(ctx, state);
    if (started) MLOG_INFO(kServicesLog, "[Lanproxy] 重启完成");
    co_return started;
}

// ---- MCP proxy ----

namespace {

// Shared by the single start and the restart of all services. `config_json` must already have been
// through normalize_mcp_proxy_config, since it is passed on unchanged. The host is fixed to the
// loopback address; only the port varies.
McpProxyConfig make_mcp_proxy_config(const AppContext& ctx, std::string bin_path,
                                     std::uint16_t port, std::string config_json) {
    McpProxyConfig c;
    c.bin_path = std::move(bin_path);
    c.port = port;
    c.host = "127.0.0.1";
    c.config_json = std::move(config_json);
    c.node_bin_path = mirel_agent_core::resolve_node_executable(ctx.env());
    c.log_dir = lossy(mirel_agent_core::app_log_dir(ctx.env()));
    return c;
}

// setup.mcp_proxy_port, or 18099 when it is absent or unreadable; logged under `tag`.
std::uint16_t stored_mcp_proxy_port(const AppContext& ctx, std::string_view tag) {
    // A failed read and an absent key both end in the default and differ only in log level, so
    // this never fails: a read error gives a warning and 18099, no entry gives an info line and
    // 18099, and a stored 18100 gives 18100.
    auto stored = read_store_port(ctx, settings::kMcpProxyPort);
    if (!stored) {
        MLOG_WARN(kServicesLog, "{}读取 mcp_proxy_port 失败: {}，使用默认值 {}", tag,
                  stored.error().message, kDefaultMcpProxyPort);
        return kDefaultMcpProxyPort;
    }
    if (!*stored) {
        MLOG_INFO(kServicesLog, "{}未找到 mcp_proxy_port，使用默认值: {}", tag, kDefaultMcpProxyPort);
        return kDefaultMcpProxyPort;
    }
    MLOG_INFO(kServicesLog, "{}找到 mcp_proxy_port: {}", tag, **stored);
    return **stored;
}

}  // namespace

asio::awaitable<base::Result<>> start_mcp_proxy_from_store(ServiceManagerState& state,
                                                           AppContext& ctx,
                                                           std::optional<std::string> config_json,
                                                           std::optional<std::uint16_t> port) {
    // Every way of choosing the port and the servers text below has a fallback, so after this sync
    // only the executable lookup and the manager's own start can return a failure.
    if (auto synced = sync_runtime_env(ctx); !synced) co_return std::unexpected(synced.error());
    MLOG_INFO(kServicesLog, "[McpProxy] 开始读取启动配置...");
    // A port passed by the caller wins and the store is then not asked for one. It applies to this
    // start only; nothing here writes it back.
    std::uint16_t chosen_port = port ? *port : stored_mcp_proxy_port(ctx, "[McpProxy] ");
    std::string text;
    // The order of precedence is the caller's text, the stored text, the built-in default.
    // `stored` is declared in the second condition and stays in scope for the branches after it,
    // which is why the last one can still move the text out of it.
    if (config_json) {
        text = std::move(*config_json);
    } else if (auto stored = read_store_string(ctx, settings::kMcpProxyConfig); !stored) {
        MLOG_WARN(kServicesLog, "[McpProxy] 读取 mcp_proxy_config 失败: {}，使用默认配置（chrome-devtools）",
                  stored.error().message);
        text = mirel_agent_core::kDefaultMcpServersConfig;
    } else if (!*stored) {
        MLOG_INFO(kServicesLog, "[McpProxy] 未找到 mcp_proxy_config，使用默认配置（chrome-devtools）");
        text = mirel_agent_core::kDefaultMcpServersConfig;
    } else {
        MLOG_INFO(kServicesLog, "[McpProxy] 找到 mcp_proxy_config");
        text = std::move(**stored);
    }
    // Applies to the text from all three sources, the caller's included. It is awaited before the
    // manager lock is taken, so the lock does not wait on it.
    std::string rewritten = co_await normalize_mcp_proxy_config(ctx, std::move(text));
    auto bin = mcp_proxy_binary_path(ctx);
    // Unlike an unreadable port or servers text, a missing executable has no fallback. The
    // lookup's error is logged and returned unaltered.
    if (!bin) {
        MLOG_ERROR(kServicesLog, "[McpProxy] {}", bin.error().message);
        co_return std::unexpected(bin.error());
    }
    auto config = make_mcp_proxy_config(ctx, *bin, chosen_port, std::move(rewritten));
    auto manager = co_await state.manager.lock();
    co_return co_await manager->start_mcp_proxy(std::move(config));
}

asio::awaitable<base::Result<>> mcp_proxy_stop(ServiceManagerState& state) {
    auto manager = co_await state.manager.lock();
    co_return co_await manager->stop_mcp_proxy();
}

asio::awaitable<base::Result<>> mcp_proxy_restart(ServiceManagerState& state, AppContext& ctx,
                                                  std::optional<std::string> config_json,
                                                  std::optional<std::uint16_t> port) {
    MLOG_INFO(kServicesLog, "[McpProxy] 正在重启服务...");
    {
        auto manager = co_await state.manager.lock();
        // A failed stop ends the restart here with its own error. Otherwise the guard goes at the
        // closing brace, so the lock is free during the pause and for the start, which takes it
        // itself.
        if (auto stopped = co_await manager->stop_mcp_proxy(); !stopped) co_return stopped;
    }
    co_await base::sleep(std::chrono::milliseconds(500));
    co_return co_await start_mcp_proxy_from_store(state, ctx, std::move(config_json), port);
}

// Builds the status JSON from two sources: state and pid from the manager's list, the port from
// the store. The proxy not being in the list is no error: the state then stays "Unknown" and the
// pid empty.
asio::awaitable<ojson> mcp_proxy_status(const AppContext& ctx, ServiceManagerState& state) {
    auto manager = co_await state.manager.lock();
    auto list = co_await manager->status_all();
    std::string state_text = "Unknown";
    std::optional<std::uint32_t> pid;
    for (const auto& info : list) {
        if (info.service_type != mirel_agent_core::ServiceType::McpProxy) continue;
        state_text = mirel_agent_core::to_debug_string(info.state);
        pid = info.pid;
        break;
    }
    std::uint16_t port = kDefaultMcpProxyPort;
    // Read without a log line of its own here, as a status query needs no report of a missing
    // setting. Both a failed read and an absent key leave the default in place.
    if (auto stored = read_store_port(ctx, settings::kMcpProxyPort); stored && *stored) port = **stored;
    // The last value is the negated port check: true when the port is not available, whichever
    // process holds it. It can therefore differ from what the manager's state says.
    co_return mirel_agent_core::ServiceHealthDto{"McpProxy", state_text, pid, port,
                                                  !is_port_available(port)}
        .to_json();
}

// ---- restart of all services ----

namespace {

// Tag of the restart's detail lines, indented under the "[Services] n/5" headings. It is also
// passed as `tag` to the shared readers, so that their lines line up with the rest.
constexpr std::string_view kStep = "[Services]   - ";

// The workspace of the restart's phases 2 and 3 (logged as they say).
base::Result<fs::path> restart_workspace(const AppContext& ctx) {
    auto stored = read_store_string(ctx, settings::kWorkspaceDir);
    // Fetched up front, but its failure counts only when the workspace has to be defaulted. With a
    // data directory of /d and no stored value the result is /d/workspace; a stored path is
    // returned as it is, without a check that it exists.
    auto data = ctx.app_data_dir();
    if (stored && *stored) {
        MLOG_INFO(kServicesLog, "{}找到 workspace_dir: {}", kStep, base::log::escape_control(**stored));
        return fs::path(**stored);
    }
    if (!data) return base::fail(fmt::format("获取应用数据目录失败: {}", data.error().message));
    fs::path def = *data / "workspace";
    if (!stored)
        MLOG_WARN(kServicesLog, "{}读取 workspace_dir 失败: {}，使用默认值", kStep, stored.error().message);
    else
        MLOG_INFO(kServicesLog, "{}未找到 workspace_dir，使用默认值: {}", kStep, lossy(def));
    return def;
}

// Adds the context to the error text without logging it, so the caller gets the full reason as the
// failure.
base::Result<fs::path> data_dir(const AppContext& ctx) {
    auto data = ctx.app_data_dir();
    if (!data) return base::fail(fmt::format("获取应用数据目录失败: {}", data.error().message));
    return data;
}

// Under the manager lock: a stop of every service came while the restart ran. Stops what the
// restart may have started since, so nothing outlives the close or quit.
asio::awaitable<bool> interrupted(ServiceManagerState& state, std::uint64_t seen,
                                  mirel_agent_core::ServiceManager& manager) {
    // `seen` is the count taken when the restart began. The caller must hold the manager lock, so
    // that no other holder of it can start or stop a service between this check and the stop
    // below.
    if (!state.stops.interrupted(seen)) co_return false;
    (void)co_await manager.stop_all();
    co_return true;
}

// Completes the clean-up for the runner, which the restart keeps in `state.runner` besides handing
// it to the manager. The result is a failure even though the stop was asked for, so the restart
// never reports success after being interrupted.
asio::awaitable<base::Result<>> interrupted_failure(ServiceManagerState& state) {
    co_await stop_held_runner(state, false);
    co_return base::fail(std::string(kRestartInterruptedText));
}

// One step of the restart under the manager lock: ends the restart (everything stopped) when a
// stop of every service came since `seen`, else runs `step` and logs "{kStep}{done}" after it
// succeeded. `step` is a named local of the caller: it outlives this coroutine.
template <class Step>
asio::awaitable<base::Result<>> locked_step(ServiceManagerState& state, std::uint64_t seen,
                                            Step& step, std::string_view done) {
    // Check and step share one hold of the lock. Were it released in between, a stop of every
    // service could slip in after the check and the step would then start a service that nobody
    // stops.
    auto manager = co_await state.manager.lock();
    if (co_await interrupted(state, seen, *manager)) {
        // Released by hand because the guard would otherwise live on until the coroutine ends, and
        // the runner's stop would be awaited under the manager lock.
        manager.unlock();
        co_return co_await interrupted_failure(state);
    }
    // A failing step returns its own error and stops nothing: services started by earlier steps
    // keep running.
    if (auto r = co_await step(*manager); !r) co_return r;
    if (!done.empty()) MLOG_INFO(kServicesLog, "{}{}", kStep, done);
    co_return base::Result<>{};
}

// Gives the status report the shape of a step, a coroutine yielding a Result, so that it too can
// go through locked_step.
asio::awaitable<base::Result<>> emit_status(AppContext& ctx,
                                            mirel_agent_core::ServiceManager& manager) {
    co_await report_service_states(ctx, manager);
    co_return base::Result<>{};
}

}  // namespace

asio::awaitable<base::Result<>> restart_all_services(AppContext& ctx, ServiceManagerState& state,
                                                     std::optional<std::string> mcp_proxy_config) {
    // Must come before anything else: a stop of every service that arrives at any later point,
    // even during the environment sync, then differs from this count and ends the restart at its
    // next locked step.
    const std::uint64_t seen = state.stops.current();
    MLOG_INFO(kServicesLog, "[Services] ========== 开始重启所有服务 ==========");
    if (auto synced = sync_runtime_env(ctx); !synced) co_return std::unexpected(synced.error());

    // 1/5
    MLOG_INFO(kServicesLog, "[Services] 1/5 停止所有服务...");
    // The runner held in the state is stopped first and outside the manager lock; the manager's
    // services follow under it.
    co_await stop_held_runner(state, true);
    {
        auto manager = co_await state.manager.lock();
        // Nothing has been started yet, so a failed stop ends the restart here instead of starting
        // new services beside old ones.
        if (auto stopped = co_await manager->stop_all(); !stopped) co_return stopped;
    }
    MLOG_INFO(kServicesLog, "[Services] 所有服务已停止");

    // 2/5
    MLOG_INFO(kServicesLog, "[Services] 2/5 启动 Agent 服务 (drovik)...");
    // The agent port is required, with no default, and is checked before the runner is built. The
    // file server and the MCP proxy fall back to default ports instead.
    auto agent_port = read_store_port(ctx, settings::kAgentPort);
    if (!agent_port)
        co_return logged_failure(kStep, fmt::format("读取 setup.agent_port 失败: {}", agent_port.error().message));
    if (!*agent_port) co_return logged_failure(kStep, "配置缺失: setup.agent_port (Agent 服务端口)");
    MLOG_INFO(kServicesLog, "{}找到 agent_port: {}", kStep, **agent_port);
    auto workspace = restart_workspace(ctx);
    if (!workspace) co_return std::unexpected(workspace.error());
    auto data = data_dir(ctx);
    if (!data) co_return std::unexpected(data.error());
    auto runner_config = mirel_agent_core::default_agent_runner_config();
    runner_config.projects_dir = *workspace / "computer-project-workspace";
    runner_config.app_data_dir = *data;
    runner_config.backend_port = **agent_port;
    MLOG_INFO(kServicesLog, "{}创建 DrovikAgentRunner 配置: {}", kStep,
              mirel_agent_core::runner_config_debug(runner_config));
    auto runner = std::make_shared<DrovikAgentRunner>(ctx.runtime(), state.runner_context,
                                                      std::move(runner_config));
    // Started outside the manager lock and before it is published, so a runner that fails to start
    // ends up neither in the state nor in the manager.
    if (auto started = co_await runner->start(); !started)
        co_return base::fail(fmt::format("启动 Agent Runner 失败: {}", started.error().message));
    {
        // Published before the locked step on purpose: if that step finds the restart interrupted,
        // stop_held_runner looks in the state for the runner to stop.
        auto held = co_await state.runner.lock();
        *held = runner;
    }
    // This lambda, like the ones below, is no coroutine: it only passes on the manager's
    // awaitable, which locked_step awaits. It refers to locals of this function, which stay alive
    // as long as locked_step is being awaited.
    auto start_runner = [&](mirel_agent_core::ServiceManager& m) {
        return m.start_agent_runner(runner, **agent_port);
    };
    if (auto r = co_await locked_step(state, seen, start_runner, "Agent 服务启动命令已发送"); !r)
        co_return r;
    // Gives up the local reference, so that this coroutine does not keep the runner alive through
    // the remaining phases if it is stopped meanwhile.
    runner.reset();

    // 3/5
    MLOG_INFO(kServicesLog, "[Services] 3/5 启动文件服务 (mirel-file-server)...");
    auto fs_bin = file_server_binary_path(ctx);
    if (!fs_bin)
        co_return logged_failure(kStep, fmt::format("获取 mirel-file-server 路径失败: {}", fs_bin.error().message));
    MLOG_DEBUG(kServicesLog, "{}file_server 可执行文件路径: {}", kStep, *fs_bin);
    std::uint16_t fs_port = settings::kDefaultFileServerPort;
    // The default set above stays in force for a failed read and for an absent key; only a stored
    // value replaces it.
    if (auto p = read_store_port(ctx, settings::kFileServerPort); !p) {
        MLOG_WARN(kServicesLog, "{}读取 file_server_port 失败: {}，使用默认值 {}", kStep, p.error().message,
                  settings::kDefaultFileServerPort);
    } else if (!*p) {
        MLOG_INFO(kServicesLog, "{}未找到 file_server_port，使用默认值: {}", kStep,
                  settings::kDefaultFileServerPort);
    } else {
        fs_port = **p;
        MLOG_INFO(kServicesLog, "{}找到 file_server_port: {}", kStep, fs_port);
    }
    // Read again rather than taken from phase 2, so a workspace changed in the meantime is used
    // here, and its log lines appear under this phase as well.
    auto ws = restart_workspace(ctx);
    if (!ws) co_return std::unexpected(ws.error());
    auto data3 = data_dir(ctx);
    if (!data3) co_return std::unexpected(data3.error());
    fs::path computer_ws = *ws / "computer-project-workspace";
    {
        // The error_code overloads keep file system problems from being thrown. Only a failed
        // creation ends the restart; an existing directory is used silently.
        std::error_code ec;
        if (!fs::exists(computer_ws, ec)) {
            fs::create_directories(computer_ws, ec);
            if (ec)
                co_return base::fail(fmt::format("创建 computer-project-workspace 目录失败: {}", ec.message()));
            MLOG_INFO(kServicesLog, "{}已创建 computer-project-workspace 目录", kStep);
        }
    }
    // Output is captured unless the store holds the boolean false. A store that cannot be opened,
    // an absent key and a value of another type, such as the string "false", all leave it on.
    bool capture = true;
    if (auto store = open_settings_store(ctx)) {
        auto value = (*store)->get(settings::kFileServerCaptureOutput);
        if (!value)
            MLOG_DEBUG(kServicesLog, "[Store] 键不存在: '{}'", settings::kFileServerCaptureOutput);
        else if (value->is_boolean()) {
            capture = value->get<bool>();
            MLOG_DEBUG(kServicesLog, "[Store] 成功读取 '{}' = {}", settings::kFileServerCaptureOutput, capture);
        } else
            MLOG_DEBUG(kServicesLog, "[Store] 键 '{}' 类型不是布尔，忽略", settings::kFileServerCaptureOutput);
    }
    // Project folders hang off the workspace and log folders off the data directory. With /w and
    // /d, init_project_dir becomes /w/project_init and log_base_dir becomes /d/logs/project_logs.
    // Only computer-project-workspace was created above; the other folders are just named.
    mirel_agent_core::FileServerConfig fsc;
    fsc.bin_path = *fs_bin;
    fsc.port = fs_port;
    fsc.env = "production";
    fsc.init_project_name = "mirel-template";
    fsc.init_project_dir = lossy(*ws / "project_init");
    fsc.upload_project_dir = lossy(*ws / "project_zips");
    fsc.project_source_dir = lossy(*ws / "project_workspace");
    fsc.dist_target_dir = lossy(*ws / "project_nginx");
    fsc.log_base_dir = lossy(*data3 / "logs" / "project_logs");
    fsc.computer_workspace_dir = lossy(computer_ws);
    fsc.computer_log_dir = lossy(*data3 / "logs" / "computer_logs");
    fsc.capture_output_to_log = capture;
    MLOG_INFO(kServicesLog, "{}file_server_config:", kStep);
    MLOG_INFO(kServicesLog, "[Services]     env: {}", fsc.env);
    MLOG_INFO(kServicesLog, "[Services]     init_project_dir: {}", fsc.init_project_dir);
    MLOG_INFO(kServicesLog, "[Services]     upload_project_dir: {}", fsc.upload_project_dir);
    MLOG_INFO(kServicesLog, "[Services]     project_source_dir: {}", fsc.project_source_dir);
    MLOG_INFO(kServicesLog, "[Services]     dist_target_dir: {}", fsc.dist_target_dir);
    MLOG_INFO(kServicesLog, "[Services]     log_base_dir: {}", fsc.log_base_dir);
    MLOG_INFO(kServicesLog, "[Services]     computer_workspace_dir: {}", fsc.computer_workspace_dir);
    MLOG_INFO(kServicesLog, "[Services]     computer_log_dir: {}", fsc.computer_log_dir);
    MLOG_INFO(kServicesLog, "[Services]     capture_output_to_log: {}", fsc.capture_output_to_log);
    // Moves the configuration out, so the log lines above have to come first and the lambda may
    // run only once; locked_step calls it at most once.
    auto start_file_server = [&](mirel_agent_core::ServiceManager& m) {
        return m.start_file_server(std::move(fsc));
    };
    if (auto r = co_await locked_step(state, seen, start_file_server, "文件服务启动命令已发送"); !r)
        co_return r;

    // 4/5
    MLOG_INFO(kServicesLog, "[Services] 4/5 启动代理服务 (mirel-lanproxy)...");
    // The reader has already logged any failure under kStep, so it is only passed on. Missing LAN
    // proxy settings end the restart here, with the runner and file server left running and the
    // MCP proxy not started.
    auto lan = read_lanproxy_settings(ctx, kStep, "lanproxy.", "配置缺失: auth.saved_key (客户端密钥)");
    if (!lan) co_return std::unexpected(lan.error());
    MLOG_INFO(kServicesLog, "{}服务器地址: {}:{}", kStep, base::log::escape_control(lan->host), lan->port);
    MLOG_INFO(kServicesLog, "{}客户端密钥: {}", kStep,
              shared_types::mask_secret(lan->key, shared_types::kSettingSecret));
    // `*lan` is emptied when the step runs, so nothing after it may use the host or the key.
    auto start_lanproxy = [&](mirel_agent_core::ServiceManager& m) {
        return m.start_lanproxy(lanproxy_config(std::move(*lan)));
    };
    if (auto r = co_await locked_step(state, seen, start_lanproxy, "代理服务启动命令已发送"); !r)
        co_return r;

    // 5/5
    MLOG_INFO(kServicesLog, "[Services] 5/5 启动 MCP Proxy 服务...");
    std::uint16_t mcp_port = stored_mcp_proxy_port(ctx, kStep);
    std::string text;
    // Same precedence as in start_mcp_proxy_from_store, but a text passed by the caller is logged
    // here as well. No port can be passed, so that always comes from the store or the default.
    if (mcp_proxy_config) {
        MLOG_INFO(kServicesLog, "{}使用传入的 MCP Proxy 配置", kStep);
        text = std::move(*mcp_proxy_config);
    } else if (auto stored = read_store_string(ctx, settings::kMcpProxyConfig); !stored) {
        MLOG_WARN(kServicesLog, "{}读取 MCP Proxy 配置失败: {}，使用默认配置", kStep, stored.error().message);
        text = mirel_agent_core::kDefaultMcpServersConfig;
    } else if (!*stored) {
        MLOG_INFO(kServicesLog, "{}Store 中无 MCP Proxy 配置，使用默认配置", kStep);
        text = mirel_agent_core::kDefaultMcpServersConfig;
    } else {
        MLOG_INFO(kServicesLog, "{}从 Store 读取 MCP Proxy 配置", kStep);
        text = std::move(**stored);
    }
    // Awaited between two locked steps, so the manager is free during it; a stop of every service
    // that comes now is caught by the step below.
    std::string config_json = co_await normalize_mcp_proxy_config(ctx, std::move(text));
    auto mcp_bin = mcp_proxy_binary_path(ctx);
    if (!mcp_bin)
        co_return logged_failure(kStep, fmt::format("获取 mcp-proxy 路径失败: {}", mcp_bin.error().message));
    MLOG_DEBUG(kServicesLog, "{}mcp-proxy 可执行文件: {}", kStep, *mcp_bin);
    auto mcp = make_mcp_proxy_config(ctx, *mcp_bin, mcp_port, std::move(config_json));
    auto start_mcp_proxy = [&](mirel_agent_core::ServiceManager& m) {
        return m.start_mcp_proxy(std::move(mcp));
    };
    if (auto r = co_await locked_step(state, seen, start_mcp_proxy, "MCP Proxy 启动命令已发送"); !r)
        co_return r;

    MLOG_INFO(kServicesLog, "[Services] ========== 所有服务重启命令已发送 ==========");
    // The report goes through locked_step for its check as well: a stop that came after the MCP
    // proxy's start still turns the restart into a failure. The empty text suppresses the closing
    // log line.
    auto report = [&](mirel_agent_core::ServiceManager& m) { return emit_status(ctx, m); };
    co_return co_await locked_step(state, seen, report, "");
}

}  // namespace zudad
