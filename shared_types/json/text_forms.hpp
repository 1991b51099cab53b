#pragma once
// Text forms shared by the reader's messages and the records' debug forms.
#include <optional>
#include <string>
#include <string_view>

namespace shared_types::json {

// Shortest round-trip form of a double as JSON reader messages print it: "1.5", "100.0",
// "1e16", "1e-7", "0.0001".
std::string format_float_short(double value);

// Debug form of a double: a decimal point even when integral ("3.0"), exponent form below 1e-4
// and from 1e16 on ("1e16", "1.5e-5").
std::string format_float_debug(double value);

// A text in double quotes with backslash escapes: \" \\ \t \r \n \0, other control characters
// (C0, DEL, C1) and invisible separators as \u{hex}. `strict` also escapes the non-printing
// characters that reader messages escape (non-breaking and other wide spaces, format
// characters); debug forms keep those. Invalid UTF-8 bytes print as \x{hex}.
std::string quote_text(std::string_view text, bool strict = false);

// Some("text") with quote_text, or None.
std::string quote_optional(const std::optional<std::string>& text);

}  // namespace shared_types::json
