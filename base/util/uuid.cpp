/*
 * Makes, prints and parses UUIDs as 16 raw bytes. new_v4() fills them through fill_random() and
 * then stamps the version and variant bits; both text forms come from to_hex(), and parse()
 * reduces either form to 32 hex digits before decoding.
 */
#include "base/util/uuid.hpp"

#include "base/util/hex.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace base {

// getrandom may deliver fewer bytes than asked, so the loop requests the remainder until `len` is
// reached. An interrupted call is repeated with `done` unchanged.
void fill_random(std::uint8_t* out, std::size_t len) {
    std::size_t done = 0;
    while (done < len) {
        const ssize_t n = ::getrandom(out + done, len - done, 0);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            // No fallback to a weak generator: identifiers must stay unguessable.
            std::fputs("getrandom failed\n", stderr);
            std::abort();
        }
        done += static_cast<std::size_t>(n);
    }
}

Uuid Uuid::new_v4() {
    Uuid u;
    fill_random(u.bytes.data(), u.bytes.size());
    // Only the high nibble is replaced, so 0xAB becomes 0x4B; this must follow the fill, which
    // would overwrite it.
    u.bytes[6] = static_cast<std::uint8_t>((u.bytes[6] & 0x0F) | 0x40);  // version 4
    u.bytes[8] = static_cast<std::uint8_t>((u.bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
    return u;
}

namespace {

constexpr char kHex[] = "0123456789abcdef";

std::string to_hex(const Uuid& u, bool hyphens) {
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < u.bytes.size(); ++i) {
        // Byte indexes, not text positions: they give groups of 8, 4, 4, 4 and 12 digits.
        if (hyphens && (i == 4 || i == 6 || i == 8 || i == 10)) {
            out.push_back('-');
        }
        out.push_back(kHex[u.bytes[i] >> 4]);
        out.push_back(kHex[u.bytes[i] & 0x0F]);
    }
    return out;
}

}  // namespace

std::string Uuid::hyphenated() const {
    return to_hex(*this, true);
}
std::string Uuid::simple() const {
    return to_hex(*this, false);
}

Result<Uuid> Uuid::parse(std::string_view text) {
    std::string hex;
    if (text.size() == 36) {
        for (std::size_t i = 0; i < text.size(); ++i) {
            const bool dash_pos = i == 8 || i == 13 || i == 18 || i == 23;
            // Refuses both a missing hyphen and one in the wrong place.
            if (dash_pos != (text[i] == '-')) {
                return fail("invalid UUID");
            }
            if (!dash_pos) {
                hex.push_back(text[i]);
            }
        }
    } else if (text.size() == 32) {
        hex = text;
    } else {
        return fail("invalid UUID");
    }
    // Both forms leave exactly 32 characters here, so the indexing stays in range. Version and
    // variant are not checked.
    Uuid u;
    for (std::size_t i = 0; i < 16; ++i) {
        const int hi = hex_value(hex[2 * i]);
        const int lo = hex_value(hex[2 * i + 1]);
        if (hi < 0 || lo < 0) {
            return fail("invalid UUID");
        }
        u.bytes[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    return u;
}

}  // namespace base
