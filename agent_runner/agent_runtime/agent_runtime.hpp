#pragma once
// The runtime worker's shared handle: the bounded request channel from the chat handling to
// `agent_worker` (100 entries) and the worker's state.
//
//   auto [runtime, rx] = AgentRuntime::create(rt, context, options);
//   rt.spawn(AgentRuntime::start_worker(runtime, std::move(rx)));
//   ChatHandler handler(context, runtime);   // per chat request
//
// The worker runs until every holder of the runtime is gone and the queue is drained; requests
// already taken always reach their prompt task.
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "agent_abstraction/session/acp_connection.hpp"
#include "agent_abstraction/session/prompt_message.hpp"
#include "agent_runner/agent_runtime/atomic_state.hpp"
#include "agent_runner/proxy_agent/prompt_response.hpp"
#include "agent_runner/service/runner_context.hpp"
#include "agent_runner/utils/content_builder.hpp"
#include "base/async/channel.hpp"
#include "base/async/oneshot.hpp"
#include "base/async/runtime.hpp"

namespace agent_runner {

inline constexpr std::size_t kRuntimeRequestCapacity = 100;
inline constexpr std::chrono::milliseconds kWorkerHeartbeatInterval{5000};

using agent_abstraction::session::PromptMessage;

// One chat request on its way to a prompt task.
struct RuntimeRequest {
    PromptMessage message;
    std::optional<shared_types::ModelProviderConfig> model_provider;
    std::optional<std::string> service_uuid;
    base::OneshotSender<ChatPromptResponse> reply;
    std::shared_ptr<ApiConfigMap> api_configs;
    bool unlimited_slots = false;
    // The user the chat came from; the agent a new session registers belongs to them.
    std::string user_id;
    // The project's Pending mark travels with the request: the prompt task commits it with an
    // accepted receipt and drops it (undoing only its own mark) on refusal or error; a request
    // dropped anywhere on the way undoes it too. The chat handling that queued the request may go
    // away meanwhile without touching the mark.
    std::unique_ptr<PendingGuard> admission;
    // The request's provider filing; kept by the prompt task of a new session until the agent
    // ends, released otherwise once the receipt is sent.
    ProviderFiling provider_filing;
};

// Settings of the worker and its prompt tasks (the tables come with the RunnerContext).
struct RuntimeOptions {
    ContentBuilderConfig content;
    std::chrono::milliseconds heartbeat_interval = kWorkerHeartbeatInterval;
    agent_abstraction::session::AcpTimings acp_timings;
};

class AgentRuntime {
  public:
    // A runtime in state Starting with an empty channel, and the channel's receiving end for
    // start_worker. The worker and its prompt tasks work on the tables of `context` (not null).
    static std::pair<std::shared_ptr<AgentRuntime>, base::Receiver<RuntimeRequest>> create(
        base::Runtime& rt, std::shared_ptr<RunnerContext> context, RuntimeOptions options = {});

    // Spawns agent_worker on the receiving end, sets Running and logs; returns at once.
    static boost::asio::awaitable<void> start_worker(std::shared_ptr<AgentRuntime> runtime,
                                                     base::Receiver<RuntimeRequest> rx);

    const base::Sender<RuntimeRequest>& request_tx() const { return request_tx_; }
    const std::shared_ptr<AtomicState>& state() const { return state_; }
    base::Runtime& rt() const { return *rt_; }
    const RuntimeOptions& options() const { return options_; }
    const std::shared_ptr<RunnerContext>& context() const { return context_; }

    AgentRuntime(base::Runtime& rt, base::Sender<RuntimeRequest> tx,
                 std::shared_ptr<RunnerContext> context, RuntimeOptions options);

  private:
    base::Runtime* rt_;
    base::Sender<RuntimeRequest> request_tx_;
    std::shared_ptr<AtomicState> state_;
    std::shared_ptr<RunnerContext> context_;
    RuntimeOptions options_;
};

}  // namespace agent_runner
