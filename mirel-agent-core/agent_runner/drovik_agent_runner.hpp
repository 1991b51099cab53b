#pragma once
// The in-process agent runner as the service manager drives it: build, start once, stop.
//
//   auto runner = std::make_shared<DrovikAgentRunner>(rt, context, std::move(config));
//   if (auto started = co_await runner->start(); !started) …   // "启动 HTTP 服务器失败: …"
//   …
//   co_await runner->stop();            // the server and its tasks; agents keep running
//   co_await stop_all_agents(context->registry);   // final shutdown only: every agent ends
//
// The runner works on the tables of the RunnerContext it is given: the desktop application gives
// every runner it starts the process's context, so a restarted runner finds the agents of the
// one before it.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "agent_runner/agent_runtime/agent_runtime.hpp"
#include "agent_runner/http_server/start.hpp"
#include "base/async/runtime.hpp"
#include "base/result.hpp"
#include "base/util/sharded_map.hpp"
#include "base/util/time.hpp"

namespace mirel_agent_core {

inline constexpr std::string_view kRunnerLog = "mirel_agent_core::agent_runner::drovik_impl";
inline constexpr std::chrono::seconds kCancelAnswerLimit{30};
// Beside the projects: the runs of this workspace's runner, for the leftover check at start.
inline constexpr std::string_view kRunRecordFile = ".mirel-agent-runs";
inline constexpr std::chrono::seconds kFinalAgentStopLimit{5};

struct DrovikAgentRunnerConfig {
    std::filesystem::path projects_dir;
    std::optional<std::filesystem::path> app_data_dir;
    std::optional<std::string> api_key;
    std::string api_base_url;
    std::string default_model;
    std::uint16_t proxy_port = 0;
    std::uint16_t backend_port = 0;
    std::uint16_t mcp_server_port = 0;
    std::optional<std::filesystem::path> mcp_proxy_log_dir;
};

// Settings the service manager leaves at their defaults; tests and the runner program set them.
struct DrovikAgentRunnerOptions {
    agent_runner::RuntimeOptions runtime;
    std::chrono::milliseconds progress_heartbeat = agent_runner::http_server::kProgressHeartbeat;
    std::chrono::milliseconds task_join_limit = agent_runner::http_server::kTaskJoinLimit;
    std::chrono::milliseconds cancel_answer_limit = kCancelAnswerLimit;
};

class DrovikAgentRunner {
  public:
    DrovikAgentRunner(base::Runtime& rt, std::shared_ptr<agent_runner::RunnerContext> context,
                      DrovikAgentRunnerConfig config, DrovikAgentRunnerOptions options = {});
    DrovikAgentRunner(const DrovikAgentRunner&) = delete;
    DrovikAgentRunner& operator=(const DrovikAgentRunner&) = delete;

    // Once per adapter: "服务器已在运行中" when a server was started before (also after stop),
    // "启动 HTTP 服务器失败: {}" when the listener cannot be opened.
    boost::asio::awaitable<base::Result<>> start();
    // Cancels the tracked sessions, then stops the HTTP server and its tasks (each wait at most
    // 3 s). Always completes. Agents, their processes and cached sessions are left running.
    boost::asio::awaitable<void> stop();
    // Asks the agent of the session to cancel its prompt and waits (at most 30 s) for the answer;
    // on an answer the session's live progress stream is ended.
    boost::asio::awaitable<base::Result<>> cancel_session(std::string session_id,
                                                          std::string project_id);

    const std::shared_ptr<const DrovikAgentRunnerConfig>& config() const { return config_; }
    base::ShardedMap<std::string, base::SystemTime>& sessions() { return *sessions_; }
    const std::shared_ptr<agent_runner::AgentRuntime>& runtime() const { return runtime_; }
    const std::shared_ptr<agent_runner::RunnerContext>& context() const { return context_; }
    // The HTTP server's bound port once started.
    std::optional<std::uint16_t> port() const;
    // True from a successful start until stop() begins: what the service status reports.
    bool serving() const noexcept { return serving_.load(); }

  private:
    // Gives this run an id that every agent inherits, and ends what dead earlier runs left.
    boost::asio::awaitable<void> mark_run_and_reap_leftovers();

    base::Runtime* rt_;
    std::shared_ptr<agent_runner::RunnerContext> context_;
    std::shared_ptr<const DrovikAgentRunnerConfig> config_;
    std::shared_ptr<base::ShardedMap<std::string, base::SystemTime>> sessions_;
    std::optional<agent_runner::http_server::HttpServerHandle> server_;
    std::shared_ptr<agent_runner::AgentRuntime> runtime_;
    DrovikAgentRunnerOptions options_;
    std::atomic<bool> serving_{false};
};

// Final shutdown of the application (not a runner restart): removes every agent from `registry`
// and stops its process group (SIGTERM, then SIGKILL), all within `limit`. Agents whose stop did
// not finish in time are killed when their last guard goes. Returns how many were removed.
boost::asio::awaitable<std::size_t> stop_all_agents(
    std::shared_ptr<agent_runner::AgentRegistry> registry,
    std::chrono::milliseconds limit = kFinalAgentStopLimit);

}  // namespace mirel_agent_core
