/*
 * Restarts the services in one coroutine: the held runner and the manager's services stop first,
 * then the runner, file server, LAN proxy and MCP proxy start in turn, and the states are reported
 * last. Settings are read outside the manager lock. Each hand-over to the manager goes through
 * locked_step, which takes the lock, checks whether a stop of every service came since the
 * generation noted at entry, and runs the step only if none did. The runner lock and the manager
 * lock are taken one after the other, not nested.
 */
#include "zudad-ozizu-zavavu/services/restart_all.hpp"

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "mirel-agent-core/src/service/agent_runner_service.hpp"
#include "mirel-agent-core/src/service/service_manager.hpp"
#include "mirel-agent-core/src/utils/child_env.hpp"
#include "shared_types/model/secret_mask.hpp"
#include "zudad-ozizu-zavavu/bundle/lookups.hpp"
#include "zudad-ozizu-zavavu/bundle/runtime_env.hpp"
#include "zudad-ozizu-zavavu/npm/mcp_config.hpp"
#include "zudad-ozizu-zavavu/services/service_commands.hpp"
#include "zudad-ozizu-zavavu/services/service_settings.hpp"

namespace zudad {

namespace asio = boost::asio;
using mirel_agent_core::DrovikAgentRunner;
using mirel_agent_core::kServicesLog;

namespace {

constexpr std::string_view kStep = "[Services]   - ";

// Under the manager lock: a stop of every service came while the restart ran. Stops what the
// restart may have started since, so nothing outlives the close or quit.
asio::awaitable<bool> interrupted(ServiceManagerState& state, std::uint64_t seen,
                                  mirel_agent_core::ServiceManager& manager) {
    if (!state.stops.interrupted(seen)) co_return false;
    (void)co_await manager.stop_all();
    co_return true;
}

// Completes what interrupted began: that one stops the manager's services, this one empties
// state.runner and yields the error the restart ends with. Call it without the manager lock,
// because it waits for the runner lock.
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
    auto manager = co_await state.manager.lock();
    // The check comes after the lock is taken. A stop that advances the generation while the step
    // runs has to wait for this lock and then stops the new service itself; if its wait runs out,
    // the next locked_step sees the change.
    if (co_await interrupted(state, seen, *manager)) {
        // Released first, so this coroutine does not wait for the runner lock while holding the
        // manager lock.
        manager.unlock();
        co_return co_await interrupted_failure(state);
    }
    // A failed step ends the restart but leaves the services started before it running; only an
    // interruption stops everything.
    if (auto r = co_await step(*manager); !r) co_return r;
    if (!done.empty()) MLOG_INFO(kServicesLog, "{}{}", kStep, done);
    co_return base::Result<>{};
}

// Gives the report the Result that locked_step expects; a failure to send the event is not passed
// on.
asio::awaitable<base::Result<>> emit_status(AppContext& ctx,
                                            mirel_agent_core::ServiceManager& manager) {
    co_await report_service_states(ctx, manager);
    co_return base::Result<>{};
}

}  // namespace

asio::awaitable<base::Result<>> restart_all_services(AppContext& ctx, ServiceManagerState& state,
                                                     std::optional<std::string> mcp_proxy_config) {
    // Must be read before the first wait. A stop arriving at any later point, even during phase 1,
    // then counts as an interruption; read later, that stop would go unnoticed and the services
    // would start again behind it.
    const std::uint64_t seen = state.stops.current();
    MLOG_INFO(kServicesLog, "[Services] ========== 开始重启所有服务 ==========");
    if (auto synced = sync_runtime_env(ctx); !synced) co_return std::unexpected(synced.error());

    // 1/5
    MLOG_INFO(kServicesLog, "[Services] 1/5 停止所有服务...");
    co_await stop_held_runner(state, true);
    {
        // A failed stop_all ends the restart here, so nothing new is started beside a service that
        // may still run.
        auto manager = co_await state.manager.lock();
        if (auto stopped = co_await manager->stop_all(); !stopped) co_return stopped;
    }
    MLOG_INFO(kServicesLog, "[Services] 所有服务已停止");

    // 2/5
    MLOG_INFO(kServicesLog, "[Services] 2/5 启动 Agent 服务 (drovik)...");
    auto runner_settings = read_runner_settings(ctx, kStep, true);
    if (!runner_settings) co_return std::unexpected(runner_settings.error());
    auto data = service_data_dir(ctx);
    if (!data) co_return std::unexpected(data.error());
    auto runner_config = mirel_agent_core::default_agent_runner_config();
    runner_config.projects_dir = runner_settings->workspace / "computer-project-workspace";
    runner_config.app_data_dir = *data;
    runner_config.backend_port = runner_settings->port;
    MLOG_INFO(kServicesLog, "{}创建 DrovikAgentRunner 配置: {}", kStep,
              mirel_agent_core::runner_config_debug(runner_config));
    auto runner = std::make_shared<DrovikAgentRunner>(ctx.runtime(), state.runner_context,
                                                      std::move(runner_config));
    // The runner starts outside both locks and is not yet in state.runner. A stop arriving now
    // finds the slot empty, but it has advanced the generation, so the locked_step below stops the
    // runner through the slot filled in between.
    if (auto started = co_await runner->start(); !started)
        co_return base::fail(fmt::format("启动 Agent Runner 失败: {}", started.error().message));
    {
        auto held = co_await state.runner.lock();
        *held = runner;
    }
    auto start_runner = [&](mirel_agent_core::ServiceManager& m) {
        return m.start_agent_runner(runner, runner_settings->port);
    };
    if (auto r = co_await locked_step(state, seen, start_runner, "Agent 服务启动命令已发送"); !r)
        co_return r;
    // Drops this coroutine's share, so a runner that a stop takes out of state.runner is not kept
    // alive here through the remaining phases.
    runner.reset();

    // 3/5
    MLOG_INFO(kServicesLog, "[Services] 3/5 启动文件服务 (mirel-file-server)...");
    auto fs_bin = file_server_binary_path(ctx);
    if (!fs_bin)
        co_return logged_failure(kStep, fmt::format("获取 mirel-file-server 路径失败: {}", fs_bin.error().message));
    MLOG_DEBUG(kServicesLog, "{}file_server 可执行文件路径: {}", kStep, *fs_bin);
    auto fsc = read_file_server_settings(ctx, kStep, *fs_bin);
    if (!fsc) co_return std::unexpected(fsc.error());
    MLOG_INFO(kServicesLog, "{}file_server_config:", kStep);
    MLOG_INFO(kServicesLog, "[Services]     env: {}", fsc->env);
    MLOG_INFO(kServicesLog, "[Services]     init_project_dir: {}", fsc->init_project_dir);
    MLOG_INFO(kServicesLog, "[Services]     upload_project_dir: {}", fsc->upload_project_dir);
    MLOG_INFO(kServicesLog, "[Services]     project_source_dir: {}", fsc->project_source_dir);
    MLOG_INFO(kServicesLog, "[Services]     dist_target_dir: {}", fsc->dist_target_dir);
    MLOG_INFO(kServicesLog, "[Services]     log_base_dir: {}", fsc->log_base_dir);
    MLOG_INFO(kServicesLog, "[Services]     computer_workspace_dir: {}", fsc->computer_workspace_dir);
    MLOG_INFO(kServicesLog, "[Services]     computer_log_dir: {}", fsc->computer_log_dir);
    MLOG_INFO(kServicesLog, "[Services]     capture_output_to_log: {}", fsc->capture_output_to_log);
    // Moves the settings out when it runs, so they must not be read afterwards; locked_step runs a
    // step at most once.
    auto start_file_server = [&](mirel_agent_core::ServiceManager& m) {
        return m.start_file_server(std::move(*fsc));
    };
    if (auto r = co_await locked_step(state, seen, start_file_server, "文件服务启动命令已发送"); !r)
        co_return r;

    // 4/5
    MLOG_INFO(kServicesLog, "[Services] 4/5 启动代理服务 (mirel-lanproxy)...");
    auto lan = read_lanproxy_settings(ctx, kStep, "lanproxy.", "配置缺失: auth.saved_key (客户端密钥)");
    if (!lan) co_return std::unexpected(lan.error());
    MLOG_INFO(kServicesLog, "{}服务器地址: {}:{}", kStep,
              mirel_agent_core::address_for_log(lan->server_host),
              lan->server_port);
    MLOG_INFO(kServicesLog, "{}客户端密钥: {}", kStep,
              shared_types::mask_secret(lan->client_key, shared_types::kSettingSecret));
    auto start_lanproxy = [&](mirel_agent_core::ServiceManager& m) {
        return m.start_lanproxy(std::move(*lan));
    };
    if (auto r = co_await locked_step(state, seen, start_lanproxy, "代理服务启动命令已发送"); !r)
        co_return r;

    // 5/5
    MLOG_INFO(kServicesLog, "[Services] 5/5 启动 MCP Proxy 服务...");
    auto mcp_settings = read_mcp_proxy_settings(
        ctx, kStep, std::nullopt, std::move(mcp_proxy_config),
        {"使用传入的 MCP Proxy 配置", "读取 MCP Proxy 配置失败: {}，使用默认配置",
         "Store 中无 MCP Proxy 配置，使用默认配置", "从 Store 读取 MCP Proxy 配置"});
    // Awaited before the manager lock is taken, so a stop need not wait for it. Only the string
    // leaves mcp_settings; its port is still read below.
    std::string config_json =
        co_await normalize_mcp_proxy_config(ctx, std::move(mcp_settings.config_json));
    auto mcp_bin = mcp_proxy_binary_path(ctx);
    if (!mcp_bin)
        co_return logged_failure(kStep, fmt::format("获取 mcp-proxy 路径失败: {}", mcp_bin.error().message));
    MLOG_DEBUG(kServicesLog, "{}mcp-proxy 可执行文件: {}", kStep, *mcp_bin);
    auto mcp = make_mcp_proxy_config(ctx, *mcp_bin, mcp_settings.port, std::move(config_json));
    auto start_mcp_proxy = [&](mirel_agent_core::ServiceManager& m) {
        return m.start_mcp_proxy(std::move(mcp));
    };
    if (auto r = co_await locked_step(state, seen, start_mcp_proxy, "MCP Proxy 启动命令已发送"); !r)
        co_return r;

    MLOG_INFO(kServicesLog, "[Services] ========== 所有服务重启命令已发送 ==========");
    // The report runs as a last step, with an empty text that logs nothing. This adds one more
    // check, so a stop that came during the MCP proxy start still makes the restart fail.
    auto report = [&](mirel_agent_core::ServiceManager& m) { return emit_status(ctx, m); };
    co_return co_await locked_step(state, seen, report, "");
}

}  // namespace zudad
