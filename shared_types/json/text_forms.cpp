/*
 * Renders doubles and byte strings as the text that messages and debug forms show. A finite
 * nonzero double is split into its shortest digits and a decimal exponent, and a rule passed in by
 * the caller then picks the plain or the exponent layout; the two public double forms differ only
 * in that rule. Quoting walks the bytes once, handling ASCII by cases and longer sequences through
 * the UTF-8 helpers.
 */
#include "shared_types/json/text_forms.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>

#include "base/util/optional_text.hpp"
#include "base/util/utf8.hpp"

namespace shared_types::json {
namespace {

// Shortest digits of |value| and the decimal exponent of the first digit: 1.5 → ("15", 0).
struct Digits {
    std::string digits;
    int exponent = 0;
};

// Works on the magnitude, so the caller adds the sign. The value must be finite, since "inf" and
// "nan" have no exponent part to split at.
Digits shortest_digits(double value) {
    char buf[64];
    const auto res =
        std::to_chars(buf, buf + sizeof buf, std::fabs(value), std::chars_format::scientific);
    const std::string_view text(buf, static_cast<std::size_t>(res.ptr - buf));
    Digits d;
    const auto e = text.find('e');
    for (char c : text.substr(0, e)) {
        if (c != '.')
            d.digits.push_back(c);
    }
    // from_chars takes a minus but not a plus, so a plus is stepped over: "1e+16" is parsed from
    // "16", "1e-07" from "-07", which gives -7.
    std::from_chars(text.data() + e + (text[e + 1] == '+' ? 2 : 1), text.data() + text.size(),
                    d.exponent);
    while (d.digits.size() > 1 && d.digits.back() == '0')
        d.digits.pop_back();
    return d;
}

// Plain decimal layout of the digits, with ".0" when integral.
std::string plain(const Digits& d) {
    const int n = static_cast<int>(d.digits.size());
    const int point = d.exponent + 1;  // digits before the decimal point
    std::string out;
    if (point <= 0) {
        // 0.0015 has digits "15" and exponent -3, so point is -2 and two zeros follow "0.".
        out = "0." + std::string(static_cast<std::size_t>(-point), '0') + d.digits;
    } else if (point >= n) {
        // 1500 has digits "15" and point 4, so two zeros are appended before ".0".
        out = d.digits + std::string(static_cast<std::size_t>(point - n), '0') + ".0";
    } else {
        out = d.digits.substr(0, static_cast<std::size_t>(point)) + "." +
              d.digits.substr(static_cast<std::size_t>(point));
    }
    return out;
}

// No plus sign, no zero padding, and no decimal point after a lone digit: "1e16", "1.5e-7".
std::string exponent_form(const Digits& d) {
    std::string out(1, d.digits[0]);
    if (d.digits.size() > 1)
        out += "." + d.digits.substr(1);
    out += "e" + std::to_string(d.exponent);
    return out;
}

// U+2028 and U+2029 are absent from these ranges because quote_text escapes them in both modes.
bool is_strictly_unprintable(std::uint32_t cp) {
    if (cp == 0xa0 || cp == 0xad || cp == 0x1680 || cp == 0x180e)
        return true;
    if (cp >= 0x2000 && cp <= 0x200f)
        return true;
    if (cp >= 0x202a && cp <= 0x202f)
        return true;
    if (cp >= 0x205f && cp <= 0x206f)
        return true;
    if (cp == 0x3000 || cp == 0xfeff || (cp >= 0xfff9 && cp <= 0xfffb))
        return true;
    if (cp >= 0x600 && cp <= 0x605)
        return true;
    if (cp == 0x61c || cp == 0x6dd || cp == 0x70f)
        return true;
    if (cp >= 0xe000 && cp <= 0xf8ff)
        return true;
    if (cp >= 0xe0000 && cp <= 0xe007f)
        return true;
    return cp >= 0xf0000;
}

}  // namespace

namespace {

// Both forms: NaN, the infinities and the zeros as such; any other value in plain digits when
// `plain_form` says so for its shortest digits, else with an exponent.
template <class PlainForm>
std::string format_float(double value, PlainForm plain_form) {
    if (!std::isfinite(value))
        return std::isnan(value) ? "NaN" : (value < 0 ? "-inf" : "inf");
    const std::string sign = std::signbit(value) ? "-" : "";
    // Negative zero also compares equal to 0, so the sign taken above yields "-0.0".
    if (value == 0)
        return sign + "0.0";
    const Digits d = shortest_digits(value);
    return sign + (plain_form(d) ? plain(d) : exponent_form(d));
}

}  // namespace

std::string format_float_short(double value) {
    return format_float(value, [](const Digits& d) {
        const int point = d.exponent + 1;  // position of the decimal point
        // Plain for points -4 to 16: 1e15 has point 16 and prints all its digits, 1e16 has point
        // 17 and prints "1e16"; 0.00001 stays plain, 1e-6 does not.
        return point > -5 && point <= 16;
    });
}

std::string format_float_debug(double value) {
    const double magnitude = std::fabs(value);
    // Judges the value instead of its digits, so 0.00001 prints as "1e-5" here but as "0.00001" in
    // the short form.
    return format_float(value,
                        [&](const Digits&) { return magnitude >= 1e-4 && magnitude < 1e16; });
}

std::string quote_text(std::string_view text, bool strict) {
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    for (std::size_t i = 0; i < text.size();) {
        const auto b = static_cast<unsigned char>(text[i]);
        if (b < 0x80) {
            ++i;
            switch (b) {
                case '"':
                    out += "\\\"";
                    break;
                case '\\':
                    out += "\\\\";
                    break;
                case '\t':
                    out += "\\t";
                    break;
                case '\r':
                    out += "\\r";
                    break;
                case '\n':
                    out += "\\n";
                    break;
                case 0:
                    out += "\\0";
                    break;
                default:
                    if (b < 0x20 || b == 0x7f) {
                        char buf[16];
                        std::snprintf(buf, sizeof buf, "\\u{%x}", b);
                        out += buf;
                    } else {
                        out.push_back(static_cast<char>(b));
                    }
            }
            continue;
        }
        // Anything malformed prints byte by byte.
        const std::size_t len = base::utf8_sequence_at(text, i);
        if (len == 0) {
            char buf[16];
            std::snprintf(buf, sizeof buf, "\\x{%x}", b);
            out += buf;
            // Advancing a single byte lets valid text right after a bad byte be recognised again.
            ++i;
            continue;
        }
        const char32_t cp = base::utf8_code_point(text, i, len);
        if ((cp >= 0x80 && cp < 0xa0) || cp == 0x2028 || cp == 0x2029 ||
            (strict && is_strictly_unprintable(cp))) {
            char buf[16];
            std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(cp));
            out += buf;
        } else {
            out.append(text.substr(i, len));
        }
        i += len;
    }
    out.push_back('"');
    return out;
}

// Uses the non-strict quoting, so a non-breaking space inside the text stays as it is.
std::string quote_optional(const std::optional<std::string>& text) {
    return base::some_or_none(text, [](const std::string& t) { return quote_text(t); });
}

}  // namespace shared_types::json
