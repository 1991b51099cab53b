/*
 * Turns session events into notification messages and writes those as JSON. from_event fills type,
 * subtype and payload according to the event's alternative, while heartbeat and idle_end build
 * fixed messages from a session id and a time. The payload is either a JSON tree or, for text
 * chunks, ready-made JSON text; data_text, approx_bytes and append_json use the text whenever it
 * is not empty. Enum names come from tables indexed by enumerator value.
 */
#include "shared_types/model/agent_session_notify.hpp"

#include <array>
#include <vector>

#include "base/util/time.hpp"

namespace shared_types {
namespace {

// Entries must follow the order of SessionMessageType, whose value is the index; a new enumerator
// needs an entry here and in kLogNames.
constexpr std::array<std::string_view, 4> kJsonNames = {"sessionPromptStart", "sessionPromptEnd",
                                                        "agentSessionUpdate", "heartbeat"};
constexpr std::array<std::string_view, 4> kLogNames = {"SessionPromptStart", "SessionPromptEnd",
                                                       "AgentSessionUpdate", "Heartbeat"};
// Parallel to kStopDescriptions, and both must follow the order of StopReason.
constexpr std::array<std::string_view, 5> kStopNames = {"EndTurn", "MaxTokens", "MaxTurnRequests",
                                                        "Refusal", "Cancelled"};
constexpr std::array<std::string_view, 5> kStopDescriptions = {
    "正常结束", "达到最大令牌数限制", "达到最大请求数限制", "代理拒绝继续", "用户取消"};

std::size_t idx(auto e) {
    return static_cast<std::size_t>(e);
}

nlohmann::json stop_data(StopReason r) {
    return {{"reason", stop_reason_name(r)}, {"description", stop_reason_description(r)}};
}

}  // namespace

std::string_view json_name(SessionMessageType t) {
    return kJsonNames[idx(t)];
}
std::string_view log_name(SessionMessageType t) {
    return kLogNames[idx(t)];
}
std::string_view stop_reason_key(StopReason r) {
    return acp::to_string(r);
}
std::string_view stop_reason_name(StopReason r) {
    return kStopNames[idx(r)];
}
std::string_view stop_reason_description(StopReason r) {
    return kStopDescriptions[idx(r)];
}

// Session id, update and request id travel in one heap record, which from_event later empties and
// releases.
SessionEvent make_session_update_event(std::string session_id, acp::SessionUpdate update,
                                       std::optional<std::string> request_id) {
    return SessionUpdateEvent{std::make_unique<SessionUpdateRecord>(
        SessionUpdateRecord{std::move(update), std::move(session_id), std::move(request_id)})};
}

// Consumes its own copy of the event by moving strings out of it. The timestamp is the time of
// this conversion, not one carried by the event.
SessionNotifyMessage SessionNotifyMessage::from_event(SessionEvent event) {
    // The data starts null: a text chunk carries its JSON as text and needs no empty object.
    SessionNotifyMessage msg{{}, SessionMessageType::AgentSessionUpdate, {}, nullptr, utc_now(),
                             {}};
    // Collected here and written only after the visit, because branches assign the whole of `data`
    // and would wipe out a key set earlier.
    std::optional<std::string> request_id;
    std::visit(
        [&](auto& e) {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, SessionPromptStartEvent>) {
                msg.session_id = std::move(e.session_id);
                msg.message_type = SessionMessageType::SessionPromptStart;
                msg.sub_type = "prompt_start";
                request_id = std::move(e.request_id);
            } else if constexpr (std::is_same_v<T, SessionPromptEndEvent>) {
                msg.session_id = std::move(e.session_id);
                msg.message_type = SessionMessageType::SessionPromptEnd;
                msg.sub_type = stop_reason_key(e.stop_reason);
                msg.data = stop_data(e.stop_reason);
                if (e.error_message)
                    msg.data["error_message"] = std::move(*e.error_message);
                request_id = std::move(e.request_id);
            } else if constexpr (std::is_same_v<T, SessionPromptErrorEvent>) {
                msg.session_id = std::move(e.session_id);
                // An error ends the prompt too, so it shares the message type of a normal end; the
                // subtype "error" tells the two apart.
                msg.message_type = SessionMessageType::SessionPromptEnd;
                msg.sub_type = "error";
                msg.data = e.error;
                request_id = std::move(e.request_id);
            } else if constexpr (std::is_same_v<T, SessionTextChunkEvent>) {
                msg.session_id = std::move(e.chunk.session_id);
                msg.message_type = SessionMessageType::AgentSessionUpdate;
                msg.sub_type = e.chunk.kind;
                // `data` stays null and no request_id is set in this branch: a key added to `data`
                // would not be written, since data_json takes precedence.
                msg.data_json = acp::text_chunk_payload(e.chunk);
            } else {
                // A moved-from event has no record; it still yields a (content-less) message.
                msg.message_type = SessionMessageType::AgentSessionUpdate;
                if (!e.record) {
                    msg.sub_type = "unknown_update";
                    // Leaves only the lambda; the steps after the visit still run and give this
                    // message an empty object as data.
                    return;
                }
                auto& rec = *e.record;
                msg.session_id = std::move(rec.session_id);
                msg.sub_type = std::holds_alternative<acp::UnknownUpdate>(rec.update)
                                   ? std::string("unknown_update")
                                   : std::string(acp::session_update_kind(rec.update));
                // Must come before the reset below, which destroys the update that the payload is
                // built from.
                msg.data = acp::notify_payload(rec.update);
                request_id = std::move(rec.request_id);
                e.record.reset();
            }
        },
        event);
    // Guarantees an object for the keyed write below, as operator[] with a string key throws on
    // arrays, strings and numbers.
    if (!msg.data.is_object() && msg.data_json.empty())
        msg.data = nlohmann::json::object();
    if (request_id)
        msg.data["request_id"] = std::move(*request_id);
    return msg;
}

// The same `now` goes into the payload and the message's own timestamp, so both name one moment.
SessionNotifyMessage SessionNotifyMessage::heartbeat(std::string session_id, UtcTime now) {
    return SessionNotifyMessage{std::move(session_id),
                                SessionMessageType::Heartbeat,
                                "ping",
                                {{"type", "heartbeat"},
                                 {"message", "keep-alive"},
                                 {"timestamp", format_rfc3339_offset(now)}},
                                now,
                                {}};
}

// Has the type and payload keys of a normal prompt end, but with its own description and no
// request_id.
SessionNotifyMessage SessionNotifyMessage::idle_end(std::string session_id, UtcTime now) {
    return SessionNotifyMessage{std::move(session_id),
                                SessionMessageType::SessionPromptEnd,
                                "end_turn",
                                {{"reason", "EndTurn"}, {"description", "Agent 当前无在执行任务"}},
                                now,
                                {}};
}

// dump() throws on invalid UTF-8 in `data`, whereas append_json reports that by returning false.
std::string SessionNotifyMessage::data_text() const {
    return data_json.empty() ? data.dump() : data_json;
}

// An estimate with a flat charge per node; numbers, booleans and nulls cost nothing more. For
// {"a":"xyz"} the tree adds 16 for the object, 1 for the key, 16 for the string node and 3 for its
// text, 36 in all.
std::size_t SessionNotifyMessage::approx_bytes() const {
    constexpr std::size_t kNode = 16;
    std::size_t total =
        sizeof(SessionNotifyMessage) + session_id.size() + sub_type.size() + data_json.size();
    if (!data_json.empty())
        return total;
    // A work list, not recursion: the tree came from outside.
    std::vector<const nlohmann::json*> todo{&data};
    while (!todo.empty()) {
        const nlohmann::json* node = todo.back();
        todo.pop_back();
        total += kNode;
        if (node->is_string()) {
            total += node->get_ref<const std::string&>().size();
        } else if (node->is_object()) {
            for (auto it = node->begin(); it != node->end(); ++it) {
                total += it.key().size();
                todo.push_back(&it.value());
            }
        } else if (node->is_array()) {
            for (const auto& item : *node)
                todo.push_back(&item);
        }
    }
    return total;
}

// Appends one message to whatever `out` already holds. On failure `out` is cut back to its length
// on entry, so earlier content survives and no partial message remains.
bool SessionNotifyMessage::append_json(std::string& out) const {
    const std::size_t start = out.size();
    out += "{\"sessionId\":";
    bool ok = acp::append_json_string(out, session_id);
    out += ",\"messageType\":\"";
    out += json_name(message_type);
    out += "\",\"subType\":";
    // After a failed session id this string is skipped, but writing goes on; the resize at the end
    // discards it.
    ok = ok && acp::append_json_string(out, sub_type);
    out += ",\"data\":";
    if (data_json.empty()) {
        try {
            // Writes straight into `out`, without the temporary string dump() would build. It
            // throws on invalid UTF-8, possibly after writing part of the tree. The class sits in
            // the library's detail namespace, so check this call when upgrading the library.
            nlohmann::detail::serializer<nlohmann::json> writer(
                nlohmann::detail::output_adapter<char>(out), ' ');
            writer.dump(data, false, false, 0);
        } catch (const nlohmann::json::exception&) {
            ok = false;
        }
    } else {
        // Inserted verbatim, so data_json must already be one complete JSON value.
        out += data_json;
    }
    out += ",\"timestamp\":\"";
    base::append_rfc3339_z(out,
                           std::chrono::time_point_cast<base::SystemTime::duration>(timestamp));
    out += "\"}";
    if (!ok)
        out.resize(start);
    return ok;
}

base::Result<std::string> SessionNotifyMessage::to_json() const {
    std::string out;
    out.reserve(128 + data_json.size());
    if (append_json(out))
        return out;
    // The writer's own account of the text it could not write.
    try {
        (void)nlohmann::json(session_id).dump();
        (void)nlohmann::json(sub_type).dump();
        (void)data.dump();
    } catch (const nlohmann::json::exception& e) {
        // append_json only answers yes or no, so the fields are dumped again, and the first one
        // that throws supplies the message.
        return base::fail("{}", e.what());
    }
    // Reached when append_json_string refuses a text that the library's own dump accepts.
    return base::fail("invalid UTF-8");
}

}  // namespace shared_types
