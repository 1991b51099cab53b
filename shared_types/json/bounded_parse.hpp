#pragma once
// The one parse for free-form JSON from outside (texts inside requests, agent output): the
// nesting of arrays and objects is capped while parsing, so every later walk over the value
// (masking, pretty printing, copying, writing) stays within a known stack depth.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace shared_types::json {

// The same budget as the strict reader: the 128th level refuses.
inline constexpr int kMaxJsonNesting = 127;

// The value, or nullopt for text that is not one well-formed JSON value (trailing bytes included)
// or nests arrays and objects deeper than `max_nesting`. Never throws.
std::optional<nlohmann::json> parse_bounded(std::string_view text,
                                            int max_nesting = kMaxJsonNesting) noexcept;

// The same, keeping the members of each object in the order the text has them (for answers that
// are passed on to another reader as they came).
std::optional<nlohmann::ordered_json> parse_bounded_ordered(
    std::string_view text, int max_nesting = kMaxJsonNesting) noexcept;

// A JSON library's parse error text without its excerpt of the input ("; last read: '…'"): the
// excerpt ends where the error is, which may be inside a password, so no mask can tell it is one.
std::string parse_error_without_input(std::string_view what);

}  // namespace shared_types::json
