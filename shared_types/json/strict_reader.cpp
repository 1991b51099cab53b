/*
 * Reads one JSON document strictly and reports each fault with a message and, where known, its
 * path, line and column. read_document keeps a Context on its stack and gives the caller a Stream
 * over it; the caller's callbacks pull values from that Stream, and arrays, objects and
 * enumerations hand the same Stream back for their contents. A value met before its type is known
 * is stored as a Content tree and read later through Kept, which offers the same interface. Both
 * sources share the Context, so a Buffered has to be read before read_document returns.
 */
#include "shared_types/json/strict_reader.hpp"

#include "base/util/hex.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "base/util/utf8.hpp"
#include "shared_types/json/text_forms.hpp"

namespace shared_types::json {

// ---------------------------------------------------------------------------------------------
// Buffered values

// A value kept for later reading: objects keep every member in document order, so that a record
// read from it still sees duplicate keys.
struct Content {
    // Declared first and defined below because a Member holds a Content by value while a Content
    // holds a vector of Members. The vector may be declared while Member is still incomplete.
    struct Member;
    // `kind` says which one of the fields below holds the value; the others keep their defaults.
    // The three number kinds match those of Number, so a kept number is read back with the same
    // kind and value.
    enum class Kind { null, boolean, u64, i64, f64, string, seq, map };
    Kind kind = Kind::null;
    bool b = false;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0;
    std::string s;
    std::vector<Content> seq;
    std::vector<Member> map;
};
struct Content::Member {
    std::string first;
    Content second;
};

struct Context;

struct Buffered::Impl {
    Content value;
    // Borrowed, not owned: it points to the Context of the document the value came from and
    // supplies the path for faults. It is valid only as long as that Context.
    Context* ctx = nullptr;
};

// The special members are defaulted here and not in the header because unique_ptr needs the
// complete Impl to destroy it. Moving transfers the pointer, so a Buffered that was moved from
// holds no value, and read() then answers with a fault.
Buffered::Buffered() = default;
Buffered::~Buffered() = default;
Buffered::Buffered(Buffered&&) noexcept = default;
Buffered& Buffered::operator=(Buffered&&) noexcept = default;

// ---------------------------------------------------------------------------------------------
// Messages

namespace {

// Lists the names for a refusal text. One name gives `a`, two give `a` or `b`, and three give one
// of `a`, `b`, `c`. With an empty list the text in `none` is returned as it stands.
std::string one_of(const std::vector<std::string_view>& names, std::string_view none) {
    if (names.empty())
        return std::string(none);
    if (names.size() == 1)
        return "`" + std::string(names[0]) + "`";
    if (names.size() == 2) {
        return "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
    }
    std::string out = "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i)
            out += ", ";
        out += "`" + std::string(names[i]) + "`";
    }
    return out;
}

std::string describe_string(std::string_view s) {
    return "string " + quote_text(s, true);
}

std::string invalid_type(std::string_view found, std::string_view expecting) {
    return "invalid type: " + std::string(found) + ", expected " + std::string(expecting);
}

// The wording follows errors::describe and peek_invalid_type, so a wrong type reads the same
// whether the value came from the bytes or was kept. Keep the three in step when a text changes.
std::string describe_content(const Content& c) {
    switch (c.kind) {
        case Content::Kind::null:
            return "null";
        case Content::Kind::boolean:
            return c.b ? "boolean `true`" : "boolean `false`";
        case Content::Kind::u64:
            return "integer `" + std::to_string(c.u) + "`";
        case Content::Kind::i64:
            return "integer `" + std::to_string(c.i) + "`";
        case Content::Kind::f64:
            return "floating point `" + format_float_short(c.f) + "`";
        case Content::Kind::string:
            return describe_string(c.s);
        case Content::Kind::seq:
            return "sequence";
        case Content::Kind::map:
            return "map";
    }
    return "map";
}

}  // namespace

namespace errors {
std::string missing_field(std::string_view field) {
    return "missing field `" + std::string(field) + "`";
}
std::string duplicate_field(std::string_view field) {
    return "duplicate field `" + std::string(field) + "`";
}
std::string unknown_field(std::string_view field, const std::vector<std::string_view>& expected) {
    return "unknown field `" + std::string(field) + "`, expected " +
           one_of(expected, "there are no fields");
}
std::string unknown_variant(std::string_view variant,
                            const std::vector<std::string_view>& expected) {
    return "unknown variant `" + std::string(variant) + "`, expected " +
           one_of(expected, "there are no variants");
}
std::string invalid_length(std::size_t length, std::string_view expecting) {
    return "invalid length " + std::to_string(length) + ", expected " + std::string(expecting);
}
// Only the member that belongs to n.kind is read. Integers of both kinds are worded alike, so 5
// gives "integer `5`" and -5 gives "integer `-5`".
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
    return invalid_type(describe(n), expecting);
}
// For a number of the right type whose value does not fit, as opposed to invalid_type_number,
// where the type itself is wrong. The two texts differ only in their opening words.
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

// ---------------------------------------------------------------------------------------------
// Shared reading state: the input, the nesting budget and the path of the value being read.

namespace {

// Syntax faults only; data faults carry free text built by the errors functions. A new code needs
// a text in code_text and, if it stands for input that ended too early, an entry in is_eof_code.
enum class Code {
    eof_list,
    eof_object,
    eof_string,
    eof_value,
    expected_colon,
    expected_list_comma_or_end,
    expected_object_comma_or_end,
    expected_ident,
    expected_value,
    invalid_escape,
    invalid_number,
    number_out_of_range,
    invalid_unicode,
    control_character,
    key_must_be_string,
    lone_surrogate,
    trailing_comma,
    trailing_characters,
    unexpected_end_of_hex_escape,
    recursion_limit,
};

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
    return "";
}

// Separates input that stopped too soon from input that is wrong. Context::syntax uses the answer
// to choose between the eof and syntax categories.
bool is_eof_code(Code c) {
    return c == Code::eof_list || c == Code::eof_object || c == Code::eof_string ||
           c == Code::eof_value;
}

// One step of the path. `index` is used by seq steps and `text` by key and variant steps; an
// unknown step uses neither and prints as "?".
struct Segment {
    enum class Kind { seq, key, variant, unknown };
    Kind kind;
    std::size_t index = 0;
    std::string text;
};

}  // namespace

struct Context {
    std::string_view in;
    std::size_t index = 0;
    // enter() lowers this before comparing it with zero, so 127 containers can be open at once and
    // the 128th is refused. The limit also bounds the recursion of parse_any and of nested typed
    // reads.
    int remaining_depth = 128;
    std::vector<Segment> chain;

    // Builds the text from the steps now on the chain: key a, index 2, key b gives "a[2].b". An
    // index gets no dot before it, and the first step gets none either.
    std::string path(bool unknown_tail = false) const {
        bool only_unknown = true;
        for (const auto& s : chain) {
            if (s.kind != Segment::Kind::unknown)
                only_unknown = false;
        }
        // An empty chain also ends here, so a fault at the top of the document has an empty path
        // even when unknown_tail is set, and not a lone "?".
        if (only_unknown)
            return {};
        std::string out;
        bool first = true;
        auto put = [&](const Segment& s) {
            if (s.kind == Segment::Kind::seq) {
                out += "[" + std::to_string(s.index) + "]";
            } else {
                if (!first)
                    out += ".";
                out += s.kind == Segment::Kind::unknown ? std::string("?") : s.text;
            }
            first = false;
        };
        for (const auto& s : chain)
            put(s);
        if (unknown_tail)
            put(Segment{Segment::Kind::unknown, 0, {}});
        return out;
    }

    void set_position(ReadError& e, std::size_t at) const {
        std::size_t line = 1;
        std::size_t column = 0;
        for (std::size_t k = 0; k < at && k < in.size(); ++k) {
            if (in[k] == '\n') {
                ++line;
                column = 0;
            } else {
                ++column;
            }
        }
        e.line = line;
        e.column = column;
    }

    // Copies the current path into the error, so it has to be called while the step of the faulty
    // value is still on the chain. The position stays unset, and fix_position fills it in later.
    ReadError data(std::string message) const {
        ReadError e;
        e.category = ErrorCategory::data;
        e.message = std::move(message);
        e.path = path();
        return e;
    }

    // Sets the position at once, unlike data(), so an enclosing read does not move it.
    // `unknown_tail` adds a "?" step for a key that could not be read.
    ReadError syntax(Code code, std::size_t at, bool unknown_tail = false) const {
        ReadError e;
        e.category = is_eof_code(code) ? ErrorCategory::eof : ErrorCategory::syntax;
        e.message = code_text(code);
        e.path = path(unknown_tail);
        set_position(e, at);
        return e;
    }
};

namespace {

// Pushes a path step for the duration of one value.
class StepGuard {
  public:
    // Push and pop follow the scope, so the chain is right again on every early return. An error
    // built inside holds its path as text and is not affected when the step goes away.
    StepGuard(Context& ctx, Segment seg, bool active) : ctx_(ctx), active_(active) {
        if (active_)
            ctx_.chain.push_back(std::move(seg));
    }
    ~StepGuard() {
        if (active_)
            ctx_.chain.pop_back();
    }
    // A copy would pop the same step a second time.
    StepGuard(const StepGuard&) = delete;
    StepGuard& operator=(const StepGuard&) = delete;

  private:
    Context& ctx_;
    bool active_;
};

// Encodes one code point in one to four bytes: the lead byte holds the top bits and every further
// byte six more. U+00E9 becomes c3 a9 and U+20AC becomes e2 82 ac. Surrogates are not checked for
// here; parse_unicode_escape combines or refuses them before it calls.
void push_utf8(std::uint32_t cp, std::string& out) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xc0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xe0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    } else {
        out.push_back(static_cast<char>(0xf0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    }
}

using base::hex_value;

nlohmann::json to_json(const Content& c) {
    switch (c.kind) {
        case Content::Kind::null:
            return nullptr;
        case Content::Kind::boolean:
            return c.b;
        case Content::Kind::u64:
            return c.u;
        case Content::Kind::i64:
            return c.i;
        case Content::Kind::f64:
            return c.f;
        case Content::Kind::string:
            return c.s;
        case Content::Kind::seq: {
            nlohmann::json arr = nlohmann::json::array();
            for (const auto& e : c.seq)
                arr.push_back(to_json(e));
            return arr;
        }
        case Content::Kind::map: {
            nlohmann::json obj = nlohmann::json::object();
            // Members are assigned in document order, so {"a":1,"a":2} becomes {"a":2}. The
            // duplicates exist only in the Content, not in the result.
            for (const auto& [k, v] : c.map)
                obj[k] = to_json(v);  // later key wins
            return obj;
        }
    }
    return nullptr;
}

// Gives a fault without a position the place where the cursor stands now. Syntax faults already
// have theirs and stay unchanged, as do data faults that an inner read has already positioned.
void fix_position(const Context& ctx, Status& st) {
    if (!st.ok() && !st.error().has_position())
        ctx.set_position(st.error(), ctx.index);
}

// ---------------------------------------------------------------------------------------------
// Reading from the bytes

class Stream final : public Source {
  public:
    explicit Stream(Context& ctx) : c_(ctx) {}

    // --- byte access
    bool at_end() const { return c_.index >= c_.in.size(); }
    // The cast to unsigned char keeps a 0xff byte apart from the -1 that marks the end of the
    // input.
    int peek() const { return at_end() ? -1 : static_cast<unsigned char>(c_.in[c_.index]); }
    // Gives 0 at the end, so the digit and letter tests in the number code need no separate check
    // for it: 0 is neither a digit nor one of the letters they look for.
    int peek_or_null() const { return at_end() ? 0 : peek(); }
    void eat() { ++c_.index; }
    int next() { return at_end() ? -1 : static_cast<unsigned char>(c_.in[c_.index++]); }

    // The position covers the bytes consumed so far, so this suits a fault in the byte that next()
    // has just taken.
    ReadError error(Code code) const { return c_.syntax(code, c_.index); }
    ReadError peek_error(Code code, bool unknown_tail = false) const {
        // The byte at fault has been peeked at but not consumed, so one is added to point at it.
        // At the end of the input there is no such byte, and the position is held at the input's
        // size.
        return c_.syntax(code, std::min(c_.in.size(), c_.index + 1), unknown_tail);
    }

    // Skips the four JSON blanks and returns the following byte without consuming it, or -1 at the
    // end. Callers that accept the byte have to eat it themselves.
    int parse_whitespace() {
        for (;;) {
            const int b = peek();
            if (b == ' ' || b == '\n' || b == '\t' || b == '\r') {
                eat();
            } else {
                return b;
            }
        }
    }

    // The caller has already eaten the first letter and passes the rest, such as "ull". A wrong
    // byte is consumed before it is compared, so "nulx" is reported at column 4. What comes after
    // the word is not looked at; the caller's next step does that.
    Status parse_ident(const char* rest) {
        for (; *rest; ++rest) {
            const int b = next();
            if (b < 0)
                return error(Code::eof_value);
            if (b != static_cast<unsigned char>(*rest))
                return error(Code::expected_ident);
        }
        return {};
    }

    // --- strings
    Status decode_hex_escape(std::uint32_t& out) {
        // With fewer than four bytes left, the cursor goes to the end so that the position shows
        // where the input stopped.
        if (c_.in.size() - c_.index < 4) {
            c_.index = c_.in.size();
            return error(Code::eof_string);
        }
        std::uint32_t v = 0;
        bool ok = true;
        for (int k = 0; k < 4; ++k) {
            const int h = hex_value(c_.in[c_.index + static_cast<std::size_t>(k)]);
            // All four bytes are read even if one is not a hex digit, so the fault is placed after
            // the whole group. The zero used for a bad digit only keeps the shift well defined;
            // the value is dropped.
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

    // Called after the "u" has been consumed. A high surrogate must be followed at once by a
    // second escape with a low one, and the two form a single code point; any other code unit
    // stands alone.
    Status parse_unicode_escape(std::string& out) {
        std::uint32_t n = 0;
        if (Status st = decode_hex_escape(n); !st)
            return st;
        // A low surrogate in first place has no partner before it and is refused.
        if (n >= 0xdc00 && n <= 0xdfff)
            return error(Code::lone_surrogate);
        if (n < 0xd800 || n > 0xdbff) {
            push_utf8(n, out);
            return {};
        }
        const std::uint32_t n1 = n;
        if (at_end())
            return error(Code::eof_string);
        if (peek() != '\\') {
            eat();
            return error(Code::unexpected_end_of_hex_escape);
        }
        eat();
        if (at_end())
            return error(Code::eof_string);
        if (peek() != 'u') {
            eat();
            return error(Code::unexpected_end_of_hex_escape);
        }
        eat();
        if (Status st = decode_hex_escape(n); !st)
            return st;
        if (n < 0xdc00 || n > 0xdfff)
            return error(Code::lone_surrogate);
        push_utf8((((n1 - 0xd800) << 10) | (n - 0xdc00)) + 0x10000, out);
        return {};
    }

    // Called after the backslash. Appends the decoded character to `out`, where the plain bytes
    // before it must already be, or the text would end up out of order.
    Status parse_escape(std::string& out) {
        const int ch = next();
        switch (ch) {
            case -1:
                return error(Code::eof_string);
            case '"':
                out.push_back('"');
                break;
            case '\\':
                out.push_back('\\');
                break;
            case '/':
                out.push_back('/');
                break;
            case 'b':
                out.push_back('\b');
                break;
            case 'f':
                out.push_back('\f');
                break;
            case 'n':
                out.push_back('\n');
                break;
            case 'r':
                out.push_back('\r');
                break;
            case 't':
                out.push_back('\t');
                break;
            case 'u':
                return parse_unicode_escape(out);
            default:
                return error(Code::invalid_escape);
        }
        return {};
    }

    // Stops at a quote, a backslash, a control byte below 0x20 or the end, without consuming it.
    // Bytes from 0x80 up are passed over here, and parse_str checks their encoding at the end.
    void skip_to_escape() {
        while (!at_end()) {
            const auto b = static_cast<unsigned char>(c_.in[c_.index]);
            if (b == '"' || b == '\\' || b < 0x20)
                return;
            ++c_.index;
        }
    }

    // After the opening quote.
    Status parse_str(std::string& out) {
        out.clear();
        // `start` marks the first byte not yet copied to `out`. Plain runs are copied whole when
        // an escape or the closing quote is reached, and after an escape `start` moves past it so
        // that its raw bytes are not copied too.
        std::size_t start = c_.index;
        for (;;) {
            skip_to_escape();
            if (at_end())
                return error(Code::eof_string);
            const char b = c_.in[c_.index];
            if (b == '"') {
                out.append(c_.in.substr(start, c_.index - start));
                ++c_.index;
                // Checked once on the complete decoded text, so an encoding fault is placed just
                // after the closing quote.
                if (!base::is_valid_utf8(out))
                    return error(Code::invalid_unicode);
                return {};
            }
            if (b == '\\') {
                out.append(c_.in.substr(start, c_.index - start));
                ++c_.index;
                if (Status st = parse_escape(out); !st)
                    return st;
                start = c_.index;
            } else {
                ++c_.index;
                // skip_to_escape stops at only three sorts of byte, and the other two were handled
                // above, so this one is a raw control character such as an unescaped newline.
                return error(Code::control_character);
            }
        }
    }

    Status ignore_escape() {
        const int ch = next();
        switch (ch) {
            case -1:
                return error(Code::eof_string);
            case '"':
            case '\\':
            case '/':
            case 'b':
            case 'f':
            case 'n':
            case 'r':
            case 't':
                return {};
            case 'u': {
                std::uint32_t unused = 0;
                // Only the four digits are checked. No text is built for a skipped string, so
                // surrogates are not paired here.
                return decode_hex_escape(unused);
            }
            default:
                return error(Code::invalid_escape);
        }
    }

    // The counterpart of parse_str for skipped values and keys. It finds the closing quote and
    // checks escapes and control characters, but collects nothing and so does no encoding check.
    Status ignore_str() {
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
                return error(Code::control_character);
            }
        }
    }

    // --- numbers
    static bool overflows_u64(std::uint64_t v, std::uint64_t digit) {
        constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
        return v >= max / 10 && (v > max / 10 || digit > max % 10);
    }

    // The value of the literal that started at `start`; refuses when it overflows to infinity.
    Status float_value(std::size_t start, double& out) {
        // strtod needs a terminated string, so the literal is copied. It starts at the sign, which
        // means the result already carries it.
        const std::string text(c_.in.substr(start, c_.index - start));
        out = std::strtod(text.c_str(), nullptr);
        // 1e400 becomes infinity and is refused. A value too small for a double is not: strtod
        // returns zero or something close to it.
        if (std::isinf(out))
            return error(Code::number_out_of_range);
        return {};
    }

    Status parse_exponent(std::size_t start, double& out) {
        eat();  // e or E
        bool positive_exp = true;
        if (peek_or_null() == '+') {
            eat();
        } else if (peek_or_null() == '-') {
            eat();
            positive_exp = false;
        }
        const int first = next();
        // A missing exponent digit at the end of the input, as in "1e", is reported as an early
        // end; any other byte in its place is an invalid number.
        if (first < 0)
            return error(Code::eof_value);
        if (first < '0' || first > '9')
            return error(Code::invalid_number);
        // `exp` serves only to notice an exponent beyond 32 bits. The value itself comes from the
        // literal's text in float_value.
        std::int64_t exp = first - '0';
        for (;;) {
            const int b = peek_or_null();
            if (b < '0' || b > '9')
                break;
            eat();
            const int digit = b - '0';
            constexpr std::int64_t max = std::numeric_limits<std::int32_t>::max();
            // The limit is 2147483647, so with 214748364 read so far a further 7 is accepted and
            // an 8 is not.
            if (exp >= max / 10 && (exp > max / 10 || digit > max % 10)) {
                // The exponent itself overflows: zero, or out of range when growing.
                bool zero_significand = true;
                // Looks at the digits before the e. 0e9999999999 is zero whatever the exponent,
                // while 1e9999999999 is out of range. With a negative exponent the result is zero
                // in both cases.
                for (std::size_t k = start; k < c_.index; ++k) {
                    const char ch = c_.in[k];
                    if (ch == 'e' || ch == 'E')
                        break;
                    if (ch >= '1' && ch <= '9')
                        zero_significand = false;
                }
                if (!zero_significand && positive_exp)
                    return error(Code::number_out_of_range);
                // The remaining digits are consumed so that the cursor ends after the literal and
                // the reader goes on from the right place.
                while (peek_or_null() >= '0' && peek_or_null() <= '9')
                    eat();
                // The sign survives in the zero: -1e-9999999999 gives -0.0.
                out = c_.in[start] == '-' ? -0.0 : 0.0;
                return {};
            }
            exp = exp * 10 + digit;
        }
        return float_value(start, out);
    }

    Status parse_decimal(std::size_t start, double& out) {
        eat();  // '.'
        bool any = false;
        while (peek_or_null() >= '0' && peek_or_null() <= '9') {
            eat();
            any = true;
        }
        // At least one digit must follow the point, so "1." is an early end and "1.x" an invalid
        // number.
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
    Status parse_integer(bool positive, std::size_t start, Number& n) {
        const int first = next();
        if (first < 0)
            return error(Code::eof_value);
        std::uint64_t significand = 0;
        if (first == '0') {
            // A leading zero must stand alone: 01 is refused, while 0, 0.5 and 0e1 go on below.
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
                // Tested before the digit is eaten. 18446744073709551615 still fits; for
                // 18446744073709551616 the last 6 would overflow, so the remaining digits are
                // skipped and the literal is read as a double from its text.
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
        if (positive) {
            n.kind = Number::Kind::unsigned_integer;
            n.u = significand;
        } else if (significand == 0 ||
                   significand >
                       static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
            n.kind = Number::Kind::floating;
            n.f = -static_cast<double>(significand);
        } else {
            n.kind = Number::Kind::signed_integer;
            // Negating in unsigned arithmetic avoids signed overflow: 9223372036854775808 turns
            // into the smallest 64-bit integer, which has no positive counterpart.
            n.i = static_cast<std::int64_t>(0 - significand);
        }
        return {};
    }

    // At '-' or a digit.
    Status parse_any_number(Number& n) {
        // Taken before the sign is eaten, because float_value and parse_exponent read the sign
        // from the text at `start`.
        const std::size_t start = c_.index;
        if (peek() == '-') {
            eat();
            return parse_integer(false, start, n);
        }
        return parse_integer(true, start, n);
    }

    // Checks the form only; the size of the exponent does not matter for a number that is thrown
    // away, so 1e999 can be skipped although reading it fails. The end of the input counts as an
    // invalid number here.
    Status ignore_exponent() {
        eat();
        const int s = peek_or_null();
        if (s == '+' || s == '-')
            eat();
        const int d = at_end() ? 0 : next();
        if (d < '0' || d > '9')
            return error(Code::invalid_number);
        while (peek_or_null() >= '0' && peek_or_null() <= '9')
            eat();
        return {};
    }

    Status ignore_decimal() {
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

    // The skipping twin of parse_integer: the same grammar, with no value and no overflow check.
    // The caller has already eaten a minus sign, if there was one.
    Status ignore_integer() {
        const int first = at_end() ? 0 : next();
        if (first == '0') {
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

    // --- type faults
    // "invalid type" for the value ahead: scalars are consumed to be described.
    ReadError peek_invalid_type(std::string_view expecting) {
        std::string found;
        switch (peek_or_null()) {
            case 'n': {
                eat();
                if (Status st = parse_ident("ull"); !st)
                    return std::move(st.error());
                found = "null";
                break;
            }
            case 't': {
                eat();
                if (Status st = parse_ident("rue"); !st)
                    return std::move(st.error());
                found = "boolean `true`";
                break;
            }
            case 'f': {
                eat();
                if (Status st = parse_ident("alse"); !st)
                    return std::move(st.error());
                found = "boolean `false`";
                break;
            }
            case '-':
            case '0':
            case '1':
            case '2':
            case '3':
            case '4':
            case '5':
            case '6':
            case '7':
            case '8':
            case '9': {
                Number n;
                if (Status st = parse_any_number(n); !st)
                    return std::move(st.error());
                found = errors::describe(n);
                break;
            }
            case '"': {
                eat();
                std::string s;
                if (Status st = parse_str(s); !st)
                    return std::move(st.error());
                found = describe_string(s);
                break;
            }
            case '[':
                found = "sequence";
                break;
            case '{':
                found = "map";
                break;
            default:
                return peek_error(Code::expected_value);
        }
        ReadError e = c_.data(invalid_type(found, expecting));
        // The position is set here, after the scalar, so fix_position in the calling read leaves
        // it as it is.
        c_.set_position(e, c_.index);
        return e;
    }

    // --- containers
    Status end_seq() {
        const int b = parse_whitespace();
        if (b == ']') {
            eat();
            return {};
        }
        if (b == ',') {
            eat();
            if (parse_whitespace() == ']')
                return peek_error(Code::trailing_comma);
            return peek_error(Code::trailing_characters);
        }
        if (b < 0)
            return peek_error(Code::eof_list);
        return peek_error(Code::trailing_characters);
    }

    // next_key leaves the closing brace for this call. A comma found here is reported as a
    // trailing comma without looking at what follows it.
    Status end_map() {
        const int b = parse_whitespace();
        if (b == '}') {
            eat();
            return {};
        }
        if (b == ',')
            return peek_error(Code::trailing_comma);
        if (b < 0)
            return peek_error(Code::eof_object);
        return peek_error(Code::trailing_characters);
    }

    // Entering an array or object: one level of the nesting budget.
    bool enter() { return --c_.remaining_depth != 0; }
    void leave() { ++c_.remaining_depth; }

    template <class Visit>
    Status in_seq(Visit&& visit);
    template <class Visit>
    Status in_map(Visit&& visit);

    Status ignore_value();
    Status parse_any(Content& out);

    // --- Source
    Status read_str(std::string_view expecting, FunctionRef<Status(std::string&&)> visit) override {
        const int b = parse_whitespace();
        if (b < 0)
            return peek_error(Code::eof_value);
        Status st;
        if (b == '"') {
            eat();
            std::string s;
            // A fault from parse_str already has its position and returns directly. Only faults
            // from `visit` or a wrong type pass through fix_position.
            if (Status p = parse_str(s); !p)
                return p;
            st = visit(std::move(s));
        } else {
            st = peek_invalid_type(expecting);
        }
        fix_position(c_, st);
        return st;
    }

    Status read_bool(std::string_view expecting, bool& out) override {
        const int b = parse_whitespace();
        if (b < 0)
            return peek_error(Code::eof_value);
        Status st;
        if (b == 't') {
            eat();
            st = parse_ident("rue");
            // Set whether or not the literal was complete, so `out` counts only when the status is
            // ok.
            out = true;
        } else if (b == 'f') {
            eat();
            st = parse_ident("alse");
            out = false;
        } else {
            st = peek_invalid_type(expecting);
        }
        fix_position(c_, st);
        return st;
    }

    Status read_number(std::string_view expecting,
                       FunctionRef<Status(const Number&)> visit) override {
        const int b = parse_whitespace();
        if (b < 0)
            return peek_error(Code::eof_value);
        Status st;
        if (b == '-' || (b >= '0' && b <= '9')) {
            Number n;
            if (Status p = parse_any_number(n); !p)
                return p;
            st = visit(n);
        } else {
            st = peek_invalid_type(expecting);
        }
        fix_position(c_, st);
        return st;
    }

    Status read_option(bool& present) override {
        // Only a null is consumed. The end of the input gives -1 and is treated as present, so the
        // read that follows reports the missing value.
        if (parse_whitespace() == 'n') {
            eat();
            if (Status st = parse_ident("ull"); !st)
                return st;
            present = false;
            return {};
        }
        present = true;
        return {};
    }

    Status read_seq(std::string_view expecting, FunctionRef<Status(SeqAccess&)> visit) override;
    Status read_map(std::string_view expecting, FunctionRef<Status(MapAccess&)> visit) override;
    Status read_struct(std::string_view expecting, FunctionRef<Status(MapAccess&)> visit_map,
                       const FunctionRef<Status(SeqAccess&)>* visit_seq) override;
    Status read_enum(FunctionRef<Status(EnumAccess&)> visit) override;

    Status read_json(nlohmann::json& out) override {
        Content c;
        if (Status st = parse_any(c); !st)
            return st;
        // The detour through Content gives read_json the same syntax checks, depth limit and paths
        // as read_buffered. `out` changes only on success.
        out = to_json(c);
        return {};
    }

    Status read_buffered(Buffered& out) override {
        out.impl = std::make_unique<Buffered::Impl>();
        // Kept so that a later Buffered::read can build its faults from the path and cursor of
        // that moment, not of the moment when the value was stored.
        out.impl->ctx = &c_;
        return parse_any(out.impl->value);
    }

    Status skip() override { return ignore_value(); }

    ReadError data_error(std::string message) const override { return c_.data(std::move(message)); }

    // Public because the access classes use it for path steps and data faults. Every Stream method
    // moves this one cursor, so reads have to happen in document order.
    Context& c_;
};

class StreamSeq final : public SeqAccess {
  public:
    explicit StreamSeq(Stream& s) : s_(s) {}

    Status next_element(bool& got, ValueFn read) override {
        // Taken before any check, so that each element gets its own number from 0. The call that
        // finds the end also uses one up, which has no effect.
        const std::size_t index = index_++;
        got = false;
        int b = s_.parse_whitespace();
        if (b == ']')
            return {};
        // A comma is a separator only after the first element. In "[,1]" it falls to the next
        // branch and is passed on as if it were a value, and the reader of the element refuses it.
        if (b == ',' && !first_) {
            s_.eat();
            b = s_.parse_whitespace();
        } else if (b >= 0) {
            if (!first_)
                return s_.peek_error(Code::expected_list_comma_or_end);
            first_ = false;
        } else {
            return s_.peek_error(Code::eof_list);
        }
        // Reached only after a comma here, since a bracket without one has returned above: "[1,]"
        // is a trailing comma and "[1," an early end of a value.
        if (b == ']')
            return s_.peek_error(Code::trailing_comma);
        if (b < 0)
            return s_.peek_error(Code::eof_value);
        // Stays on the chain while the element is read, so every fault inside includes its index.
        StepGuard step(s_.c_, Segment{Segment::Kind::seq, index, {}}, true);
        if (Status st = read(s_); !st)
            return st;
        got = true;
        return {};
    }

  private:
    Stream& s_;
    bool first_ = true;
    std::size_t index_ = 0;
};

class StreamMap final : public MapAccess {
  public:
    explicit StreamMap(Stream& s) : s_(s) {}

    // Reads a key and leaves the cursor before the colon. The order of checks follows
    // next_element, but faults carry an unknown last step because no key is known yet.
    Status next_key(std::optional<std::string>& key) override {
        key.reset();
        int b = s_.parse_whitespace();
        if (b == '}')
            return {};
        if (b == ',' && !first_) {
            s_.eat();
            b = s_.parse_whitespace();
        } else if (b >= 0) {
            if (!first_)
                return s_.peek_error(Code::expected_object_comma_or_end, true);
            first_ = false;
        } else {
            return s_.peek_error(Code::eof_object, true);
        }
        if (b == '"') {
            s_.eat();
            std::string k;
            if (Status st = s_.parse_str(k); !st) {
                // parse_str built the fault with the path of the object alone. It is replaced here
                // to add the "?" for the unreadable key.
                st.error().path = s_.c_.path(true);
                return st;
            }
            // A second copy, because the first goes to the caller; next_value moves it into the
            // path step.
            pending_ = k;
            key = std::move(k);
            return {};
        }
        if (b == '}')
            return s_.peek_error(Code::trailing_comma, true);
        if (b < 0)
            return s_.peek_error(Code::eof_value, true);
        return s_.peek_error(Code::key_must_be_string, true);
    }

    Status next_value(ValueFn read) override {
        // Pushed before the colon is read, so a fault there names the key too.
        StepGuard step(s_.c_, Segment{Segment::Kind::key, 0, std::move(pending_)}, true);
        pending_.clear();
        if (Status st = parse_colon(); !st)
            return st;
        return read(s_);
    }

    Status skip_value() override {
        // Goes through next_value so that the colon is consumed and the key is on the path while
        // the value is skipped.
        return next_value([](Source& src) { return src.skip(); });
    }

  private:
    Status parse_colon() {
        const int b = s_.parse_whitespace();
        if (b == ':') {
            s_.eat();
            return {};
        }
        if (b < 0)
            return s_.peek_error(Code::eof_object);
        return s_.peek_error(Code::expected_colon);
    }

    Stream& s_;
    bool first_ = true;
    std::string pending_;
};

template <class Visit>
Status Stream::in_seq(Visit&& visit) {
    // Checked while the bracket is still unread, so the fault points at it.
    if (!enter())
        return peek_error(Code::recursion_limit);
    eat();
    Status st = visit();
    leave();
    // Runs even if the visit failed, and its own fault is then dropped. It can still move the
    // cursor from which a data fault takes its position: a struct that refuses arrays reports "[]"
    // after the closing bracket, but "[1]" after the opening one.
    Status end = end_seq();
    if (st.ok() && !end.ok())
        st = std::move(end);
    return st;
}

template <class Visit>
Status Stream::in_map(Visit&& visit) {
    if (!enter())
        return peek_error(Code::recursion_limit);
    eat();
    Status st = visit();
    leave();
    Status end = end_map();
    if (st.ok() && !end.ok())
        st = std::move(end);
    return st;
}

Status Stream::read_seq(std::string_view expecting, FunctionRef<Status(SeqAccess&)> visit) {
    const int b = parse_whitespace();
    if (b < 0)
        return peek_error(Code::eof_value);
    Status st;
    if (b == '[') {
        // StreamSeq lives only for the duration of the visit, so the visitor must not keep a
        // reference to it.
        st = in_seq([&] {
            StreamSeq seq(*this);
            return visit(seq);
        });
    } else {
        st = peek_invalid_type(expecting);
    }
    fix_position(c_, st);
    return st;
}

Status Stream::read_map(std::string_view expecting, FunctionRef<Status(MapAccess&)> visit) {
    const int b = parse_whitespace();
    if (b < 0)
        return peek_error(Code::eof_value);
    Status st;
    if (b == '{') {
        st = in_map([&] {
            StreamMap map(*this);
            return visit(map);
        });
    } else {
        st = peek_invalid_type(expecting);
    }
    fix_position(c_, st);
    return st;
}

Status Stream::read_struct(std::string_view expecting, FunctionRef<Status(MapAccess&)> visit_map,
                           const FunctionRef<Status(SeqAccess&)>* visit_seq) {
    const int b = parse_whitespace();
    if (b < 0)
        return peek_error(Code::eof_value);
    Status st;
    if (b == '[') {
        st = in_seq([&]() -> Status {
            // A null `visit_seq` means that this struct has no array form. The test is made inside
            // in_seq, so the opening bracket is already consumed when the fault is built.
            if (!visit_seq)
                return c_.data(invalid_type("sequence", expecting));
            StreamSeq seq(*this);
            return (*visit_seq)(seq);
        });
    } else if (b == '{') {
        st = in_map([&] {
            StreamMap map(*this);
            return visit_map(map);
        });
    } else {
        st = peek_invalid_type(expecting);
    }
    fix_position(c_, st);
    return st;
}

// Handles both spellings of a variant: a plain string, with map_form false, and an object with one
// member. variant() has to come first, because it stores the name for the payload's path step and,
// in the object form, consumes the colon.
class StreamEnum final : public EnumAccess {
  public:
    StreamEnum(Stream& s, bool map_form) : s_(s), map_form_(map_form) {}

    Status variant(FunctionRef<Status(std::string&&)> visit) override {
        Status st = s_.read_str("variant identifier", [&](std::string&& name) {
            name_ = name;
            return visit(std::move(name));
        });
        // If the name was refused, that fault is returned before the colon is checked.
        if (!st || !map_form_)
            return st;
        const int b = s_.parse_whitespace();
        if (b == ':') {
            s_.eat();
            return {};
        }
        if (b < 0)
            return s_.peek_error(Code::eof_object);
        return s_.peek_error(Code::expected_colon);
    }

    Status unit_variant() override {
        // The plain string was the whole value, so nothing is left to read. The object form needs
        // an explicit null payload.
        if (!map_form_)
            return {};
        StepGuard step(s_.c_, Segment{Segment::Kind::variant, 0, name_}, true);
        const int b = s_.parse_whitespace();
        if (b < 0)
            return s_.peek_error(Code::eof_value);
        Status st;
        if (b == 'n') {
            s_.eat();
            st = s_.parse_ident("ull");
        } else {
            st = s_.peek_invalid_type("unit");
        }
        fix_position(s_.c_, st);
        return st;
    }

    Status newtype_variant(ValueFn read) override {
        StepGuard step(s_.c_, Segment{Segment::Kind::variant, 0, name_}, true);
        if (!map_form_) {
            // The fault has the variant in its path but no position. An enclosing typed read adds
            // one from the cursor.
            return s_.c_.data(invalid_type("unit variant", "newtype variant"));
        }
        return read(s_);
    }

  private:
    Stream& s_;
    bool map_form_;
    std::string name_;
};

Status Stream::read_enum(FunctionRef<Status(EnumAccess&)> visit) {
    const int b = parse_whitespace();
    if (b == '{') {
        // The object form counts as one nesting level, just like an ordinary object, and does not
        // go through in_map because only a single member is allowed.
        if (!enter())
            return peek_error(Code::recursion_limit);
        eat();
        StreamEnum access(*this, true);
        if (Status st = visit(access); !st)
            return st;
        leave();
        // After the payload only the closing brace is accepted, so a second member is refused at
        // its comma.
        const int e = parse_whitespace();
        if (e == '}') {
            eat();
            return {};
        }
        if (e < 0)
            return error(Code::eof_object);
        return error(Code::expected_value);
    }
    if (b == '"') {
        // The opening quote stays unread, since variant() reads the string from its start.
        StreamEnum access(*this, false);
        return visit(access);
    }
    if (b < 0)
        return peek_error(Code::eof_value);
    return peek_error(Code::expected_value);
}

// Checks and passes over one value with an explicit stack in place of recursion, so depth here
// does not draw on the nesting budget. `enclosing` is the innermost open container and `frames`
// holds the ones around it. For [1,[2]] the inner bracket pushes the outer one to `frames`; after
// the 2 both closing brackets are consumed in the inner loop, and the empty stack ends the call.
Status Stream::ignore_value() {
    std::string frames;  // open containers: '[' or '{'
    int enclosing = 0;
    for (;;) {
        const int b = parse_whitespace();
        if (b < 0)
            return peek_error(Code::eof_value);
        // Stays 0 for a scalar. For an opening bracket it names the new container, which tells the
        // code below that no comma may come yet.
        int frame = 0;
        switch (b) {
            case 'n':
                eat();
                if (Status st = parse_ident("ull"); !st)
                    return st;
                break;
            case 't':
                eat();
                if (Status st = parse_ident("rue"); !st)
                    return st;
                break;
            case 'f':
                eat();
                if (Status st = parse_ident("alse"); !st)
                    return st;
                break;
            case '-':
                eat();
                if (Status st = ignore_integer(); !st)
                    return st;
                break;
            case '0':
            case '1':
            case '2':
            case '3':
            case '4':
            case '5':
            case '6':
            case '7':
            case '8':
            case '9':
                if (Status st = ignore_integer(); !st)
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
                return peek_error(Code::expected_value);
        }
        bool accept_comma = false;
        if (frame) {
            accept_comma = false;
        } else if (enclosing) {
            frame = enclosing;
            enclosing = 0;
            // A value has just ended inside this container, so a comma or the closing bracket has
            // to follow.
            accept_comma = true;
        } else if (!frames.empty()) {
            frame = static_cast<unsigned char>(frames.back());
            frames.pop_back();
            accept_comma = true;
        } else {
            return {};
        }
        for (;;) {
            const int w = parse_whitespace();
            if (w == ',' && accept_comma) {
                // The comma is consumed and the next value or key must follow. A closing bracket
                // is no longer accepted, so "[1,]" returns to the top and fails as "expected
                // value".
                eat();
                break;
            }
            const bool closes = (w == ']' && frame == '[') || (w == '}' && frame == '{');
            if (!closes) {
                if (w < 0) {
                    return peek_error(frame == '[' ? Code::eof_list : Code::eof_object);
                }
                // Without a comma allowed, the container was only just opened, so this byte starts
                // its first element or key and is left for the code below.
                if (accept_comma) {
                    return peek_error(frame == '[' ? Code::expected_list_comma_or_end
                                                   : Code::expected_object_comma_or_end);
                }
                break;
            }
            eat();
            // The outermost container has closed, so the value is complete. Otherwise the closed
            // container was itself a value in the one popped next, and that one may go on with a
            // comma.
            if (frames.empty())
                return {};
            frame = static_cast<unsigned char>(frames.back());
            frames.pop_back();
            accept_comma = true;
        }
        // Objects need a key and a colon before the next value. Arrays go straight back to the
        // top.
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
        // The container waiting for its next value becomes the enclosing one before the loop reads
        // that value.
        enclosing = frame;
    }
}

// Builds the Content tree by recursion. Containers go through StreamSeq and StreamMap, so
// separators, path steps and the depth limit are the same as in typed reads. After a fault `out`
// may be partly filled and must not be used.
Status Stream::parse_any(Content& out) {
    const int b = parse_whitespace();
    if (b < 0)
        return peek_error(Code::eof_value);
    Status st;
    switch (b) {
        case 'n':
            eat();
            if (Status p = parse_ident("ull"); !p)
                return p;
            out.kind = Content::Kind::null;
            break;
        case 't':
            eat();
            if (Status p = parse_ident("rue"); !p)
                return p;
            out.kind = Content::Kind::boolean;
            out.b = true;
            break;
        case 'f':
            eat();
            if (Status p = parse_ident("alse"); !p)
                return p;
            out.kind = Content::Kind::boolean;
            out.b = false;
            break;
        case '"':
            eat();
            if (Status p = parse_str(out.s); !p)
                return p;
            out.kind = Content::Kind::string;
            break;
        case '[':
            out.kind = Content::Kind::seq;
            st = in_seq([&]() -> Status {
                StreamSeq seq(*this);
                for (;;) {
                    bool got = false;
                    Content element;
                    // The callback runs only if an element exists, so an unused `element` is
                    // dropped at the end. The cast is valid because StreamSeq passes back the
                    // Stream it was made with.
                    Status e = seq.next_element(
                        got, [&](Source& s) { return static_cast<Stream&>(s).parse_any(element); });
                    if (!e)
                        return e;
                    if (!got)
                        return {};
                    out.seq.push_back(std::move(element));
                }
            });
            break;
        case '{':
            out.kind = Content::Kind::map;
            st = in_map([&]() -> Status {
                StreamMap map(*this);
                for (;;) {
                    std::optional<std::string> key;
                    if (Status k = map.next_key(key); !k)
                        return k;
                    if (!key)
                        return {};
                    Content value;
                    Status v = map.next_value(
                        [&](Source& s) { return static_cast<Stream&>(s).parse_any(value); });
                    if (!v)
                        return v;
                    // Stored in document order without merging equal keys, so that a record read
                    // from the kept value can still notice a duplicate.
                    out.map.push_back(Content::Member{std::move(*key), std::move(value)});
                }
            });
            break;
        default:
            if (b == '-' || (b >= '0' && b <= '9')) {
                Number n;
                if (Status p = parse_any_number(n); !p)
                    return p;
                // Carries the number over without conversion, so "-0" or an integer too large for
                // 64 bits stays a double.
                switch (n.kind) {
                    case Number::Kind::unsigned_integer:
                        out.kind = Content::Kind::u64;
                        out.u = n.u;
                        break;
                    case Number::Kind::signed_integer:
                        out.kind = Content::Kind::i64;
                        out.i = n.i;
                        break;
                    case Number::Kind::floating:
                        out.kind = Content::Kind::f64;
                        out.f = n.f;
                        break;
                }
                break;
            }
            return peek_error(Code::expected_value);
    }
    fix_position(c_, st);
    return st;
}

// ---------------------------------------------------------------------------------------------
// Reading a kept value (content met before its tag). Faults carry the path of the value that
// kept it and get their position where the reading of the bytes stands.

class Kept final : public Source {
  public:
    Kept(Context& ctx, const Content& value) : ctx_(ctx), v_(value) {}

    ReadError type_fault(std::string_view expecting) const {
        // The path is the chain of the Context at this moment. Kept elements and members push no
        // steps of their own, so the path does not lead into the kept value.
        return ctx_.data(invalid_type(describe_content(v_), expecting));
    }

    Status read_str(std::string_view expecting, FunctionRef<Status(std::string&&)> visit) override {
        if (v_.kind != Content::Kind::string)
            return type_fault(expecting);
        // Copied because `visit` takes its string by move, while the kept value is const and may
        // be read again.
        return visit(std::string(v_.s));
    }

    Status read_bool(std::string_view expecting, bool& out) override {
        if (v_.kind != Content::Kind::boolean)
            return type_fault(expecting);
        out = v_.b;
        return {};
    }

    Status read_number(std::string_view expecting,
                       FunctionRef<Status(const Number&)> visit) override {
        Number n;
        // Turns the stored kind back into the Number that parse_any_number produced, so callers
        // cannot tell a kept number from one read directly.
        switch (v_.kind) {
            case Content::Kind::u64:
                n.kind = Number::Kind::unsigned_integer;
                n.u = v_.u;
                break;
            case Content::Kind::i64:
                n.kind = Number::Kind::signed_integer;
                n.i = v_.i;
                break;
            case Content::Kind::f64:
                n.kind = Number::Kind::floating;
                n.f = v_.f;
                break;
            default:
                return type_fault(expecting);
        }
        return visit(n);
    }

    Status read_option(bool& present) override {
        // There is no null to consume here: the answer depends on the kind alone, and the caller
        // may still read the value afterwards.
        present = v_.kind != Content::Kind::null;
        return {};
    }

    Status seq_in(FunctionRef<Status(SeqAccess&)> visit);
    Status map_in(FunctionRef<Status(MapAccess&)> visit);

    Status read_seq(std::string_view expecting, FunctionRef<Status(SeqAccess&)> visit) override {
        if (v_.kind != Content::Kind::seq)
            return type_fault(expecting);
        return seq_in(visit);
    }

    Status read_map(std::string_view expecting, FunctionRef<Status(MapAccess&)> visit) override {
        if (v_.kind != Content::Kind::map)
            return type_fault(expecting);
        return map_in(visit);
    }

    Status read_struct(std::string_view expecting, FunctionRef<Status(MapAccess&)> visit_map,
                       const FunctionRef<Status(SeqAccess&)>* visit_seq) override {
        if (v_.kind == Content::Kind::map)
            return map_in(visit_map);
        if (v_.kind == Content::Kind::seq) {
            if (!visit_seq)
                return ctx_.data(invalid_type("sequence", expecting));
            return seq_in(*visit_seq);
        }
        return type_fault(expecting);
    }

    Status read_enum(FunctionRef<Status(EnumAccess&)> visit) override;

    Status read_json(nlohmann::json& out) override {
        out = to_json(v_);
        return {};
    }

    Status read_buffered(Buffered& out) override {
        out.impl = std::make_unique<Buffered::Impl>();
        out.impl->ctx = &ctx_;
        // A deep copy, so the new Buffered does not depend on the life of the one being read.
        out.impl->value = v_;
        return {};
    }

    Status skip() override { return {}; }

    ReadError data_error(std::string message) const override {
        return ctx_.data(std::move(message));
    }

    Context& ctx_;
    const Content& v_;
};

class KeptSeq final : public SeqAccess {
  public:
    KeptSeq(Context& ctx, const std::vector<Content>& items) : ctx_(ctx), items_(items) {}
    // Wraps the next item in a temporary Kept for the length of the callback. The position moves
    // on before the callback runs, so a failed element still counts as consumed.
    Status next_element(bool& got, ValueFn read) override {
        got = false;
        if (pos_ >= items_.size())
            return {};
        Kept element(ctx_, items_[pos_++]);
        if (Status st = read(element); !st)
            return st;
        got = true;
        return {};
    }
    std::size_t consumed() const { return pos_; }
    std::size_t remaining() const { return items_.size() - pos_; }

  private:
    Context& ctx_;
    const std::vector<Content>& items_;
    std::size_t pos_ = 0;
};

class KeptMap final : public MapAccess {
  public:
    KeptMap(Context& ctx, const std::vector<Content::Member>& members)
        : ctx_(ctx), members_(members) {}
    Status next_key(std::optional<std::string>& key) override {
        key.reset();
        if (pos_ >= members_.size())
            return {};
        // The position does not move here. next_value or skip_value advances it, so asking for a
        // key twice in a row returns the same one.
        key = members_[pos_].first;
        return {};
    }
    Status next_value(ValueFn read) override {
        // Needs a key returned just before: there is no range check, and after the end of the
        // members the index would be out of bounds.
        Kept value(ctx_, members_[pos_++].second);
        return read(value);
    }
    Status skip_value() override {
        ++pos_;
        return {};
    }
    std::size_t consumed() const { return pos_; }
    std::size_t remaining() const { return members_.size() - pos_; }

  private:
    Context& ctx_;
    const std::vector<Content::Member>& members_;
    std::size_t pos_ = 0;
};

std::string elements_in(std::size_t n, std::string_view what) {
    return std::to_string(n) + (n == 1 ? " element in " : " elements in ") + std::string(what);
}

Status Kept::seq_in(FunctionRef<Status(SeqAccess&)> visit) {
    KeptSeq seq(ctx_, v_.seq);
    if (Status st = visit(seq); !st)
        return st;
    // In the byte reader end_seq notices elements that the visitor left unread; here the count
    // does. If a visitor takes two of three elements, the text is "invalid length 3, expected 2
    // elements in sequence".
    if (seq.remaining() != 0) {
        return ctx_.data(errors::invalid_length(seq.consumed() + seq.remaining(),
                                                elements_in(seq.consumed(), "sequence")));
    }
    return {};
}

Status Kept::map_in(FunctionRef<Status(MapAccess&)> visit) {
    KeptMap map(ctx_, v_.map);
    if (Status st = visit(map); !st)
        return st;
    // The same rule as for sequences, counted in members. Duplicates are members too, so each of
    // them has to be read or skipped.
    if (map.remaining() != 0) {
        return ctx_.data(errors::invalid_length(map.consumed() + map.remaining(),
                                                elements_in(map.consumed(), "map")));
    }
    return {};
}

class KeptEnum final : public EnumAccess {
  public:
    // A null `payload` stands for a variant written as a plain string. The name arrives as a
    // Content so that variant() can read it through Kept, and it is only borrowed.
    KeptEnum(Context& ctx, const Content& name, const Content* payload)
        : ctx_(ctx), name_(name), payload_(payload) {}

    Status variant(FunctionRef<Status(std::string&&)> visit) override {
        Kept name(ctx_, name_);
        return name.read_str("variant identifier", visit);
    }
    // Accepts a missing payload, null or an empty object. Anything else is a type fault that
    // describes the payload.
    Status unit_variant() override {
        if (!payload_)
            return {};
        if (payload_->kind == Content::Kind::null)
            return {};
        if (payload_->kind == Content::Kind::map && payload_->map.empty())
            return {};
        return Kept(ctx_, *payload_).type_fault("unit");
    }
    Status newtype_variant(ValueFn read) override {
        if (!payload_)
            return ctx_.data(invalid_type("unit variant", "newtype variant"));
        Kept value(ctx_, *payload_);
        return read(value);
    }

  private:
    Context& ctx_;
    const Content& name_;
    const Content* payload_;
};

Status Kept::read_enum(FunctionRef<Status(EnumAccess&)> visit) {
    if (v_.kind == Content::Kind::map) {
        // Counts stored members, so an empty object is refused, and so is one that gives the same
        // variant twice.
        if (v_.map.size() != 1) {
            return ctx_.data("invalid value: map, expected map with a single key");
        }
        // The key is wrapped as a string Content for KeptEnum, which holds a reference to it. It
        // must therefore live until the visit returns.
        Content name;
        name.kind = Content::Kind::string;
        name.s = v_.map[0].first;
        KeptEnum access(ctx_, name, &v_.map[0].second);
        return visit(access);
    }
    if (v_.kind == Content::Kind::string) {
        KeptEnum access(ctx_, v_, nullptr);
        return visit(access);
    }
    return type_fault("string or map");
}

}  // namespace

Status Buffered::read(Source& origin, ValueFn read) {
    // True for a Buffered that was never filled or has been moved from. `origin` is used only to
    // build this fault; otherwise the Context stored with the value is used.
    if (!impl)
        return origin.data_error("no value kept");
    // Exists only during this call, so `read` must not keep the source it is given. The stored
    // value is not changed, so it can be read more than once.
    Kept kept(*impl->ctx, impl->value);
    return read(kept);
}

namespace detail {

Status read_string_value(Source& src, std::string& out) {
    return src.read_str("a string", [&](std::string&& s) -> Status {
        out = std::move(s);
        return {};
    });
}

std::string struct_phrase(std::string_view name) {
    return "struct " + std::string(name);
}

// The expectation text for a struct read from an array: name Point and n = 2 give "struct Point
// with 2 elements". Only n = 1 uses the singular.
std::string struct_len_phrase(std::string_view name, std::size_t n) {
    return "struct " + std::string(name) + " with " + std::to_string(n) +
           (n == 1 ? " element" : " elements");
}

std::string adjacent_phrase(std::string_view name) {
    return "adjacently tagged enum " + std::string(name);
}

// Finds the name by exact, case-sensitive comparison and returns its place in `names`. `index` is
// not touched when nothing matches, and the fault then lists the accepted names.
Status read_variant_name(Source& src, EnumAccess& access,
                         const std::vector<std::string_view>& names, std::size_t& index) {
    return access.variant([&](std::string&& name) -> Status {
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (names[i] == name) {
                index = i;
                return {};
            }
        }
        return src.data_error(errors::unknown_variant(name, names));
    });
}

// Accepts "A" as well as {"A": null}. `index` is set before the payload is checked, so it counts
// only when the returned status is ok.
Status read_unit_enum(Source& src, const std::vector<std::string_view>& names, std::size_t& index) {
    return src.read_enum([&](EnumAccess& access) -> Status {
        Status st = read_variant_name(src, access, names, index);
        if (!st)
            return st;
        return access.unit_variant();
    });
}

Status read_document(std::string_view bytes, ValueFn read) {
    // Lives until this function returns. Every source, access object and kept value made during
    // `read` refers to it, so none of them may be used afterwards.
    Context ctx;
    ctx.in = bytes;
    Stream stream(ctx);
    if (Status st = read(stream); !st)
        return st;
    // Only blanks may follow the value: "1 2" is refused at column 3. A callback that returns ok
    // without reading its value also ends up here, unless the input is blank.
    if (stream.parse_whitespace() >= 0)
        return stream.peek_error(Code::trailing_characters);
    return {};
}

}  // namespace detail

}  // namespace shared_types::json
