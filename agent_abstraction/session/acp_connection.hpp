#pragma once
// The Agent Client Protocol connection of one launched agent child: JSON-RPC over the child's
// stdin/stdout, `initialize` and `session/new`, then the request loop that runs the prompts of the
// agent's prompt channel one at a time and passes cancel requests on (acp_session.cpp).
//
//   auto [prompt_tx, prompt_rx] = base::channel<shared_types::acp::PromptRequest>(1000);
//   auto [cancel_tx, cancel_rx] = base::channel<SessionCancelRequest>(1000);
//   auto [sid_tx, sid_rx] = base::oneshot<std::string>();
//   open_acp_connection(ex, std::move(*child.take_stdin()), std::move(*child.take_stdout()),
//                       AcpSessionParams{...});
//   std::optional<std::string> session_id = co_await sid_rx.recv();  // nullopt: start-up failed
#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/thread_pool.hpp>

#include "agent_abstraction/session/session_notifier.hpp"
#include "agent_config/config/agent_start_config.hpp"
#include "base/async/cancellation.hpp"
#include "base/async/channel.hpp"
#include "base/async/oneshot.hpp"
#include "shared_types/acp/messages.hpp"

namespace agent_abstraction::session {

// Answer of the connection to a cancel request. The connection itself answers Success or Failed;
// Timeout is for requesters that stop waiting.
struct CancelSuccess {
    friend bool operator==(const CancelSuccess&, const CancelSuccess&) = default;
};
struct CancelFailed {
    std::string reason;
    friend bool operator==(const CancelFailed&, const CancelFailed&) = default;
};
struct CancelTimeout {
    friend bool operator==(const CancelTimeout&, const CancelTimeout&) = default;
};
using CancelResult = std::variant<CancelSuccess, CancelFailed, CancelTimeout>;

// "Success", "Failed(\"text\")" with quotes, backslashes and control characters escaped,
// "Timeout".
std::string to_string(const CancelResult& result);

// Item of an agent's cancel channel: the `session/cancel` parameters and where the outcome goes.
struct SessionCancelRequest {
    shared_types::acp::CancelNotification notification;
    base::OneshotSender<CancelResult> reply;
};
using CancelRequest = SessionCancelRequest;

inline constexpr std::size_t kRequestChannelCapacity = 1000;

// Time limits of the connection (tests shorten them), and the pool its large lines are parsed on.
struct AcpTimings {
    // A mute agent must not hold the launch forever.
    std::chrono::milliseconds initialize_timeout{std::chrono::seconds(30)};
    // How long a cancelled prompt may take to answer.
    std::chrono::milliseconds cancel_wait{std::chrono::seconds(10)};
    // After the agent's output ended, how long a running prompt waits for the exit report
    // (cancel_token) before it fails with the connection's own error.
    std::chrono::milliseconds exit_report_grace{std::chrono::seconds(5)};
    // Without one, every line is parsed on the connection's own thread.
    std::optional<boost::asio::thread_pool::executor_type> parse_pool = std::nullopt;
};

struct AcpSessionParams {
    // Read here: system_prompt_append, resume_session_id, extra_meta, new_session_timeout_secs.
    agent_config::AgentStartConfig config;
    std::string project_id;
    std::filesystem::path cwd;
    std::vector<shared_types::acp::McpServer> mcp_servers;
    // Fired when the agent must go away (reaper after the child ended, lifecycle guard's stop).
    base::CancellationToken cancel_token;
    // Set by the reaper before it fires cancel_token when the child ended abnormally.
    std::shared_ptr<std::atomic<bool>> abnormal_exit = std::make_shared<std::atomic<bool>>(false);
    base::Receiver<shared_types::acp::PromptRequest> prompt_rx;
    base::Receiver<SessionCancelRequest> cancel_rx;
    std::shared_ptr<SessionNotifier> notifier;
    // Gets the session id once `session/new` succeeded; dropped unsent when start-up fails.
    base::OneshotSender<std::string> session_id_tx;
    // Set before session_id_tx is dropped when start-up failed because the agent's output ended
    // (it exited), not because a time limit ran out.
    std::shared_ptr<std::atomic<bool>> startup_output_ended =
        std::make_shared<std::atomic<bool>>(false);
    AcpTimings timings;
    // Kills the agent's process group (the launch sets it): for an agent that goes on with a
    // turn it was told to cancel. Without it the connection is only closed.
    std::function<void()> end_agent;
    // Set while the session updates of an abandoned turn are dropped.
    std::shared_ptr<std::atomic<bool>> discard_updates =
        std::make_shared<std::atomic<bool>>(false);
};

// Starts the connection as a task of its own on a new strand of `ex`. Its errors are only
// logged; the launch learns a failed start-up from session_id_tx closing unsent.
void open_acp_connection(boost::asio::any_io_executor ex,
                         boost::asio::posix::stream_descriptor agent_stdin,
                         boost::asio::posix::stream_descriptor agent_stdout,
                         AcpSessionParams params);

// The same connection, awaited: returns when it has ended (never throws).
boost::asio::awaitable<void> run_acp_connection(boost::asio::posix::stream_descriptor agent_stdin,
                                                boost::asio::posix::stream_descriptor agent_stdout,
                                                AcpSessionParams params);

}  // namespace agent_abstraction::session
