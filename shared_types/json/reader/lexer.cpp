// The JSON lexer of the strict reader (see lexer.hpp).
#include "shared_types/json/reader/lexer.hpp"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string_view>

#include "base/util/hex.hpp"
#include "base/util/utf8.hpp"

namespace shared_types::json::internal {

namespace {

using base::hex_value;

// The character a one-letter escape stands for ('\n' for "\n"); 0 when the letter is no escape.
char simple_escape(int letter) {
    // The two strings run in parallel: 'n' is at index 5 in the first, and index 5 of the second
    // is the line feed. Neither contains a zero character, which leaves 0 free to mean no escape.
    constexpr std::string_view letters = "\"\\/bfnrt";
    constexpr std::string_view meant = "\"\\/\b\f\n\r\t";
    const std::size_t k = letters.find(static_cast<char>(letter));
    return k == std::string_view::npos ? 0 : meant[k];
}

}  // namespace

// Compares the input with the rest of a keyword whose first letter is already eaten. For "true",
// input ending after "tru" gives eof_value, while "trux" gives expected_ident. What follows the
// keyword is left for the caller to judge.
Status Lexer::parse_ident(const char* rest) {
    for (; *rest; ++rest) {
        const int b = next();
        if (b < 0)
            return error(Code::eof_value);
        if (b != static_cast<unsigned char>(*rest))
            return error(Code::expected_ident);
    }
    return {};
}

// The first letter has only been peeked at, so it is eaten here. Callers must pass 'n', 't' or
// 'f', since anything but the first two is taken as "false".
Status Lexer::parse_literal(int first) {
    eat();
    return parse_ident(first == 'n' ? "ull" : first == 't' ? "rue" : "alse");
}

// ---------------------------------------------------------------------------------------------
// Strings

Status Lexer::decode_hex_escape(std::uint32_t& out) {
    // Fewer than four bytes left means the text ends inside the escape. The index goes to the end
    // of input before the fault is raised.
    if (c_.in.size() - c_.index < 4) {
        c_.index = c_.in.size();
        return error(Code::eof_string);
    }
    std::uint32_t v = 0;
    bool ok = true;
    // All four digits are looked at before refusing, so the index ends up past the group whichever
    // one is wrong. A bad digit counts as 0 only to keep the shifting going; "0041" builds 0x41.
    for (int k = 0; k < 4; ++k) {
        const int h = hex_value(c_.in[c_.index + static_cast<std::size_t>(k)]);
        if (h < 0)
            ok = false;
        v = (v << 4) | static_cast<std::uint32_t>(h < 0 ? 0 : h);
    }
    c_.index += 4;
    if (!ok)
        return error(Code::invalid_escape);
    out = v;
    return {};
}

Status Lexer::parse_unicode_escape(std::string& out) {
    std::uint32_t n = 0;
    if (Status st = decode_hex_escape(n); !st)
        return st;
    // A low surrogate is valid only as the second half of a pair, and one met here has no first
    // half.
    if (n >= 0xdc00 && n <= 0xdfff)
        return error(Code::lone_surrogate);
    // Outside the surrogate range the four digits are the code point itself.
    if (n < 0xd800 || n > 0xdbff) {
        base::append_utf8(out, n);
        return {};
    }
    const std::uint32_t n1 = n;
    // A high surrogate must be followed by the \u escape of a low one.
    for (const char c : {'\\', 'u'}) {
        if (at_end())
            return error(Code::eof_string);
        // The wrong byte is eaten before the fault is raised, so a high surrogate followed by
        // plain text is refused one byte further on.
        if (peek() != c) {
            eat();
            return error(Code::unexpected_end_of_hex_escape);
        }
        eat();
    }
    if (Status st = decode_hex_escape(n); !st)
        return st;
    if (n < 0xdc00 || n > 0xdfff)
        return error(Code::lone_surrogate);
    base::append_utf8(out, (((n1 - 0xd800) << 10) | (n - 0xdc00)) + 0x10000);
    return {};
}

Status Lexer::parse_escape(std::string& out) {
    const int ch = next();
    if (ch < 0)
        return error(Code::eof_string);
    // Tested before simple_escape, which does not know 'u' and would have it refused.
    if (ch == 'u')
        return parse_unicode_escape(out);
    const char c = simple_escape(ch);
    if (c == 0)
        return error(Code::invalid_escape);
    out.push_back(c);
    return {};
}

// Stops at a quote, a backslash, a control byte or the end of input. The unsigned cast matters:
// with a signed char, bytes of 0x80 and above would be negative and count as control bytes.
void Lexer::skip_to_escape() {
    while (!at_end()) {
        const auto b = static_cast<unsigned char>(c_.in[c_.index]);
        if (b == '"' || b == '\\' || b < 0x20)
            return;
        ++c_.index;
    }
}

// After the opening quote.
Status Lexer::parse_str(std::string& out) {
    out.clear();
    // Marks the beginning of the run not yet copied. Plain text is appended in whole runs and
    // escapes are decoded between them, so a\nb is built as "a", a line feed and "b".
    std::size_t start = c_.index;
    for (;;) {
        skip_to_escape();
        if (at_end())
            return error(Code::eof_string);
        const char b = c_.in[c_.index];
        if (b == '"') {
            out.append(c_.in.substr(start, c_.index - start));
            ++c_.index;
            // UTF-8 is checked once over the finished text, so a bad byte is reported after the
            // closing quote and not where it stands.
            if (!base::is_valid_utf8(out))
                return error(Code::invalid_unicode);
            return {};
        }
        if (b == '\\') {
            out.append(c_.in.substr(start, c_.index - start));
            ++c_.index;
            if (Status st = parse_escape(out); !st)
                return st;
            // The next run begins after the escape, or its raw characters would be copied as well.
            start = c_.index;
        } else {
            // skip_to_escape stops at three kinds of byte, and two are handled above, so this one
            // is a control byte.
            ++c_.index;
            return error(Code::control_character);
        }
    }
}

Status Lexer::ignore_escape() {
    const int ch = next();
    if (ch < 0)
        return error(Code::eof_string);
    if (ch == 'u') {
        std::uint32_t unused = 0;
        return decode_hex_escape(unused);
    }
    if (simple_escape(ch) == 0)
        return error(Code::invalid_escape);
    return {};
}

// Looks for the closing quote and checks escapes and control bytes but not UTF-8, as the text is
// not kept.
Status Lexer::ignore_str() {
    for (;;) {
        skip_to_escape();
        if (at_end())
            return error(Code::eof_string);
        const char b = c_.in[c_.index];
        if (b == '"') {
            ++c_.index;
            return {};
        }
        if (b == '\\') {
            ++c_.index;
            if (Status st = ignore_escape(); !st)
                return st;
        } else {
            // Raised with the index still on the control byte, whereas parse_str steps past it
            // first.
            return error(Code::control_character);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Numbers

bool Lexer::overflows_u64(std::uint64_t v, std::uint64_t digit) {
    constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    // Tests before multiplying, since unsigned arithmetic would wrap unnoticed. The maximum is
    // 18446744073709551615, so after 1844674407370955161 the digit 5 still fits and 6 does not.
    return v >= max / 10 && (v > max / 10 || digit > max % 10);
}

// The value of the literal that started at `start`; refuses when it overflows to infinity.
Status Lexer::float_value(std::size_t start, double& out) {
    // strtod needs a terminating zero, which a view into the input does not give, so the literal
    // is copied.
    const std::string text(c_.in.substr(start, c_.index - start));
    out = std::strtod(text.c_str(), nullptr);
    // 1e400 becomes infinity and is refused. A value too small for a double is not refused and
    // takes what strtod returns, zero or close to it.
    if (std::isinf(out))
        return error(Code::number_out_of_range);
    return {};
}

Status Lexer::parse_exponent(std::size_t start, double& out) {
    eat();  // e or E
    bool positive_exp = true;
    if (peek_or_null() == '+') {
        eat();
    } else if (peek_or_null() == '-') {
        eat();
        positive_exp = false;
    }
    // At least one digit must follow the e and its sign: "1e" at the end of input gives eof_value,
    // "1ex" gives invalid_number.
    const int first = next();
    if (first < 0)
        return error(Code::eof_value);
    if (first < '0' || first > '9')
        return error(Code::invalid_number);
    // This count only guards against absurdly long exponents. The value itself comes from
    // float_value, which reads the literal again from `start`.
    std::int64_t exp = first - '0';
    for (;;) {
        const int b = peek_or_null();
        if (b < '0' || b > '9')
            break;
        eat();
        const int digit = b - '0';
        constexpr std::int64_t max = std::numeric_limits<std::int32_t>::max();
        // The limit is 2147483647, so after 214748364 the digit 7 still fits and 8 takes the
        // branch.
        if (exp >= max / 10 && (exp > max / 10 || digit > max % 10)) {
            // The exponent itself overflows: zero, or out of range when growing.
            bool zero_significand = true;
            // Looks for a nonzero digit between the start of the literal and its e; sign, point
            // and zeros do not count.
            for (std::size_t k = start; k < c_.index; ++k) {
                const char ch = c_.in[k];
                if (ch == 'e' || ch == 'E')
                    break;
                if (ch >= '1' && ch <= '9')
                    zero_significand = false;
            }
            // 1e99999999999 is refused, while 0e99999999999 and 1e-99999999999 both come out as
            // zero.
            if (!zero_significand && positive_exp)
                return error(Code::number_out_of_range);
            // The remaining digits are eaten so that reading goes on after the literal.
            while (peek_or_null() >= '0' && peek_or_null() <= '9')
                eat();
            // The sign survives: -1e-99999999999 gives -0.0.
            out = c_.in[start] == '-' ? -0.0 : 0.0;
            return {};
        }
        exp = exp * 10 + digit;
    }
    return float_value(start, out);
}

Status Lexer::parse_decimal(std::size_t start, double& out) {
    eat();  // '.'
    bool any = false;
    while (peek_or_null() >= '0' && peek_or_null() <= '9') {
        eat();
        any = true;
    }
    // JSON wants a digit after the point. "1." at the end of input gives eof_value, "1.x" gives
    // invalid_number.
    if (!any) {
        if (at_end())
            return peek_error(Code::eof_value);
        return peek_error(Code::invalid_number);
    }
    const int b = peek_or_null();
    if (b == 'e' || b == 'E')
        return parse_exponent(start, out);
    return float_value(start, out);
}

// After a '-' for negative numbers; `start` is where the literal (with its sign) began.
Status Lexer::parse_integer(bool positive, std::size_t start, Number& n) {
    const int first = next();
    if (first < 0)
        return error(Code::eof_value);
    std::uint64_t significand = 0;
    // A leading zero must stand alone, so 01 is refused while 0, 0.5 and 0e1 go on below.
    if (first == '0') {
        const int b = peek_or_null();
        if (b >= '0' && b <= '9')
            return peek_error(Code::invalid_number);
    } else if (first >= '1' && first <= '9') {
        significand = static_cast<std::uint64_t>(first - '0');
        for (;;) {
            const int b = peek_or_null();
            if (b < '0' || b > '9')
                break;
            const auto digit = static_cast<std::uint64_t>(b - '0');
            // The digit that does not fit has not been eaten yet. 18446744073709551615 stays an
            // integer, and 18446744073709551616 becomes a double.
            if (overflows_u64(significand, digit)) {
                // Too long for 64 bits: read as a double.
                while (peek_or_null() >= '0' && peek_or_null() <= '9')
                    eat();
                n.kind = Number::Kind::floating;
                const int c = peek_or_null();
                if (c == '.')
                    return parse_decimal(start, n.f);
                if (c == 'e' || c == 'E')
                    return parse_exponent(start, n.f);
                // Only the digits were skipped above; the double is read from the text starting at
                // `start`, so nothing already scanned is lost.
                return float_value(start, n.f);
            }
            eat();
            significand = significand * 10 + digit;
        }
    } else {
        return error(Code::invalid_number);
    }
    const int b = peek_or_null();
    if (b == '.') {
        n.kind = Number::Kind::floating;
        return parse_decimal(start, n.f);
    }
    if (b == 'e' || b == 'E') {
        n.kind = Number::Kind::floating;
        return parse_exponent(start, n.f);
    }
    // A number without a sign is always unsigned_integer, however small, so 5 is never kept as
    // signed.
    if (positive) {
        n.kind = Number::Kind::unsigned_integer;
        n.u = significand;
    } else if (significand == 0 ||
               significand >
                   static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
        // Two cases end here. -0 needs a double, as integers have no negative zero, and magnitudes
        // above 9223372036854775808 do not fit into int64.
        n.kind = Number::Kind::floating;
        n.f = -static_cast<double>(significand);
    } else {
        n.kind = Number::Kind::signed_integer;
        // Subtracting in unsigned arithmetic wraps to the right bit pattern, so 5 becomes -5.
        // Negating after the cast would overflow for 9223372036854775808, whose negative is the
        // smallest int64.
        n.i = static_cast<std::int64_t>(0 - significand);
    }
    return {};
}

// At '-' or a digit.
Status Lexer::parse_any_number(Number& n) {
    // Taken before the sign is eaten, so that float_value hands the '-' to strtod too.
    const std::size_t start = c_.index;
    if (peek() == '-') {
        eat();
        return parse_integer(false, start, n);
    }
    return parse_integer(true, start, n);
}

// The ignore functions for numbers check grammar only and compute nothing, so 1e400 passes when
// skipped although float_value refuses it.
Status Lexer::ignore_exponent() {
    eat();
    const int s = peek_or_null();
    if (s == '+' || s == '-')
        eat();
    // The end of input is turned into 0, which is no digit, so a cut-off exponent gives
    // invalid_number here and eof_value in parse_exponent.
    const int d = at_end() ? 0 : next();
    if (d < '0' || d > '9')
        return error(Code::invalid_number);
    while (peek_or_null() >= '0' && peek_or_null() <= '9')
        eat();
    return {};
}

Status Lexer::ignore_decimal() {
    eat();
    bool any = false;
    while (peek_or_null() >= '0' && peek_or_null() <= '9') {
        eat();
        any = true;
    }
    if (!any)
        return peek_error(Code::invalid_number);
    const int b = peek_or_null();
    if (b == 'e' || b == 'E')
        return ignore_exponent();
    return {};
}

Status Lexer::ignore_number() {
    if (peek() == '-')
        eat();
    return ignore_integer();
}

// After the '-' of a negative number.
Status Lexer::ignore_integer() {
    const int first = at_end() ? 0 : next();
    if (first == '0') {
        // Keeps the rule of parse_integer that no digit may follow a leading zero.
        const int b = peek_or_null();
        if (b >= '0' && b <= '9')
            return peek_error(Code::invalid_number);
    } else if (first >= '1' && first <= '9') {
        while (peek_or_null() >= '0' && peek_or_null() <= '9')
            eat();
    } else {
        return error(Code::invalid_number);
    }
    const int b = peek_or_null();
    if (b == '.')
        return ignore_decimal();
    if (b == 'e' || b == 'E')
        return ignore_exponent();
    return {};
}

// ---------------------------------------------------------------------------------------------
// Containers and skipped values

Status Lexer::next_item(int close, bool& first, int& b) {
    // Faults in an object name an unknown member at the end of the path.
    const bool object = close == '}';
    // On success b is the first byte of the next item, not yet eaten, or -1 once the closing byte
    // is reached. The closing byte is also left in place, for end_seq or end_map to take.
    b = parse_whitespace();
    if (b == close) {
        b = -1;
        return {};
    }
    if (b == ',' && !first) {
        eat();
        b = parse_whitespace();
    } else if (b >= 0) {
        // Every item but the first needs a comma before it. With `first` still set, any byte is
        // let through, even a comma as in "[,", and the caller's own check of the item must refuse
        // it.
        if (!first) {
            return peek_error(
                object ? Code::expected_object_comma_or_end : Code::expected_list_comma_or_end,
                object);
        }
        first = false;
    } else {
        return peek_error(object ? Code::eof_object : Code::eof_list, object);
    }
    // Can only be true after a comma, as in "[1,]"; an ordinary close has returned above.
    if (b == close)
        return peek_error(Code::trailing_comma, object);
    if (b < 0)
        return peek_error(Code::eof_value, object);
    return {};
}

// Eats the byte only when it is the wanted one. Otherwise it stays, and the code depends on
// whether input has ended.
Status Lexer::expect(int want, Code at_end, Code otherwise) {
    const int b = parse_whitespace();
    if (b == want) {
        eat();
        return {};
    }
    return peek_error(b < 0 ? at_end : otherwise);
}

Status Lexer::parse_colon() {
    return expect(':', Code::eof_object, Code::expected_colon);
}

// Called when the visitor wants no more elements. A comma followed by ']' is a trailing comma; a
// comma followed by anything else means elements were left unread, so "[1,2,3]" read as two gives
// trailing_characters.
Status Lexer::end_seq() {
    if (parse_whitespace() == ',') {
        eat();
        return peek_error(parse_whitespace() == ']' ? Code::trailing_comma
                                                    : Code::trailing_characters);
    }
    return expect(']', Code::eof_list, Code::trailing_characters);
}

Status Lexer::end_map() {
    // Unlike in end_seq, the comma is not eaten and what follows it makes no difference.
    if (parse_whitespace() == ',')
        return peek_error(Code::trailing_comma);
    return expect('}', Code::eof_object, Code::trailing_characters);
}

// Walks nested containers with its own stack in place of recursion, so deep nesting uses heap
// memory and not the call stack, and no depth limit is applied.
Status Lexer::ignore_value() {
    std::string frames;  // open containers: '[' or '{'
    // The innermost open container, or 0; `frames` holds those around it. In "[[1]]", when 1 is
    // reached, this is '[' and frames holds one more '['.
    int enclosing = 0;
    for (;;) {
        const int b = parse_whitespace();
        if (b < 0)
            return peek_error(Code::eof_value);
        int frame = 0;
        switch (b) {
            case 'n':
            case 't':
            case 'f':
                if (Status st = parse_literal(b); !st)
                    return st;
                break;
            case '"':
                eat();
                if (Status st = ignore_str(); !st)
                    return st;
                break;
            case '[':
            case '{':
                if (enclosing)
                    frames.push_back(static_cast<char>(enclosing));
                enclosing = 0;
                eat();
                frame = b;
                break;
            default:
                if (!starts_number(b))
                    return peek_error(Code::expected_value);
                if (Status st = ignore_number(); !st)
                    return st;
        }
        // Says whether a value was just finished. Straight after an opening bracket none was, so a
        // comma is not accepted there.
        bool accept_comma = false;
        if (frame) {
            accept_comma = false;
        } else if (enclosing) {
            // Takes the container out of `enclosing` while its comma or end is looked for; it is
            // put back at the bottom of the loop if another value follows.
            frame = enclosing;
            enclosing = 0;
            accept_comma = true;
        } else if (!frames.empty()) {
            frame = static_cast<unsigned char>(frames.back());
            frames.pop_back();
            accept_comma = true;
        } else {
            // A scalar outside any container is the whole value.
            return {};
        }
        for (;;) {
            const int w = parse_whitespace();
            if (w == ',' && accept_comma) {
                eat();
                break;
            }
            const bool closes = (w == ']' && frame == '[') || (w == '}' && frame == '{');
            if (!closes) {
                if (w < 0) {
                    return peek_error(frame == '[' ? Code::eof_list : Code::eof_object);
                }
                if (accept_comma) {
                    return peek_error(frame == '[' ? Code::expected_list_comma_or_end
                                                   : Code::expected_object_comma_or_end);
                }
                // In a container just opened, any other byte begins the first item and is left for
                // the key or value check.
                break;
            }
            eat();
            // The outermost container has closed, so the value is complete.
            if (frames.empty())
                return {};
            frame = static_cast<unsigned char>(frames.back());
            frames.pop_back();
            // The container just closed counts as a value of its parent, where a comma or a
            // further close may follow.
            accept_comma = true;
        }
        // Before a member's value its key and colon must be passed. This also runs after a comma,
        // so a skipped {"a":1,} is refused with key_must_be_string.
        if (frame == '{') {
            const int k = parse_whitespace();
            if (k == '"') {
                eat();
            } else if (k < 0) {
                return peek_error(Code::eof_object);
            } else {
                return peek_error(Code::key_must_be_string);
            }
            if (Status st = ignore_str(); !st)
                return st;
            const int colon = parse_whitespace();
            if (colon == ':') {
                eat();
            } else if (colon < 0) {
                return peek_error(Code::eof_object);
            } else {
                return peek_error(Code::expected_colon);
            }
        }
        if (enclosing)
            frames.push_back(static_cast<char>(enclosing));
        // The value read in the next round belongs to this container.
        enclosing = frame;
    }
}

}  // namespace shared_types::json::internal
