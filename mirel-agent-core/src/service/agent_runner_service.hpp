#pragma once
// The in-process agent runner as a service: the defaults of its configuration, the record's log
// form, and the runner slot with its start, restart, stop and status.
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/async/runtime.hpp"
#include "base/result.hpp"
#include "mirel-agent-core/agent_runner/drovik_agent_runner.hpp"
#include "mirel-agent-core/src/service/service.hpp"

namespace mirel_agent_core {

// projects "./projects", base URL of the public model API, "claude-sonnet-4-20250514", proxy
// 60002, backend 60001, MCP server 60004; nothing optional set.
DrovikAgentRunnerConfig default_agent_runner_config();

// "DrovikAgentRunnerConfig { projects_dir: \"./projects\", app_data_dir: None, api_key: None, …}"
// with every field in declaration order; a present api_key shows as "****".
std::string runner_config_debug(const DrovikAgentRunnerConfig& config);

class AgentRunnerService final : public Service {
  public:
    // `rt` and `runner_context` build the runners of restart().
    AgentRunnerService(base::Runtime& rt,
                       std::shared_ptr<agent_runner::RunnerContext> runner_context);

    const RunnerSlot& slot() const noexcept { return slot_; }
    const std::shared_ptr<agent_runner::RunnerContext>& runner_context() const noexcept {
        return runner_context_;
    }

    // Running while the slot holds a runner that is serving (started and not stopped); never a
    // pid.
    boost::asio::awaitable<ServiceInfo> status() override;
    // Stops the held runner and empties the slot. Succeeds.
    boost::asio::awaitable<base::Result<>> stop() override;
    StopStepTexts stop_step() const noexcept override {
        return {"停止 Agent 服务 (drovik)...", "Agent 服务已停止", "Agent 服务停止失败: {}"};
    }

    // Holds `runner` (already started by the caller), stopping the one held before.
    boost::asio::awaitable<base::Result<>> start(std::shared_ptr<DrovikAgentRunner> runner,
                                                 std::uint16_t port);
    // Stops the held runner and starts a new one of `config` in its place; a failed start leaves
    // the stopped runner held.
    boost::asio::awaitable<base::Result<>> restart(DrovikAgentRunnerConfig config);

  private:
    base::Runtime& rt_;
    std::shared_ptr<agent_runner::RunnerContext> runner_context_;
    RunnerSlot slot_;
};

}  // namespace mirel_agent_core
