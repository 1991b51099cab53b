/*
 * Fixes the generic body reader to ComputerChatRequest and hands its result, request or refusal,
 * back unchanged.
 */
#include "shared_types/model/chat_body.hpp"

namespace shared_types {

json::BodyResult<ComputerChatRequest> read_chat_body(std::optional<std::string_view> content_type,
                                                     std::string_view body) {
    return json::read_json_body<ComputerChatRequest>(content_type, body);
}

}  // namespace shared_types
