#pragma once
// The body of POST /computer/chat: either the request or the plain-text refusal (415, 413, 400,
// 422) that the HTTP layer answers before the handler runs.
#include <optional>
#include <string_view>

#include "shared_types/computer_agent_types.hpp"
#include "shared_types/json/json_body.hpp"

namespace shared_types {

json::BodyResult<ComputerChatRequest> read_chat_body(std::optional<std::string_view> content_type,
                                                     std::string_view body);

}  // namespace shared_types
