#pragma once
// Handlers of the messages an agent sends on its own: session updates go to the notifier,
// permission requests are answered at once with the most permissive option offered.
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agent_abstraction/session/acp_jsonrpc.hpp"
#include "agent_abstraction/session/session_notifier.hpp"
#include "shared_types/acp/messages.hpp"

namespace agent_abstraction::session {

inline constexpr const char* kAcpLogTarget = "agent_abstraction::launcher::claude_code_sacp";

// Takes `session/update` notifications only; anything else is left to the next handler.
boost::asio::awaitable<JsonRpcConnection::Dispatch> handle_session_update(
    std::string project_id, std::shared_ptr<SessionNotifier> notifier,
    const IncomingMessage& message);

// Takes a `session/update` line that carries a plain text chunk before it is parsed into a tree:
// the same notifier call, log lines and refusals as handle_session_update, without reading the
// text into a record and writing it again. Anything else is left to the tree's handlers.
boost::asio::awaitable<JsonRpcConnection::Dispatch> handle_text_chunk_line(
    const std::string& project_id, const std::shared_ptr<SessionNotifier>& notifier,
    std::string_view line);

// allow_always, else allow_once, else the first option, else cancelled.
shared_types::acp::RequestPermissionOutcome choose_permission_outcome(
    const std::vector<shared_types::acp::PermissionOption>& options);

boost::asio::awaitable<RpcResult<void>> handle_permission_request(
    shared_types::acp::RequestPermissionRequest request, Responder& responder);

}  // namespace agent_abstraction::session
