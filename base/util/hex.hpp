#pragma once
// Hex digits and %XX decoding, shared by URL handling and the JSON reader. Header-only and free of
// std::expected so the clang fuzz builds can include it.
#include <optional>
#include <string>
#include <string_view>

#include "base/util/utf8.hpp"

namespace base {

// The value of one hex digit, or -1.
inline int hex_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Decodes each "%XX" with two hex digits; any other '%' stays as it is. With plus_is_space a '+'
// becomes a space (form encoding).
inline std::string percent_decode(std::string_view text, bool plus_is_space = false) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '%' && i + 2 < text.size()) {
            const int hi = hex_value(text[i + 1]);
            const int lo = hex_value(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        out += (plus_is_space && c == '+') ? ' ' : c;
    }
    return out;
}

// A path segment as a handler sees it: every "%XX" decoded, and nullopt when the result is not
// valid UTF-8.
inline std::optional<std::string> percent_decode_utf8(std::string_view segment) {
    std::string out = percent_decode(segment);
    if (!is_valid_utf8(out))
        return std::nullopt;
    return out;
}

}  // namespace base
