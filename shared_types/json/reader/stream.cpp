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

// One object is both the cursor and the reading interface: the read methods and the lexer calls
// work on the same Context, so a nested read starts exactly where the last one stopped. StreamSeq,
// StreamMap and StreamEnum borrow it and pass it back to the callbacks as the Source of each
// element, member or payload.
class Stream final : public Source, public Lexer {
  public:
    explicit Stream(Context& ctx) : Lexer(ctx) {}

    // The frame of every typed read: blanks, the end of the input, then `read` at the value's
    // first byte. A data fault raised inside gets the position where reading stopped.
    template <class Read>
    Status typed(Read&& read) {
        // The byte is only peeked at, so `read` receives it unread: a string reader still has to
        // eat the opening quote, and a bracket is eaten by nested().
        const int b = parse_whitespace();
        if (b < 0)
            return peek_error(Code::eof_value);
        Status st = read(b);
        // Typed reads nest. The innermost one fills in a missing position, and the outer ones then
        // find it set and leave it alone.
        fix_position(c_, st);
        return st;
    }

    // "invalid type" for the value ahead: scalars are consumed to be described.
    ReadError peek_invalid_type(std::string_view expecting) {
        const int b = peek_or_null();
        std::string found;
        // The scalar is parsed before the type fault is built, so a malformed one comes back as
        // its own syntax fault. A well-formed 5 where a string is wanted gives "invalid type:
        // integer `5`, expected ...".
        if (b == 'n' || b == 't' || b == 'f') {
            if (Status st = parse_literal(b); !st)
                return std::move(st.error());
            found = b == 'n' ? "null" : b == 't' ? "boolean `true`" : "boolean `false`";
        } else if (starts_number(b)) {
            Number n;
            if (Status st = parse_any_number(n); !st)
                return std::move(st.error());
            found = errors::describe(n);
        } else if (b == '"') {
            eat();
            std::string s;
            if (Status st = parse_str(s); !st)
                return std::move(st.error());
            found = describe_string(s);
        } else if (b == '[' || b == '{') {
            // A container is named without being entered, so the cursor, and the reported
            // position, stay at its bracket.
            found = b == '[' ? "sequence" : "map";
        } else {
            return peek_error(Code::expected_value);
        }
        ReadError e = c_.data(invalid_type(found, expecting));
        c_.set_position(e, c_.index);
        return e;
    }

    // At '[' or '{': one level deeper while `visit` reads the contents, then the closing bracket.
    template <class Visit>
    Status nested(int open, Visit&& visit) {
        // The budget is checked before the bracket is eaten, so the fault points at the bracket
        // that went too deep.
        if (!enter())
            return peek_error(Code::recursion_limit);
        eat();
        Status st = visit();
        leave();
        // The closing step also runs after a failed visit. The first fault is the one returned,
        // but the cursor may have moved on by then, and typed() later takes the position of a data
        // fault from that cursor.
        Status end = open == '[' ? end_seq() : end_map();
        if (st.ok() && !end.ok())
            st = std::move(end);
        return st;
    }

    // Reads any value into a kept one (for read_json and read_buffered).
    Status parse_any(Content& out);

    // Source
    Status read_str(std::string_view expecting, FunctionRef<Status(std::string&&)> visit) override {
        return typed([&](int b) -> Status {
            if (b != '"')
                return peek_invalid_type(expecting);
            eat();
            std::string s;
            if (Status st = parse_str(s); !st)
                return st;
            return visit(std::move(s));
        });
    }

    Status read_bool(std::string_view expecting, bool& out) override {
        return typed([&](int b) -> Status {
            if (b != 't' && b != 'f')
                return peek_invalid_type(expecting);
            // Set before the rest of the literal is checked, so `out` has a meaning only when the
            // returned status is ok.
            out = b == 't';
            return parse_literal(b);
        });
    }

    Status read_number(std::string_view expecting,
                       FunctionRef<Status(const Number&)> visit) override {
        return typed([&](int b) -> Status {
            if (!starts_number(b))
                return peek_invalid_type(expecting);
            Number n;
            if (Status st = parse_any_number(n); !st)
                return st;
            return visit(n);
        });
    }

    Status read_option(bool& present) override {
        // One byte decides: a value that starts with n must be null and is consumed, and
        // everything else stays unread. The end of the input also counts as present, which leaves
        // it to the following read to report the missing value.
        present = parse_whitespace() != 'n';
        return present ? Status{} : parse_literal('n');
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
        // Assigned only after the whole value has been read, so a fault leaves `out` as it was.
        out = to_json(c);
        return {};
    }

    Status read_buffered(Buffered& out) override {
        out.impl = std::make_unique<Buffered::Impl>();
        // The kept value owns its texts but only borrows the Context, which read_document holds as
        // a local. It has to be read before that call returns.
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
        // Counted before the element is looked for, so the first element has index 0 and a fault
        // in the third one shows [2] in its path.
        const std::size_t index = index_++;
        got = false;
        int b = 0;
        // An ok status with a negative b is the normal end of the array: it returns with `got`
        // still false and `read` not called.
        if (Status st = s_.next_item(']', first_, b); !st || b < 0)
            return st;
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
        int b = 0;
        if (Status st = s_.next_item('}', first_, b); !st || b < 0)
            return st;
        if (b != '"')
            return s_.peek_error(Code::key_must_be_string, true);
        s_.eat();
        std::string k;
        if (Status st = s_.parse_str(k); !st) {
            // The key could not be read, so the path gets "?" in its place: inside member a it
            // becomes "a.?". For an object at the top of the document the chain is empty and
            // path() returns an empty text even with the unknown tail.
            st.error().path = s_.c_.path(true);
            return st;
        }
        // The caller receives the key by move, so a copy stays here to name the path step when
        // next_value or skip_value follows.
        pending_ = k;
        key = std::move(k);
        return {};
    }

    Status next_value(ValueFn read) override {
        // The step is pushed before the colon is looked for, so a missing colon is already
        // reported under its key.
        StepGuard step(s_.c_, Segment{Segment::Kind::key, 0, std::move(pending_)}, true);
        pending_.clear();
        if (Status st = s_.parse_colon(); !st)
            return st;
        return read(s_);
    }

    Status skip_value() override {
        return next_value([](Source& src) { return src.skip(); });
    }

  private:
    Stream& s_;
    bool first_ = true;
    std::string pending_;
};

Status Stream::read_seq(std::string_view expecting, FunctionRef<Status(SeqAccess&)> visit) {
    return typed([&](int b) -> Status {
        if (b != '[')
            return peek_invalid_type(expecting);
        // The visitor is expected to ask for elements until `got` is false. If it stops early with
        // an ok status, nested() finds an element or comma where the closing bracket should be and
        // returns that fault.
        return nested(b, [&] {
            StreamSeq seq(*this);
            return visit(seq);
        });
    });
}

Status Stream::read_map(std::string_view expecting, FunctionRef<Status(MapAccess&)> visit) {
    return typed([&](int b) -> Status {
        if (b != '{')
            return peek_invalid_type(expecting);
        return nested(b, [&] {
            StreamMap map(*this);
            return visit(map);
        });
    });
}

Status Stream::read_struct(std::string_view expecting, FunctionRef<Status(MapAccess&)> visit_map,
                           const FunctionRef<Status(SeqAccess&)>* visit_seq) {
    return typed([&](int b) -> Status {
        if (b == '[') {
            return nested(b, [&]() -> Status {
                // Refused inside nested(), after the opening bracket has been eaten. The fault has
                // no position yet and gets one from typed().
                if (!visit_seq)
                    return c_.data(invalid_type("sequence", expecting));
                StreamSeq seq(*this);
                return (*visit_seq)(seq);
            });
        }
        if (b == '{') {
            return nested(b, [&] {
                StreamMap map(*this);
                return visit_map(map);
            });
        }
        return peek_invalid_type(expecting);
    });
}

class StreamEnum final : public EnumAccess {
  public:
    StreamEnum(Stream& s, bool map_form) : s_(s), map_form_(map_form) {}

    Status variant(FunctionRef<Status(std::string&&)> visit) override {
        Status st = s_.read_str("variant identifier", [&](std::string&& name) {
            // The name is copied before `visit` takes it, because the payload methods need it for
            // their path step. If `visit` refuses the name, the colon is not looked at.
            name_ = name;
            return visit(std::move(name));
        });
        if (!st || !map_form_)
            return st;
        return s_.parse_colon();
    }

    Status unit_variant() override {
        // A variant written as a plain string has no payload, so nothing is left to read. In the
        // object form the payload must be null, as in {"Text": null}.
        if (!map_form_)
            return {};
        StepGuard step(s_.c_, Segment{Segment::Kind::variant, 0, name_}, true);
        return s_.typed([&](int b) -> Status {
            if (b != 'n')
                return s_.peek_invalid_type("unit");
            return s_.parse_literal(b);
        });
    }

    Status newtype_variant(ValueFn read) override {
        StepGuard step(s_.c_, Segment{Segment::Kind::variant, 0, name_}, true);
        // A plain string cannot supply the payload this variant needs. The step is already on the
        // chain, so the path of the fault ends with the variant's name.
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
        // A failed visit returns without giving the nesting level back, so the Context is not fit
        // for further reading after a fault.
        if (Status st = visit(access); !st)
            return st;
        leave();
        // Exactly one member is allowed: in {"A":1,"B":2} the comma after the first payload is
        // refused as "expected value".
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
        // The quote is left unread here because variant() reads the whole string through read_str.
        StreamEnum access(*this, false);
        return visit(access);
    }
    if (b < 0)
        return peek_error(Code::eof_value);
    return peek_error(Code::expected_value);
}

// Recursive: each element and member value comes back here through StreamSeq or StreamMap, so
// nested() limits the depth and the path steps are the same as in a typed read.
Status Stream::parse_any(Content& out) {
    return typed([&](int b) -> Status {
        switch (b) {
            case 'n':
            case 't':
            case 'f':
                out.kind = b == 'n' ? Content::Kind::null : Content::Kind::boolean;
                out.b = b == 't';
                return parse_literal(b);
            case '"':
                out.kind = Content::Kind::string;
                eat();
                return parse_str(out.s);
            case '[':
                out.kind = Content::Kind::seq;
                return nested(b, [&]() -> Status {
                    StreamSeq seq(*this);
                    for (;;) {
                        bool got = false;
                        Content element;
                        Status e = seq.next_element(got, [&](Source& s) {
                            // The cast holds because next_element passes its own Stream to the
                            // callback.
                            return static_cast<Stream&>(s).parse_any(element);
                        });
                        if (!e)
                            return e;
                        if (!got)
                            return {};
                        out.seq.push_back(std::move(element));
                    }
                });
            case '{':
                out.kind = Content::Kind::map;
                return nested(b, [&]() -> Status {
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
                        // Appended without a search for an equal key, so duplicates survive in
                        // document order and a later typed read can still refuse them.
                        out.map.push_back(Content::Member{std::move(*key), std::move(value)});
                    }
                });
            default:
                if (!starts_number(b))
                    return peek_error(Code::expected_value);
                out.kind = Content::Kind::number;
                return parse_any_number(out.n);
        }
    });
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
    // Only blanks may follow the value. After the 1 of "1 2" the cursor stops at the 2, and that
    // is reported as trailing characters.
    if (stream.parse_whitespace() >= 0)
        return stream.peek_error(internal::Code::trailing_characters);
    return {};
}

}  // namespace detail

}  // namespace shared_types::json
