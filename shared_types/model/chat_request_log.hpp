#pragma once
// The log message that the chat endpoint writes for every request whose body it has read.
#include <string>

#include "shared_types/computer_agent_types.hpp"

namespace shared_types {

// "📨 [HTTP] 收到 Computer Chat 请求:" and eleven "├─ field: value" lines; secrets masked,
// control characters escaped, model provider and agent config in the multi-line layout.
std::string chat_request_log_message(const ComputerChatRequest& request);

}  // namespace shared_types
