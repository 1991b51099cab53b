/*
 * Starts, stops and restarts the agent runner on its own and reports the health of the services. A
 * start builds the configuration from the settings store, replaces the runner held in state.runner
 * and then registers the new one with the service manager; a stop visits the same two places in
 * the same order. Both release the runner lock before they take the manager lock.
 */
#include "zudad-ozizu-zavavu/services/runner_commands.hpp"

#include <chrono>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "base/async/time.hpp"
#include "base/log/log.hpp"
#include "mirel-agent-core/src/service/agent_runner_service.hpp"
#include "mirel-agent-core/src/service/service_manager.hpp"
#include "zudad-ozizu-zavavu/bundle/lookups.hpp"
#include "zudad-ozizu-zavavu/bundle/runtime_env.hpp"
#include "zudad-ozizu-zavavu/services/service_settings.hpp"

namespace zudad {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using mirel_agent_core::DrovikAgentRunner;
using mirel_agent_core::DrovikAgentRunnerConfig;
using mirel_agent_core::kServicesLog;

base::Result<DrovikAgentRunnerConfig> build_agent_runner_config(const AppContext& ctx) {
    auto settings = read_runner_settings(ctx, "[Drovik] ", false);
    if (!settings) return std::unexpected(settings.error());
    fs::path projects = settings->workspace / "computer-project-workspace";
    std::error_code ec;
    // An error from exists also reads as a missing folder; create_directories then overwrites ec,
    // and only its result decides.
    if (!fs::exists(projects, ec)) {
        fs::create_directories(projects, ec);
        if (ec) return base::fail(fmt::format("创建 computer-project-workspace 目录失败: {}", ec.message()));
        MLOG_INFO(kServicesLog, "[Drovik] 已创建目录: {}", projects.string());
    }
    auto dir = service_data_dir(ctx);
    if (!dir) return std::unexpected(dir.error());
    auto config = mirel_agent_core::default_agent_runner_config();
    config.projects_dir = projects;
    config.app_data_dir = *dir;
    config.backend_port = settings->port;
    config.mcp_proxy_log_dir.reset();
    MLOG_INFO(kServicesLog, "[Drovik] 创建 DrovikAgentRunner 配置: {}",
              mirel_agent_core::runner_config_debug(config));
    return config;
}

asio::awaitable<base::Result<>> drovik_start(AppContext& ctx, ServiceManagerState& state) {
    if (auto synced = sync_runtime_env(ctx); !synced) co_return std::unexpected(synced.error());
    // Built before the old runner is touched, so a missing port leaves that one running.
    auto config = build_agent_runner_config(ctx);
    if (!config) co_return std::unexpected(config.error());
    {
        // The lock is held through the stop and the 300 ms pause, so another start or stop waits
        // until the old runner has finished. If the new one then fails to start, the slot stays
        // empty.
        auto held = co_await state.runner.lock();
        std::shared_ptr<DrovikAgentRunner> old = std::move(*held);
        held->reset();
        if (old) {
            MLOG_INFO(kServicesLog, "[Drovik] 停止旧的 DrovikAgentRunner...");
            co_await old->stop();
            co_await base::sleep(std::chrono::milliseconds(300));
        }
    }
    // Copied now because the next statement moves the configuration away.
    std::uint16_t port = config->backend_port;
    auto runner = std::make_shared<DrovikAgentRunner>(ctx.runtime(), state.runner_context,
                                                      std::move(*config));
    auto started = co_await runner->start();
    if (!started) co_return base::fail(fmt::format("启动 Agent Runner 失败: {}", started.error().message));
    {
        // Filled before the manager is told, so a stop of every service can already find the new
        // runner.
        auto held = co_await state.runner.lock();
        *held = runner;
    }
    auto manager = co_await state.manager.lock();
    co_return co_await manager->start_agent_runner(std::move(runner), port);
}

asio::awaitable<base::Result<>> drovik_stop(ServiceManagerState& state) {
    {
        auto held = co_await state.runner.lock();
        std::shared_ptr<DrovikAgentRunner> old = std::move(*held);
        held->reset();
        // An empty slot is no error: the manager's stop still runs, and its result is the answer.
        if (old) co_await old->stop();
    }
    auto manager = co_await state.manager.lock();
    co_return co_await manager->stop_agent_runner();
}

asio::awaitable<base::Result<>> drovik_restart(AppContext& ctx, ServiceManagerState& state) {
    // Built before the lock is taken, so unusable settings fail without waiting for the manager or
    // disturbing the runner.
    auto config = build_agent_runner_config(ctx);
    if (!config) co_return std::unexpected(config.error());
    auto manager = co_await state.manager.lock();
    co_return co_await manager->restart_agent_runner(std::move(*config));
}

asio::awaitable<nlohmann::ordered_json> service_health(const AppContext& ctx,
                                                       ServiceManagerState& state) {
    auto manager = co_await state.manager.lock();
    auto list = co_await manager->status_all();
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& info : list) {
        std::optional<std::uint16_t> port;
        // A failed read and an absent port both leave `port` empty, which makes the last field
        // false. With a port such as 18099 the field is true when is_port_available says the port
        // is not free. The LAN proxy has no port here, so its field is false.
        if (auto read = read_service_port(ctx, info.service_type); read && *read) port = **read;
        mirel_agent_core::ServiceHealthDto dto{
            mirel_agent_core::to_debug_string(info.service_type),
            mirel_agent_core::to_debug_string(info.state), info.pid, port,
            port && !is_port_available(*port)};
        out.push_back(dto.to_json());
    }
    co_return out;
}

}  // namespace zudad
