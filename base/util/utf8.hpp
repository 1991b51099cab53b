#pragma once
// UTF-8 checks for bytes that come from outside (child output, environment variables), and the
// small pieces every text cutter and converter needs: boundaries, code points, encoding.
#include <optional>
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

// True for a continuation byte (10xxxxxx): no character starts there.
constexpr bool is_utf8_continuation(char c) noexcept {
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// The nearest position at or before `pos` where no continuation byte stands (`bytes.size()` when
// `pos` is past the end): a cut there never splits a character of valid text.
std::size_t utf8_floor(std::string_view bytes, std::size_t pos) noexcept;

// The nearest such position at or after `pos` (`bytes.size()` when there is none).
std::size_t utf8_ceil(std::string_view bytes, std::size_t pos) noexcept;

// Bytes taken by the first `chars` characters (counted by their lead bytes); `bytes.size()` when
// there are not more than that many.
std::size_t utf8_chars_prefix(std::string_view bytes, std::size_t chars) noexcept;

// The code point of the valid sequence of `len` bytes at `pos`, `len` as utf8_sequence_at gave.
char32_t utf8_code_point(std::string_view bytes, std::size_t pos, std::size_t len) noexcept;

// The code points of well-formed UTF-8; nullopt for anything else.
std::optional<std::u32string> decode_utf8(std::string_view bytes);

// Appends the UTF-8 form of `cp`, a Unicode scalar value (the caller rules out surrogates and
// values above U+10FFFF).
void append_utf8(std::string& out, char32_t cp);

}  // namespace base
