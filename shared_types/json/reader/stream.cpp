// The streaming source of the strict reader: reads values straight from the bytes of the
// document through the lexer, with their paths, and keeps values for later (read_buffered).
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "shared_types/json/reader/lexer.hpp"
#include "shared_types/json/reader/state.hpp"
#include "shared_types/json/strict_reader.hpp"

namespace shared_types::json {
namespace internal {
namespace {

class Stream final : public Source, public Lexer {
  public:
    explicit Stream(Context& ctx) : Lexer(ctx) {}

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
        c_.set_position(e, c_.index);
        return e;
    }

    template <class Visit>
    Status in_seq(Visit&& visit);
    template <class Visit>
    Status in_map(Visit&& visit);

    // Reads any value into a kept one (for read_json and read_buffered).
    Status parse_any(Content& out);

    // Source
    Status read_str(std::string_view expecting, FunctionRef<Status(std::string&&)> visit) override {
        const int b = parse_whitespace();
        if (b < 0)
            return peek_error(Code::eof_value);
        Status st;
        if (b == '"') {
            eat();
            std::string s;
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
        out = to_json(c);
        return {};
    }

    Status read_buffered(Buffered& out) override {
        out.impl = std::make_unique<Buffered::Impl>();
        out.impl->ctx = &c_;
        return parse_any(out.impl->value);
    }

    Status skip() override { return ignore_value(); }

    ReadError data_error(std::string message) const override { return c_.data(std::move(message)); }
};

class StreamSeq final : public SeqAccess {
  public:
    explicit StreamSeq(Stream& s) : s_(s) {}

    Status next_element(bool& got, ValueFn read) override {
        const std::size_t index = index_++;
        got = false;
        int b = s_.parse_whitespace();
        if (b == ']')
            return {};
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
        if (b == ']')
            return s_.peek_error(Code::trailing_comma);
        if (b < 0)
            return s_.peek_error(Code::eof_value);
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
                st.error().path = s_.c_.path(true);
                return st;
            }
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
        StepGuard step(s_.c_, Segment{Segment::Kind::key, 0, std::move(pending_)}, true);
        pending_.clear();
        if (Status st = parse_colon(); !st)
            return st;
        return read(s_);
    }

    Status skip_value() override {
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
    if (!enter())
        return peek_error(Code::recursion_limit);
    eat();
    Status st = visit();
    leave();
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

class StreamEnum final : public EnumAccess {
  public:
    StreamEnum(Stream& s, bool map_form) : s_(s), map_form_(map_form) {}

    Status variant(FunctionRef<Status(std::string&&)> visit) override {
        Status st = s_.read_str("variant identifier", [&](std::string&& name) {
            name_ = name;
            return visit(std::move(name));
        });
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
        if (!enter())
            return peek_error(Code::recursion_limit);
        eat();
        StreamEnum access(*this, true);
        if (Status st = visit(access); !st)
            return st;
        leave();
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
        StreamEnum access(*this, false);
        return visit(access);
    }
    if (b < 0)
        return peek_error(Code::eof_value);
    return peek_error(Code::expected_value);
}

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
                    out.map.push_back(Content::Member{std::move(*key), std::move(value)});
                }
            });
            break;
        default:
            if (b == '-' || (b >= '0' && b <= '9')) {
                Number n;
                if (Status p = parse_any_number(n); !p)
                    return p;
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

}  // namespace
}  // namespace internal

namespace detail {

Status read_document(std::string_view bytes, ValueFn read) {
    internal::Context ctx;
    ctx.in = bytes;
    internal::Stream stream(ctx);
    if (Status st = read(stream); !st)
        return st;
    if (stream.parse_whitespace() >= 0)
        return stream.peek_error(internal::Code::trailing_characters);
    return {};
}

}  // namespace detail

}  // namespace shared_types::json
