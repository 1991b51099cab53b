// The kept source of the strict reader: reads a value kept by Source::read_buffered (content met
// before its tag). Faults carry the path of the value that kept it and get their position where
// the reading of the bytes stands.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shared_types/json/reader/state.hpp"

namespace shared_types::json {

namespace internal {

// Serves typed reads from a Content tree already in memory, or converts that tree to
// nlohmann::json. Buffered::read wraps the kept value in a Kept, which checks the kind and then
// hands over a scalar or opens a KeptSeq, KeptMap or KeptEnum; these wrap each child in a new Kept
// as it is read. The wrappers hold references to the content and to one shared Context, so both
// must outlive the visit.
nlohmann::json to_json(const Content& c) {
    switch (c.kind) {
        case Content::Kind::null:
            return nullptr;
        case Content::Kind::boolean:
            return c.b;
        case Content::Kind::number:
            // Each return stores a different nlohmann number type, so a floating 1.0 does not turn
            // into the integer 1.
            switch (c.n.kind) {
                case Number::Kind::unsigned_integer:
                    return c.n.u;
                case Number::Kind::signed_integer:
                    return c.n.i;
                case Number::Kind::floating:
                    return c.n.f;
            }
            return nullptr;
        case Content::Kind::string:
            return c.s;
        case Content::Kind::seq: {
            // Starting from array() makes an empty sequence come out as [] and not as null, which
            // a default-constructed json would be. The map case does the same with object().
            nlohmann::json arr = nlohmann::json::array();
            for (const auto& e : c.seq)
                arr.push_back(to_json(e));
            return arr;
        }
        case Content::Kind::map: {
            nlohmann::json obj = nlohmann::json::object();
            for (const auto& [k, v] : c.map)
                obj[k] = to_json(v);  // later key wins
            return obj;
        }
    }
    return nullptr;
}

namespace {

// A view of one kept value. Reading never changes v_, so the same value can be read again.
class Kept final : public Source {
  public:
    Kept(Context& ctx, const Content& value) : ctx_(ctx), v_(value) {}

    ReadError type_fault(std::string_view expecting) const {
        return ctx_.data(invalid_type(describe_content(v_), expecting));
    }

    Status read_str(std::string_view expecting, FunctionRef<Status(std::string&&)> visit) override {
        if (v_.kind != Content::Kind::string)
            return type_fault(expecting);
        // The visitor takes an rvalue, so it gets a copy and the kept string stays whole.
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
        if (v_.kind != Content::Kind::number)
            return type_fault(expecting);
        return visit(v_.n);
    }

    Status read_option(bool& present) override {
        // Only null counts as absent. Nothing is consumed, so the caller reads a present value
        // from this same object.
        present = v_.kind != Content::Kind::null;
        return {};
    }

    // Defined further down, since they need KeptSeq and KeptMap, which in turn create Kept
    // objects.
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

    // A struct may be kept as a map or as a sequence of its fields. The sequence form is allowed
    // only when the caller passes visit_seq; a null pointer refuses it.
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
        // Copies the whole subtree, so the new Buffered does not depend on this one's content. It
        // still points to ctx_, which must outlive it.
        out.impl->value = v_;
        return {};
    }

    // The value is already in memory, so there is no input to move past.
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
    Status next_element(bool& got, ValueFn read) override {
        // Set before the end check, so both the end of the sequence and a failed read leave got
        // false.
        got = false;
        if (pos_ >= items_.size())
            return {};
        // The position moves before the read, so an element that fails still counts as consumed.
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

// next_key shows the current member without moving; next_value or skip_value moves on. Each key
// must be followed by one of these two, or next_key returns the same key again. next_value indexes
// without a bounds check and relies on next_key having given a key.
class KeptMap final : public MapAccess {
  public:
    KeptMap(Context& ctx, const std::vector<Content::Member>& members)
        : ctx_(ctx), members_(members) {}
    Status next_key(std::optional<std::string>& key) override {
        // An empty key is the sign that no members are left.
        key.reset();
        if (pos_ >= members_.size())
            return {};
        key = members_[pos_].first;
        return {};
    }
    Status next_value(ValueFn read) override {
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

// Reads the elements or members through `visit`; any left unread refuse the whole value.
template <class Access, class Visit>
Status read_all(Context& ctx, Access& access, Visit& visit, std::string_view what) {
    // The visitor's own fault comes first; the check for unread items runs only after success.
    if (Status st = visit(access); !st)
        return st;
    if (access.remaining() != 0) {
        // Five elements with three read give "invalid length 5, expected 3 elements in sequence".
        return ctx.data(errors::invalid_length(access.consumed() + access.remaining(),
                                               elements_in(access.consumed(), what)));
    }
    return {};
}

Status Kept::seq_in(FunctionRef<Status(SeqAccess&)> visit) {
    KeptSeq seq(ctx_, v_.seq);
    return read_all(ctx_, seq, visit, "sequence");
}

Status Kept::map_in(FunctionRef<Status(MapAccess&)> visit) {
    KeptMap map(ctx_, v_.map);
    return read_all(ctx_, map, visit, "map");
}

// The name is always a string Content. The payload is null for the bare form "a" and points to the
// member's value for the form {"a": ...}.
class KeptEnum final : public EnumAccess {
  public:
    KeptEnum(Context& ctx, const Content& name, const Content* payload)
        : ctx_(ctx), name_(name), payload_(payload) {}

    Status variant(FunctionRef<Status(std::string&&)> visit) override {
        Kept name(ctx_, name_);
        return name.read_str("variant identifier", visit);
    }
    // A unit variant may come without payload, with null or with an empty map, so "a", {"a":null}
    // and {"a":{}} all pass. An empty sequence is refused.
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
        // A bare string has no payload to read, so it cannot stand for a newtype variant.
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
        // Both {} and a map with two keys are refused, because the single key names the variant.
        if (v_.map.size() != 1) {
            return ctx_.data("invalid value: map, expected map with a single key");
        }
        // A map key is a plain string, while KeptEnum wants a Content. This local one lives until
        // the visit returns, as long as `access` does.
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
}  // namespace internal

// These members are defaulted here, where Buffered::Impl is a complete type, because deleting
// through its owning pointer needs that.
Buffered::Buffered() = default;
Buffered::~Buffered() = default;
Buffered::Buffered(Buffered&&) noexcept = default;
Buffered& Buffered::operator=(Buffered&&) noexcept = default;

Status Buffered::read(Source& origin, ValueFn read) {
    // A default-constructed or moved-from Buffered holds nothing and has no Context of its own, so
    // the fault is made by `origin`.
    if (!impl)
        return origin.data_error("no value kept");
    internal::Kept kept(*impl->ctx, impl->value);
    return read(kept);
}

}  // namespace shared_types::json
