#pragma once
// The runner's route handlers and its route table.
//
//   auto state = std::make_shared<const RunnerServerState>(...);
//   Router router = runner_router(state);   // /computer/*, /health and the documentation routes
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "agent_runner/http_server/http_types.hpp"
#include "agent_runner/http_server/router.hpp"
#include "agent_runner/http_server/server_state.hpp"
#include "agent_runner/service/session_cache.hpp"
#include "shared_types/json/strict_reader.hpp"
#include "shared_types/model/agent_session_notify.hpp"

namespace agent_runner::http_server {

inline constexpr std::string_view kHandlersLog = "agent_runner::http_server::handlers";

using StatePtr = std::shared_ptr<const RunnerServerState>;
namespace service_detail = agent_runner::detail;

struct ComputerAgentStatusRequest {
    std::string user_id;
    std::string project_id;
};
struct ComputerAgentStopRequest {
    std::string user_id;
    std::string project_id;
    std::optional<std::string> session_id;
};
struct ComputerAgentCancelRequest {
    std::string user_id;
    std::string project_id;
    std::optional<std::string> session_id;
};

inline auto json_schema(shared_types::json::tag<ComputerAgentStatusRequest>) {
    namespace j = shared_types::json;
    using T = ComputerAgentStatusRequest;
    return j::record<T>("ComputerAgentStatusRequest", j::field("user_id", &T::user_id),
                        j::field("project_id", &T::project_id));
}
inline auto json_schema(shared_types::json::tag<ComputerAgentStopRequest>) {
    namespace j = shared_types::json;
    using T = ComputerAgentStopRequest;
    return j::record<T>("ComputerAgentStopRequest", j::field("user_id", &T::user_id),
                        j::field("project_id", &T::project_id),
                        j::field("session_id", &T::session_id));
}
inline auto json_schema(shared_types::json::tag<ComputerAgentCancelRequest>) {
    namespace j = shared_types::json;
    using T = ComputerAgentCancelRequest;
    return j::record<T>("ComputerAgentCancelRequest", j::field("user_id", &T::user_id),
                        j::field("project_id", &T::project_id),
                        j::field("session_id", &T::session_id));
}

// POST /computer/chat
boost::asio::awaitable<Response> handle_computer_chat(StatePtr state, Request req);
// GET /computer/progress/{session_id}
boost::asio::awaitable<Response> handle_computer_progress(StatePtr state, Request req);
// POST /computer/agent/status, /computer/agent/stop, /computer/agent/session/cancel
boost::asio::awaitable<Response> handle_computer_status(StatePtr state, Request req);
boost::asio::awaitable<Response> handle_computer_stop(StatePtr state, Request req);
boost::asio::awaitable<Response> handle_computer_cancel(StatePtr state, Request req);
// GET /health: the bare record, no envelope.
Response health_check();

struct PendingPings;
// The heartbeat loop of one progress connection: a "ping" for the stream every `period` after
// the first (made with the connection), until the stream has gone.
boost::asio::awaitable<void> sse_heartbeat_task(std::string session_id,
                                                std::chrono::milliseconds period,
                                                std::weak_ptr<PendingPings> pings,
                                                std::weak_ptr<service_detail::FeedState> feed);

// A progress message as an event named by its sub-type; an unnamed "{}" when it cannot be written.
SseEvent message_event(const shared_types::SessionNotifyMessage& message);
// The same, appended in its wire form.
void append_message_event(std::string& out, const shared_types::SessionNotifyMessage& message);

// A user or project id that names exactly one directory below its parent.
bool is_plain_path_component(std::string_view id);

// The longest id a chat accepts: the longest file name.
inline constexpr std::size_t kMaxIdBytes = 255;

// Why a chat refuses one of its ids (`field` names it), or nullopt: a directory name that is not
// one plain path component, more than kMaxIdBytes bytes, or a control character.
std::optional<std::string> id_refusal(std::string_view field, std::string_view id,
                                      bool names_directory);

// The routes of the table in registration order, each given `state`, plus the documentation.
Router runner_router(StatePtr state);

}  // namespace agent_runner::http_server
