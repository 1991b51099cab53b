#pragma once
// The common line of a running turn, read without building a tree: a `session/update`
// notification whose update is a plain text chunk. Its text is kept as the JSON string literal
// the progress message writes, so it passes from the agent's line to the client unchanged.
// Kept free of std::expected so the fuzz build (clang) can include it.
#include <optional>
#include <string>
#include <string_view>

namespace shared_types::acp {

struct TextChunkLine {
    std::string session_id;
    std::string_view kind;  // "user_message_chunk", "agent_message_chunk" or "agent_thought_chunk"
    // The text as a compact JSON string literal, quotes included, escaped the way
    // nlohmann::json::dump writes it.
    std::string text_json;
    std::optional<std::string> request_id;  // the notification's `_meta.request_id`
};

// The line read as such a notification, exactly as the general reading (parse, record, JSON
// again) would give it; nullopt for any other line, and for shapes this reader leaves to the
// general one (escaped or unknown keys, repeated keys, annotations, `_meta` of the update or
// content, non-string `_meta` members, invalid JSON).
std::optional<TextChunkLine> read_text_chunk_line(std::string_view line);

// `{"content":{"text":<text>,"type":"text"}[,"request_id":<id>]}`: the progress message's data
// of the chunk, keys sorted as the message's JSON object sorts them.
std::string text_chunk_payload(const TextChunkLine& chunk);

// `{"content":{"text":<text>,"type":"text"},"sessionUpdate":"<kind>"}`: the update's protocol
// form, for debug logs.
std::string text_chunk_protocol_json(const TextChunkLine& chunk);

// Appends `text` as a JSON string literal the way nlohmann::json::dump writes it (UTF-8 kept,
// control characters escaped). False, with `out` partly written, when `text` is not valid UTF-8.
bool append_json_string(std::string& out, std::string_view text);

}  // namespace shared_types::acp
