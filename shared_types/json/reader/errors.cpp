// The texts of the strict reader's refusals.
#include <string>
#include <string_view>
#include <vector>

#include "shared_types/json/reader/state.hpp"
#include "shared_types/json/text_forms.hpp"

namespace shared_types::json {

namespace {

// Words the reader's refusals: kinds of content, fault codes and names go in, message text comes
// out. Functions in errors compose whole messages, taking lists of allowed names from one_of and
// numbers from describe, while describe_content and invalid_type do the same for kept values of
// the wrong kind. ReadError::display then sets path and position around the finished message. No
// state is held between calls.
std::string one_of(const std::vector<std::string_view>& names, std::string_view none) {
    // With no names, `none` goes in without backquotes, so unknown_field ends in "expected there
    // are no fields".
    if (names.empty())
        return std::string(none);
    if (names.size() == 1)
        return "`" + std::string(names[0]) + "`";
    if (names.size() == 2) {
        return "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
    }
    // Three or more names are listed with commas alone: a, b and c give "one of `a`, `b`, `c`".
    std::string out = "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i)
            out += ", ";
        out += "`" + std::string(names[i]) + "`";
    }
    return out;
}

}  // namespace

namespace internal {

std::string describe_string(std::string_view s) {
    return "string " + quote_text(s, true);
}

// Both parts go in as given, so `found` must already be described, such as "integer `5`" or the
// bare kind "sequence".
std::string invalid_type(std::string_view found, std::string_view expecting) {
    return "invalid type: " + std::string(found) + ", expected " + std::string(expecting);
}

// Scalars show their value, but sequences and maps only their kind, so the message does not grow
// with a container's contents.
std::string describe_content(const Content& c) {
    switch (c.kind) {
        case Content::Kind::null:
            return "null";
        case Content::Kind::boolean:
            return c.b ? "boolean `true`" : "boolean `false`";
        case Content::Kind::number:
            return errors::describe(c.n);
        case Content::Kind::string:
            return describe_string(c.s);
        case Content::Kind::seq:
            return "sequence";
        case Content::Kind::map:
            return "map";
    }
    return "map";
}

// The returned pointers are string literals and stay valid for the whole run. With no default
// case, compilers can warn when a new Code has no text.
const char* code_text(Code c) {
    switch (c) {
        case Code::eof_list:
            return "EOF while parsing a list";
        case Code::eof_object:
            return "EOF while parsing an object";
        case Code::eof_string:
            return "EOF while parsing a string";
        case Code::eof_value:
            return "EOF while parsing a value";
        case Code::expected_colon:
            return "expected `:`";
        case Code::expected_list_comma_or_end:
            return "expected `,` or `]`";
        case Code::expected_object_comma_or_end:
            return "expected `,` or `}`";
        case Code::expected_ident:
            return "expected ident";
        case Code::expected_value:
            return "expected value";
        case Code::invalid_escape:
            return "invalid escape";
        case Code::invalid_number:
            return "invalid number";
        case Code::number_out_of_range:
            return "number out of range";
        case Code::invalid_unicode:
            return "invalid unicode code point";
        case Code::control_character:
            // The doubled backslashes put the escapes into the message as visible text.
            return "control character (\\u0000-\\u001F) found while parsing a string";
        case Code::key_must_be_string:
            return "key must be a string";
        case Code::lone_surrogate:
            return "lone leading surrogate in hex escape";
        case Code::trailing_comma:
            return "trailing comma";
        case Code::trailing_characters:
            return "trailing characters";
        case Code::unexpected_end_of_hex_escape:
            return "unexpected end of hex escape";
        case Code::recursion_limit:
            return "recursion limit exceeded";
    }
    // Reached only when c holds none of the listed codes.
    return "";
}

}  // namespace internal

namespace errors {
std::string missing_field(std::string_view field) {
    return "missing field `" + std::string(field) + "`";
}
std::string duplicate_field(std::string_view field) {
    return "duplicate field `" + std::string(field) + "`";
}
// Allowed names appear in the order of `expected`, so the caller's order is visible in the answer.
std::string unknown_field(std::string_view field, const std::vector<std::string_view>& expected) {
    return "unknown field `" + std::string(field) + "`, expected " +
           one_of(expected, "there are no fields");
}
std::string unknown_variant(std::string_view variant,
                            const std::vector<std::string_view>& expected) {
    return "unknown variant `" + std::string(variant) + "`, expected " +
           one_of(expected, "there are no variants");
}
// For example, length 3 with "2 elements in sequence" gives "invalid length 3, expected 2 elements
// in sequence".
std::string invalid_length(std::size_t length, std::string_view expecting) {
    return "invalid length " + std::to_string(length) + ", expected " + std::string(expecting);
}
// The kind decides which of u, i and f is read; the other two carry no meaning for that number.
std::string describe(const Number& n) {
    switch (n.kind) {
        case Number::Kind::unsigned_integer:
            return "integer `" + std::to_string(n.u) + "`";
        case Number::Kind::signed_integer:
            return "integer `" + std::to_string(n.i) + "`";
        case Number::Kind::floating:
            return "floating point `" + format_float_short(n.f) + "`";
    }
    return {};
}
std::string invalid_type_number(const Number& n, std::string_view expecting) {
    return internal::invalid_type(describe(n), expecting);
}
// Differs from invalid_type_number only in its opening words: here the value is refused, there the
// type.
std::string invalid_value_number(const Number& n, std::string_view expecting) {
    return "invalid value: " + describe(n) + ", expected " + std::string(expecting);
}
}  // namespace errors

std::string ReadError::display() const {
    std::string out;
    if (!path.empty())
        out = path + ": ";
    out += message;
    if (line != 0) {
        out += " at line " + std::to_string(line) + " column " + std::to_string(column);
    }
    return out;
}

}  // namespace shared_types::json
