/*
 * Turns the endpoint records into JSON and the envelope into a response body. nlohmann finds the
 * to_json overloads by argument type when HttpResult::to_json wraps its data, and dump_compact
 * then writes the whole envelope. ordered_json keeps insertion order, so the order of the
 * assignments is the order of the keys in the body.
 */
#include "shared_types/model/http_result.hpp"

namespace shared_types {

std::optional<std::string> current_trace_id() {
    return std::nullopt;
}

std::string dump_compact(const nlohmann::ordered_json& j) {
    // An indent of -1 keeps the text on one line. With the replace handler a bad byte becomes
    // U+FFFD, where the default handler would throw.
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void to_json(nlohmann::ordered_json& j, const ChatResponse& r) {
    j = nlohmann::ordered_json::object();
    j["project_id"] = r.project_id;
    j["session_id"] = r.session_id;
    j["error"] = r.error ? nlohmann::ordered_json(*r.error) : nlohmann::ordered_json(nullptr);
    if (r.request_id)
        j["request_id"] = *r.request_id;
    if (r.need_fallback)
        j["need_fallback"] = *r.need_fallback;
    if (r.fallback_reason)
        j["fallback_reason"] = *r.fallback_reason;
}

void to_json(nlohmann::ordered_json& j, const ComputerAgentStatusResponse& r) {
    j = nlohmann::ordered_json::object();
    j["user_id"] = r.user_id;
    j["project_id"] = r.project_id;
    j["is_alive"] = r.is_alive;
    if (r.session_id)
        j["session_id"] = *r.session_id;
    if (r.status)
        j["status"] = *r.status;
    if (r.last_activity)
        j["last_activity"] = format_rfc3339_utc(*r.last_activity);
    if (r.created_at)
        j["created_at"] = format_rfc3339_utc(*r.created_at);
}

void to_json(nlohmann::ordered_json& j, const ComputerAgentStopResponse& r) {
    // nlohmann reads a braced list of pairs that all start with a string as an object, not as an
    // array.
    j = nlohmann::ordered_json{{"success", r.success},
                               {"message", r.message},
                               {"user_id", r.user_id},
                               {"project_id", r.project_id}};
}

void to_json(nlohmann::ordered_json& j, const ComputerAgentCancelResponse& r) {
    j = nlohmann::ordered_json{{"success", r.success}, {"session_id", r.session_id}};
}

JsonResponse http_result_json_response(int status, const HttpResult<std::string>& result) {
    return json_response(status, result);
}

JsonResponse chat_result_json_response(const HttpResult<ChatResponse>& result) {
    return json_response(200, result);
}

}  // namespace shared_types
