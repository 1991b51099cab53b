#pragma once
// The sink of one agent's session events: the connection task reports prompt start, end and error,
// the update handler every session update. One object per agent, shared by both, which may call it
// concurrently; calls from one task are awaited one after another.
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "shared_types/acp/messages.hpp"
#include "shared_types/acp/session_update.hpp"
#include "shared_types/acp/text_chunk.hpp"

namespace agent_abstraction::session {

class SessionNotifier {
  public:
    virtual ~SessionNotifier() = default;

    // Each call gives success or an error whose display text the caller logs; nothing is retried.
    virtual boost::asio::awaitable<base::Result<>> notify_prompt_start(
        std::string project_id, std::string session_id, std::optional<std::string> request_id) = 0;

    virtual boost::asio::awaitable<base::Result<>> notify_prompt_end(
        std::string project_id, std::string session_id, shared_types::acp::StopReason stop_reason,
        std::optional<std::string> error_message, std::optional<std::string> request_id) = 0;

    virtual boost::asio::awaitable<base::Result<>> notify_prompt_error(
        std::string project_id, std::string session_id, shared_types::acp::ProtocolError error,
        std::optional<std::string> request_id) = 0;

    virtual boost::asio::awaitable<base::Result<>> notify_session_update(
        std::string project_id, std::string session_id, shared_types::acp::SessionUpdate update,
        std::optional<std::string> request_id) = 0;

    // A plain text chunk read straight from the agent's line. The default reads it back into an
    // update for notify_session_update; a notifier that relays text may pass it on unchanged.
    virtual boost::asio::awaitable<base::Result<>> notify_text_chunk(
        std::string project_id, shared_types::acp::TextChunkLine chunk);

    // The session's turn is being cancelled or its agent is going away: its remaining updates
    // must not wait for a slow progress client until the next turn starts. Any thread.
    virtual void stop_pacing(const std::string& session_id) { (void)session_id; }
};

// The update a text chunk stands for.
shared_types::acp::SessionUpdate to_session_update(const shared_types::acp::TextChunkLine& chunk);

}  // namespace agent_abstraction::session
