#pragma once
// The runtime worker loop, its heartbeat, and the prompt task it starts for every request.
#include <chrono>
#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "agent_abstraction/session/acp_worker.hpp"
#include "agent_runner/agent_runtime/agent_runtime.hpp"

namespace agent_runner {

inline constexpr std::string_view kAcpAgentLog = "agent_runner::proxy_agent::acp_agent";

// Takes requests off the channel in order and starts one detached prompt task per request, until
// the channel is closed and drained. Builds the session manager, notifier and agent worker that
// all its prompt tasks share, over the tables of `context`.
boost::asio::awaitable<void> agent_worker(base::Runtime& rt, base::Receiver<RuntimeRequest> rx,
                                          std::shared_ptr<AtomicState> state,
                                          std::shared_ptr<RunnerContext> context,
                                          RuntimeOptions options);

// Logs the number of agents registered in the context every `interval` (first line at once)
// until cancelled.
boost::asio::awaitable<void> worker_heartbeat(std::shared_ptr<RunnerContext> context,
                                              std::chrono::milliseconds interval);

// One request, from attachment conversion to the receipt and, for a new session, the wait for
// the agent's end. Never fails; runs detached.
boost::asio::awaitable<void> run_prompt_task(
    base::Runtime& rt, RuntimeRequest request,
    std::shared_ptr<agent_abstraction::session::AcpAgentWorker> worker,
    std::shared_ptr<RunnerContext> context, RuntimeOptions options);

}  // namespace agent_runner
