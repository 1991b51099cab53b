/*
 * Runs the agent runner inside this process and keeps at most one in a shared slot guarded by an
 * async lock. stop(), start() and restart() hold that lock until they finish, across their awaits,
 * so they cannot interleave, and status() waits for them. start() takes over a runner that is
 * already started, while restart() builds and starts its own from the stored runtime and context.
 * The rest supplies default settings and a loggable form of the configuration.
 */
#include "mirel-agent-core/src/service/agent_runner_service.hpp"

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "base/util/optional_text.hpp"
#include "base/util/utf8.hpp"
#include "shared_types/json/text_forms.hpp"

namespace mirel_agent_core {

namespace asio = boost::asio;
using shared_types::json::quote_text;

DrovikAgentRunnerConfig default_agent_runner_config() {
    DrovikAgentRunnerConfig config;
    config.projects_dir = "./projects";
    config.api_base_url = "https://api.anthropic.com";
    config.default_model = "claude-sonnet-4-20250514";
    config.proxy_port = 60002;
    config.backend_port = 60001;
    config.mcp_server_port = 60004;
    return config;
}

namespace {

std::string path_text(const std::filesystem::path& p) {
    // File names may hold arbitrary bytes on Linux, so they are made valid UTF-8 before quoting.
    return quote_text(base::to_valid_utf8(p.string()));
}

}  // namespace

std::string runner_config_debug(const DrovikAgentRunnerConfig& c) {
    return fmt::format(
        "DrovikAgentRunnerConfig {{ projects_dir: {}, app_data_dir: {}, api_key: {}, "
        "api_base_url: {}, default_model: {}, proxy_port: {}, backend_port: {}, "
        "mcp_server_port: {}, mcp_proxy_log_dir: {} }}",
        path_text(c.projects_dir), base::some_or_none(c.app_data_dir, path_text),
        c.api_key ? "****" : "None", quote_text(c.api_base_url), quote_text(c.default_model),
        c.proxy_port, c.backend_port, c.mcp_server_port,
        base::some_or_none(c.mcp_proxy_log_dir, path_text));
}

AgentRunnerService::AgentRunnerService(base::Runtime& rt,
                                       std::shared_ptr<agent_runner::RunnerContext> runner_context)
    : rt_(rt),
      runner_context_(std::move(runner_context)),
      slot_(std::make_shared<base::AsyncLocked<std::shared_ptr<DrovikAgentRunner>>>()) {}

asio::awaitable<ServiceInfo> AgentRunnerService::status() {
    bool running = false;
    {
        auto held = co_await slot_->lock();
        running = *held && (*held)->serving();
    }
    auto state = running ? ServiceState::running() : ServiceState::stopped();
    MLOG_DEBUG(kServicesLog, "[Services] Agent 服务状态: {}", to_debug_string(state));
    co_return ServiceInfo{ServiceType::Drovik, state, std::nullopt};
}

asio::awaitable<base::Result<>> AgentRunnerService::stop() {
    MLOG_INFO(kServicesLog, "[Drovik] 正在停止 Agent Runner...");
    auto held = co_await slot_->lock();
    if (*held) {
        auto runner = std::move(*held);
        // The slot is emptied before the await, but the lock stays held, so a waiting start() or
        // status() goes on only after the runner has stopped.
        held->reset();
        co_await runner->stop();
        MLOG_INFO(kServicesLog, "[Drovik] Agent Runner 已停止");
    } else {
        MLOG_INFO(kServicesLog, "[Drovik] Agent Runner 未运行");
    }
    co_return base::Result<>{};
}

asio::awaitable<base::Result<>> AgentRunnerService::start(
    std::shared_ptr<DrovikAgentRunner> runner, std::uint16_t port) {
    // The port serves this log line only; the runner arrives already configured.
    MLOG_INFO(kServicesLog, "[Drovik] 正在启动 Agent Runner (port={})...", port);
    auto held = co_await slot_->lock();
    if (*held) {
        MLOG_INFO(kServicesLog, "[Drovik] 停止旧的 Agent Runner...");
        co_await (*held)->stop();
        held->reset();
    }
    *held = std::move(runner);
    MLOG_INFO(kServicesLog, "[Drovik] Agent Runner 已启动");
    co_return base::Result<>{};
}

asio::awaitable<base::Result<>> AgentRunnerService::restart(DrovikAgentRunnerConfig config) {
    MLOG_INFO(kServicesLog, "[Drovik] 正在重启 Agent Runner...");
    auto held = co_await slot_->lock();
    // The old runner is stopped completely before the new one is started, so the two never serve
    // side by side here.
    if (*held) co_await (*held)->stop();
    auto fresh = std::make_shared<DrovikAgentRunner>(rt_, runner_context_, std::move(config));
    auto started = co_await fresh->start();
    // The new runner is dropped and the slot is left alone, so the caller gets the start error and
    // status() reports stopped.
    if (!started) co_return std::unexpected(started.error());
    *held = std::move(fresh);
    MLOG_INFO(kServicesLog, "[Drovik] Agent Runner 重启完成");
    co_return base::Result<>{};
}

}  // namespace mirel_agent_core
