#pragma once
// Acceptance of JSON request bodies as the HTTP layer does it before a handler runs: content
// type, size limit, then the strict reader. Refusals are plain-text answers.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "shared_types/json/strict_reader.hpp"

namespace shared_types::json {

inline constexpr std::size_t kJsonBodyLimit = 2'097'152;

struct BodyRefusal {
    int status = 400;
    std::string text;  // the plain-text body of the answer
    friend bool operator==(const BodyRefusal&, const BodyRefusal&) = default;
};

template <class T>
using BodyResult = std::variant<T, BodyRefusal>;

// application/json or application/<anything>+json, parameters allowed, case-insensitive.
bool is_json_content_type(std::string_view content_type);

// 415 for a missing or non-JSON content type, 413 for a body over kJsonBodyLimit.
std::optional<BodyRefusal> check_json_body(std::optional<std::string_view> content_type,
                                           std::size_t body_size);

// 400 when the body could not be received, with the transport's reason.
BodyRefusal body_buffer_failure(std::string_view reason);

// 400 for syntax faults (also EOF, trailing characters, nesting), 422 for data faults.
BodyRefusal body_read_refusal(const ReadError& error);

template <class T>
BodyResult<T> read_json_body(std::optional<std::string_view> content_type, std::string_view body) {
    if (auto refusal = check_json_body(content_type, body.size()))
        return std::move(*refusal);
    ReadResult<T> value = read<T>(body);
    if (!value)
        return body_read_refusal(value.error());
    return std::move(*value);
}

}  // namespace shared_types::json
