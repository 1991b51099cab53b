#include "agent_runner/agent_runtime/agent_runtime.hpp"

#include "agent_runner/proxy_agent/acp_agent.hpp"
#include "base/log/log.hpp"

namespace agent_runner {

AgentRuntime::AgentRuntime(base::Runtime& rt, base::Sender<RuntimeRequest> tx,
                           std::shared_ptr<RunnerContext> context, RuntimeOptions options)
    : rt_(&rt),
      request_tx_(std::move(tx)),
      state_(std::make_shared<AtomicState>(WorkerState::Starting)),
      context_(std::move(context)),
      options_(std::move(options)) {}

std::pair<std::shared_ptr<AgentRuntime>, base::Receiver<RuntimeRequest>> AgentRuntime::create(
    base::Runtime& rt, std::shared_ptr<RunnerContext> context, RuntimeOptions options) {
    auto [tx, rx] = base::channel<RuntimeRequest>(kRuntimeRequestCapacity);
    return {
        std::make_shared<AgentRuntime>(rt, std::move(tx), std::move(context), std::move(options)),
        std::move(rx)};
}

boost::asio::awaitable<void> AgentRuntime::start_worker(std::shared_ptr<AgentRuntime> runtime,
                                                        base::Receiver<RuntimeRequest> rx) {
    // The worker holds no reference to the runtime: it ends once the runtime's sender is gone.
    runtime->rt().spawn(agent_worker(runtime->rt(), std::move(rx), runtime->state(),
                                     runtime->context(), runtime->options()));
    runtime->state()->store(WorkerState::Running);
    MLOG_INFO(kAgentRuntimeLog, "AgentRuntime: Worker 已启动");
    co_return;
}

}  // namespace agent_runner
