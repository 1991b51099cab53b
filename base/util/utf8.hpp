#pragma once
// UTF-8 checks for bytes that come from outside (child output, environment variables).
#include <string>
#include <string_view>

namespace base {

// True when `bytes` is well-formed UTF-8 (no overlongs, surrogates or code points above U+10FFFF).
bool is_valid_utf8(std::string_view bytes) noexcept;

// Length of the valid sequence starting at `pos`, or 0 when the bytes there are not valid UTF-8.
std::size_t utf8_sequence_at(std::string_view bytes, std::size_t pos) noexcept;

// Copy of `bytes` where every maximal invalid subsequence becomes U+FFFD, the usual lossy rule:
// a truncated sequence is one replacement, a stray continuation byte is one each.
std::string to_valid_utf8(std::string_view bytes);

// Length of the longest prefix of `bytes` that does not end inside a sequence which later bytes
// could still complete. Stream readers keep the rest for the next chunk.
std::size_t complete_utf8_prefix(std::string_view bytes) noexcept;

}  // namespace base
