#pragma once
// The receipt a prompt task sends back to the chat handling that queued its request.
#include <optional>
#include <string>
#include <string_view>

#include "agent_abstraction/session/prompt_message.hpp"

namespace agent_runner {

using agent_abstraction::session::RunnerServiceType;

inline constexpr std::string_view kCodeAccepted = "0000";
inline constexpr std::string_view kCodeTooManyRequests = "TOO_MANY_REQUESTS";
inline constexpr std::string_view kCodeAgentError = "AGENT_ERROR";

struct ChatPromptResponse {
    std::string project_id;
    std::string session_id;  // empty in refusal and error receipts
    std::string code;        // kCodeAccepted, kCodeTooManyRequests or kCodeAgentError
    std::optional<std::string> error;
    std::optional<std::string> request_id;
    RunnerServiceType service_type = RunnerServiceType::Drovik;
};

// ChatPromptResponse { project_id: "p", session_id: "", code: "AGENT_ERROR", error: Some("…"),
// request_id: Some("r"), service_type: ComputerAgentRunner }
std::string debug_form(const ChatPromptResponse& response);

}  // namespace agent_runner
