#pragma once
// Inside the strict reader (not for its users): the shared reading state (the input, the nesting
// budget and the path of the value being read), the syntax fault codes, and kept values.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "shared_types/json/reader/result.hpp"
#include "shared_types/json/reader/source.hpp"

namespace shared_types::json {
namespace internal {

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

// The fault's text, e.g. "EOF while parsing a list" (errors.cpp).
const char* code_text(Code c);

inline bool is_eof_code(Code c) {
    return c == Code::eof_list || c == Code::eof_object || c == Code::eof_string ||
           c == Code::eof_value;
}

struct Segment {
    enum class Kind { seq, key, variant, unknown };
    Kind kind;
    std::size_t index = 0;
    std::string text;
};

struct Context {
    std::string_view in;
    std::size_t index = 0;
    int remaining_depth = 128;
    std::vector<Segment> chain;

    std::string path(bool unknown_tail = false) const {
        bool only_unknown = true;
        for (const auto& s : chain) {
            if (s.kind != Segment::Kind::unknown)
                only_unknown = false;
        }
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

    ReadError data(std::string message) const {
        ReadError e;
        e.category = ErrorCategory::data;
        e.message = std::move(message);
        e.path = path();
        return e;
    }

    ReadError syntax(Code code, std::size_t at, bool unknown_tail = false) const {
        ReadError e;
        e.category = is_eof_code(code) ? ErrorCategory::eof : ErrorCategory::syntax;
        e.message = code_text(code);
        e.path = path(unknown_tail);
        set_position(e, at);
        return e;
    }
};

// Pushes a path step for the duration of one value.
class StepGuard {
  public:
    StepGuard(Context& ctx, Segment seg, bool active) : ctx_(ctx), active_(active) {
        if (active_)
            ctx_.chain.push_back(std::move(seg));
    }
    ~StepGuard() {
        if (active_)
            ctx_.chain.pop_back();
    }
    StepGuard(const StepGuard&) = delete;
    StepGuard& operator=(const StepGuard&) = delete;

  private:
    Context& ctx_;
    bool active_;
};

// Faults raised inside a value get the position where reading stopped.
inline void fix_position(const Context& ctx, Status& st) {
    if (!st.ok() && !st.error().has_position())
        ctx.set_position(st.error(), ctx.index);
}

// A value kept for later reading (Source::read_buffered): objects keep every member in document
// order, so that a record read from it still sees duplicate keys.
struct Content {
    struct Member;
    enum class Kind { null, boolean, number, string, seq, map };
    Kind kind = Kind::null;
    bool b = false;
    Number n;
    std::string s;
    std::vector<Content> seq;
    std::vector<Member> map;
};
struct Content::Member {
    std::string first;
    Content second;
};

nlohmann::json to_json(const Content& c);  // the later of two equal keys wins

// Texts shared by both sources (errors.cpp).
std::string describe_string(std::string_view s);  // "string \"x\""
std::string invalid_type(std::string_view found, std::string_view expecting);
std::string describe_content(const Content& c);  // "integer `5`", "sequence", ...

}  // namespace internal

struct Buffered::Impl {
    internal::Content value;
    internal::Context* ctx = nullptr;
};

}  // namespace shared_types::json
