#pragma once
// The envelope every JSON answer of the runner's HTTP API is wrapped in, and the data records of
// the chat, status, stop and cancel endpoints.
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/util/secret_text.hpp"
#include "shared_types/model/time_format.hpp"

namespace shared_types {

inline constexpr std::string_view kSuccessCode = "0000";
inline constexpr std::string_view kSuccessMessage = "成功";

// Trace id of the current logging span; our logging attaches no trace context, so none.
std::optional<std::string> current_trace_id();

struct ChatResponse {
    std::string project_id;
    std::string session_id;
    std::optional<std::string> error;            // written as null when absent
    std::optional<std::string> request_id;       // omitted when absent
    std::optional<bool> need_fallback;           // omitted when absent
    std::optional<std::string> fallback_reason;  // omitted when absent
};

struct ComputerAgentStatusResponse {
    std::string user_id;
    std::string project_id;
    bool is_alive = false;
    // Set only while an agent exists for the project; omitted when absent.
    std::optional<std::string> session_id;
    std::optional<std::string> status;
    std::optional<UtcTime> last_activity;
    std::optional<UtcTime> created_at;
};

struct ComputerAgentStopResponse {
    bool success = false;
    std::string message;
    std::string user_id;
    std::string project_id;
};

struct ComputerAgentCancelResponse {
    bool success = false;
    std::string session_id;
};

void to_json(nlohmann::ordered_json& j, const ChatResponse& r);
void to_json(nlohmann::ordered_json& j, const ComputerAgentStatusResponse& r);
void to_json(nlohmann::ordered_json& j, const ComputerAgentStopResponse& r);
void to_json(nlohmann::ordered_json& j, const ComputerAgentCancelResponse& r);

// Compact text of an ordered JSON value; invalid UTF-8 in texts is replaced, so writing an
// envelope never fails.
std::string dump_compact(const nlohmann::ordered_json& j);

template <class T>
struct HttpResult {
    std::string code;
    std::string message;
    std::optional<T> data;
    std::optional<std::string> tid;

    static HttpResult success(T data) {
        return HttpResult{std::string(kSuccessCode), std::string(kSuccessMessage), std::move(data),
                          current_trace_id()};
    }
    // The message may quote an agent's or a tool's output: masked as the log would write it.
    static HttpResult error(std::string code, std::string message) {
        return HttpResult{std::move(code), base::mask_secrets_in_line(message), std::nullopt,
                          current_trace_id()};
    }

    // The computed `success` key: exact comparison with "0000".
    bool is_success() const { return code == kSuccessCode; }

    nlohmann::ordered_json to_json() const {
        nlohmann::ordered_json j = nlohmann::ordered_json::object();
        j["code"] = code;
        j["message"] = message;
        j["data"] = data ? nlohmann::ordered_json(*data) : nlohmann::ordered_json(nullptr);
        j["tid"] = tid ? nlohmann::ordered_json(*tid) : nlohmann::ordered_json(nullptr);
        j["success"] = is_success();
        return j;
    }

    std::string to_json_text() const { return dump_compact(to_json()); }
};

// An HTTP answer before the HTTP layer wraps it: status, content type and body text.
struct JsonResponse {
    int status = 200;
    std::string content_type = "application/json";
    std::string body;
};

template <class T>
JsonResponse json_response(int status, const HttpResult<T>& result) {
    return JsonResponse{status, "application/json", result.to_json_text()};
}

// Failure answers of the status, stop, cancel and progress endpoints (data, if any, is text).
JsonResponse http_result_json_response(int status, const HttpResult<std::string>& result);

// The chat endpoint's answer; status 200, the handler may set another one on the result.
JsonResponse chat_result_json_response(const HttpResult<ChatResponse>& result);

}  // namespace shared_types
