/*
 * Checks, repairs, cuts and converts UTF-8. One strict decoder, decode_step(), drives the
 * validating functions, which walk forward by the length it reports. The floor, ceil and prefix
 * functions look only at whether a byte is a continuation byte, so they are cheap but do not
 * validate. decode_utf8() joins the two halves: it takes a length from utf8_sequence_at() and
 * hands it to utf8_code_point(), which relies on it unchecked.
 */
#include "base/util/utf8.hpp"

#include <algorithm>
#include <cstdint>

namespace base {
namespace {

// Decodes one sequence at `i`. Returns its length when valid; otherwise 0 and sets `bad` to the
// length of the maximal invalid subpart (at least 1), and `truncated` when the bytes ran out.
struct Step {
    // Exactly one of `valid` and `bad` is non-zero in what decode_step() returns, so a loop that
    // adds the non-zero one moves forward.
    std::size_t valid = 0;
    std::size_t bad = 0;
    bool truncated = false;
};

Step decode_step(std::string_view s, std::size_t i) noexcept {
    const auto b0 = static_cast<std::uint8_t>(s[i]);
    if (b0 < 0x80) {
        return {1, 0, false};
    }
    std::size_t need = 0;
    // Bounds for the second byte only; a few lead bytes narrow them below, and later bytes take
    // the full 0x80..0xBF.
    std::uint8_t lo = 0x80;
    std::uint8_t hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        if (b0 == 0xE0)
            lo = 0xA0;  // overlong
        if (b0 == 0xED)
            hi = 0x9F;  // surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        if (b0 == 0xF0)
            lo = 0x90;  // overlong
        if (b0 == 0xF4)
            hi = 0x8F;  // above U+10FFFF
    } else {
        // Stray continuation bytes, 0xC0 and 0xC1 (which could only start overlongs) and 0xF5
        // upwards end here, one bad byte each.
        return {0, 1, false};
    }
    for (std::size_t k = 1; k <= need; ++k) {
        // The bytes seen so far were all acceptable, so more input could complete them: E2 82 at
        // the end gives `bad` 2 and `truncated`.
        if (i + k >= s.size()) {
            return {0, k, true};
        }
        const auto b = static_cast<std::uint8_t>(s[i + k]);
        const std::uint8_t min = k == 1 ? lo : 0x80;
        const std::uint8_t max = k == 1 ? hi : 0xBF;
        if (b < min || b > max) {
            // The offending byte is not counted, so it is decoded afresh as a possible start: in
            // E2 28 only E2 is bad and "(" survives.
            return {0, k, false};
        }
    }
    return {need + 1, 0, false};
}

}  // namespace

std::size_t utf8_sequence_at(std::string_view bytes, std::size_t pos) noexcept {
    return pos < bytes.size() ? decode_step(bytes, pos).valid : 0;
}

bool is_valid_utf8(std::string_view bytes) noexcept {
    for (std::size_t i = 0; i < bytes.size();) {
        const Step st = decode_step(bytes, i);
        if (st.valid == 0) {
            return false;
        }
        i += st.valid;
    }
    return true;
}

std::string to_valid_utf8(std::string_view bytes) {
    std::string out;
    // A starting size only: a replacement takes three bytes and may stand for a single bad one, so
    // the result can grow past it.
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        const Step st = decode_step(bytes, i);
        if (st.valid != 0) {
            out.append(bytes.substr(i, st.valid));
            i += st.valid;
        } else {
            out.append("\xEF\xBF\xBD");
            i += st.bad;
        }
    }
    return out;
}

// Invalid bytes that no later input can mend count as part of the prefix, so they do not hold up a
// stream: "ab" then FF gives 3, while "ab" then E2 82 gives 2.
std::size_t complete_utf8_prefix(std::string_view bytes) noexcept {
    for (std::size_t i = 0; i < bytes.size();) {
        const Step st = decode_step(bytes, i);
        if (st.truncated) {
            return i;
        }
        i += st.valid != 0 ? st.valid : st.bad;
    }
    return bytes.size();
}

// With the bytes 61 E2 82 AC 62, position 3 moves back to 1, and utf8_ceil() moves it on to 4.
// Position 0 ends the walk even if a continuation byte stands there.
std::size_t utf8_floor(std::string_view bytes, std::size_t pos) noexcept {
    if (pos >= bytes.size())
        return bytes.size();
    while (pos > 0 && is_utf8_continuation(bytes[pos]))
        --pos;
    return pos;
}

std::size_t utf8_ceil(std::string_view bytes, std::size_t pos) noexcept {
    while (pos < bytes.size() && is_utf8_continuation(bytes[pos]))
        ++pos;
    return std::min(pos, bytes.size());
}

std::size_t utf8_chars_prefix(std::string_view bytes, std::size_t chars) noexcept {
    std::size_t seen = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (!is_utf8_continuation(bytes[i])) {
            // Stopping at the lead byte after the last wanted character keeps that character's
            // continuation bytes in: two characters of 61 E2 82 AC 62 take 4 bytes.
            if (seen == chars)
                return i;
            ++seen;
        }
    }
    return bytes.size();
}

// Strips the marker bits and joins the payloads: E2 82 AC gives 0x2000 | 0x80 | 0x2C = 0x20AC.
// Nothing is checked, and any `len` other than 1 to 3 reads four bytes.
char32_t utf8_code_point(std::string_view bytes, std::size_t pos, std::size_t len) noexcept {
    auto b = [&](std::size_t i) {
        return static_cast<char32_t>(static_cast<unsigned char>(bytes[pos + i]));
    };
    switch (len) {
        case 1:
            return b(0);
        case 2:
            return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
        case 3:
            return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
        default:
            return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) |
                   (b(3) & 0x3F);
    }
}

std::optional<std::u32string> decode_utf8(std::string_view bytes) {
    std::u32string out;
    for (std::size_t i = 0; i < bytes.size();) {
        const std::size_t len = utf8_sequence_at(bytes, i);
        if (len == 0)
            return std::nullopt;
        out += utf8_code_point(bytes, i, len);
        i += len;
    }
    return out;
}

// The limits are the largest payloads of one, two and three bytes: 7, 11 and 16 bits. 0x20AC needs
// 14, so it becomes E2 82 AC.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

}  // namespace base
