#pragma once
// The progress message of an agent session: what the progress stream sends for every prompt
// start, end, failure and agent update, and the internal event it is built from.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "shared_types/acp/messages.hpp"
#include "shared_types/acp/session_update.hpp"
#include "shared_types/acp/text_chunk.hpp"
#include "shared_types/model/time_format.hpp"

namespace shared_types {

enum class SessionMessageType {
    SessionPromptStart,
    SessionPromptEnd,
    AgentSessionUpdate,
    Heartbeat
};

std::string_view json_name(SessionMessageType t);  // "sessionPromptStart" ...
std::string_view log_name(SessionMessageType t);   // "SessionPromptStart" ...

using StopReason = acp::StopReason;
std::string_view stop_reason_key(StopReason r);          // "end_turn" ...
std::string_view stop_reason_name(StopReason r);         // "EndTurn" ...
std::string_view stop_reason_description(StopReason r);  // "正常结束" ...

struct SessionPromptStartEvent {
    std::string session_id;
    std::optional<std::string> request_id;
};
struct SessionPromptEndEvent {
    std::string session_id;
    StopReason stop_reason = StopReason::EndTurn;
    std::optional<std::string> error_message;
    std::optional<std::string> request_id;
};
struct SessionPromptErrorEvent {
    std::string session_id;
    acp::ProtocolError error;
    std::optional<std::string> request_id;
};
struct SessionUpdateRecord {
    acp::SessionUpdate update;
    std::string session_id;
    std::optional<std::string> request_id;
};
// Updates are large; the event holds them on the heap so it stays small while queued.
struct SessionUpdateEvent {
    std::unique_ptr<SessionUpdateRecord> record;
};

// A plain text chunk as read from the agent's line: its text goes out as it came.
struct SessionTextChunkEvent {
    acp::TextChunkLine chunk;
};

using SessionEvent =
    std::variant<SessionPromptStartEvent, SessionPromptEndEvent, SessionPromptErrorEvent,
                 SessionUpdateEvent, SessionTextChunkEvent>;

SessionEvent make_session_update_event(std::string session_id, acp::SessionUpdate update,
                                       std::optional<std::string> request_id);

struct SessionNotifyMessage {
    std::string session_id;
    SessionMessageType message_type = SessionMessageType::AgentSessionUpdate;
    std::string sub_type;
    nlohmann::json data = nlohmann::json::object();  // sorted keys
    UtcTime timestamp{};
    // The compact JSON of the data when it was written without a tree (a text chunk); `data` is
    // then null. Read the data's text through data_text().
    std::string data_json;

    static SessionNotifyMessage from_event(SessionEvent event);
    // Keep-alive of a live progress stream, taken at `now`.
    static SessionNotifyMessage heartbeat(std::string session_id, UtcTime now);
    // The single message a stream gets when no prompt turn is running.
    static SessionNotifyMessage idle_end(std::string session_id, UtcTime now);

    // The data's compact JSON.
    std::string data_text() const;
    // About the bytes the message holds (texts and a little per JSON node), for memory budgets;
    // cheap for a text chunk, one walk of the tree otherwise.
    std::size_t approx_bytes() const;

    // Compact JSON, keys sessionId, messageType, subType, data, timestamp.
    base::Result<std::string> to_json() const;
    // The same appended to `out`; false, with `out` as it was, when a text is not valid UTF-8.
    bool append_json(std::string& out) const;
};

}  // namespace shared_types

template <>
struct fmt::formatter<shared_types::SessionMessageType> : fmt::formatter<std::string_view> {
    template <class Ctx>
    auto format(shared_types::SessionMessageType t, Ctx& ctx) const {
        return fmt::formatter<std::string_view>::format(shared_types::log_name(t), ctx);
    }
};
