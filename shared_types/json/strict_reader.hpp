#pragma once
// Strict, schema-driven JSON reader.
//
// Every record read from outside (HTTP bodies, configuration documents, protocol messages)
// declares its fields once through an ADL function `json_schema(json::tag<T>)`; this one reader
// then parses the bytes itself and refuses anything that does not fit, with the texts, value
// paths and "line L column C" positions that clients and logs rely on:
//
//   struct Dims { std::uint32_t width = 0; std::uint32_t height = 0; };
//   inline auto json_schema(json::tag<Dims>) {
//       return json::record<Dims>("ImageDimensions", json::field("width", &Dims::width),
//                                 json::field("height", &Dims::height));
//   }
//   json::ReadResult<Dims> r = json::read<Dims>(R"({"width": 1, "height": 2})");
//
// Rules (one set for all records): keys match exactly; unknown keys are skipped (unless the
// record denies them); a key given twice, a missing required key, a wrong JSON type, or an
// enumeration value outside its list refuses the whole document; null counts as absent only for
// std::optional fields; a default (the member's initial value in T{}) applies only when the key is
// missing; a record may also be given as an array of its values in declaration order; JSON objects
// read into maps keep the later of two equal keys. Nesting is limited to 127 levels of objects and
// arrays (skipped values are not counted).
//
// The header deliberately avoids std::expected so that the reader also builds under clang 14 with
// libstdc++ 12 (the fuzz build).
#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace shared_types::json {

// ---------------------------------------------------------------------------------------------
// Errors and results

enum class ErrorCategory {
    syntax,  // not well-formed JSON, trailing characters, nesting too deep
    eof,     // input ended inside a value
    data,    // well-formed JSON that does not fit the record
};

struct ReadError {
    ErrorCategory category = ErrorCategory::data;
    std::string message;     // e.g. "missing field `user_id`"
    std::size_t line = 0;    // 1-based; 0 until the position is known
    std::size_t column = 0;  // bytes since the last line feed
    std::string path;        // e.g. "attachments[2].content"; empty at the top level

    bool has_position() const noexcept { return line != 0; }
    // Syntax and EOF faults (HTTP 400) as opposed to data faults (HTTP 422).
    bool is_syntax() const noexcept { return category != ErrorCategory::data; }
    // "{path}: {message} at line {line} column {column}" (path part only when there is one).
    std::string display() const;

    friend bool operator==(const ReadError&, const ReadError&) = default;
};

class [[nodiscard]] Status {
  public:
    Status() = default;
    Status(ReadError error) : error_(std::make_unique<ReadError>(std::move(error))) {}

    bool ok() const noexcept { return !error_; }
    explicit operator bool() const noexcept { return ok(); }
    ReadError& error() { return *error_; }
    const ReadError& error() const { return *error_; }

  private:
    std::unique_ptr<ReadError> error_;
};

// A value or the refusal. Kept small and std::expected-free (see the header comment).
template <class T>
class [[nodiscard]] ReadResult {
  public:
    ReadResult(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    ReadResult(ReadError error) : v_(std::in_place_index<1>, std::move(error)) {}

    bool has_value() const noexcept { return v_.index() == 0; }
    explicit operator bool() const noexcept { return has_value(); }
    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    const ReadError& error() const { return std::get<1>(v_); }

  private:
    std::variant<T, ReadError> v_;
};

// ---------------------------------------------------------------------------------------------
// Reading interface (used by schema code and by hand-written readers of unusual types)

// Non-owning reference to a callable; callbacks never outlive the call that receives them. Never
// initialise a FunctionRef variable from a lambda temporary: name the lambda first.
template <class Sig>
class FunctionRef;
template <class R, class... A>
class FunctionRef<R(A...)> {
  public:
    template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, FunctionRef> &&
             std::is_invocable_r_v<R, F&, A...>) FunctionRef(F&& f)
    noexcept  // NOLINT(google-explicit-constructor)
        : obj_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
          call_([](void* o, A... a) -> R {
              return (*static_cast<std::remove_reference_t<F>*>(o))(std::forward<A>(a)...);
          }) {}
    R operator()(A... a) const { return call_(obj_, std::forward<A>(a)...); }

  private:
    void* obj_;
    R (*call_)(void*, A...);
};

// A JSON number as parsed: non-negative integers that fit 64 bits, negative ones that fit,
// everything else (fractions, exponents, overflow, "-0") as a double.
struct Number {
    enum class Kind { unsigned_integer, signed_integer, floating };
    Kind kind = Kind::unsigned_integer;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0;
};

class Source;
using ValueFn = FunctionRef<Status(Source&)>;

class SeqAccess {
  public:
    // Reads the next element with `read`; `got` is false at the end of the array.
    virtual Status next_element(bool& got, ValueFn read) = 0;

  protected:
    ~SeqAccess() = default;
};

class MapAccess {
  public:
    // The next key, or nullopt at the end of the object. Every key must be followed by exactly
    // one next_value or skip_value.
    virtual Status next_key(std::optional<std::string>& key) = 0;
    virtual Status next_value(ValueFn read) = 0;
    virtual Status skip_value() = 0;

  protected:
    ~MapAccess() = default;
};

class EnumAccess {
  public:
    // Reads the variant name ("Text" or {"Text": ...}) and hands it to `visit`.
    virtual Status variant(FunctionRef<Status(std::string&&)> visit) = 0;
    // Then exactly one of these, for the variant's payload.
    virtual Status unit_variant() = 0;
    virtual Status newtype_variant(ValueFn read) = 0;

  protected:
    ~EnumAccess() = default;
};

class Buffered;

// One value of the input. The text of `expecting` ends up in "invalid type: {}, expected {}".
class Source {
  public:
    virtual ~Source() = default;
    virtual Status read_str(std::string_view expecting,
                            FunctionRef<Status(std::string&&)> visit) = 0;
    virtual Status read_bool(std::string_view expecting, bool& out) = 0;
    virtual Status read_number(std::string_view expecting,
                               FunctionRef<Status(const Number&)> visit) = 0;
    // Consumes a null (present = false); anything else is left for the caller to read.
    virtual Status read_option(bool& present) = 0;
    virtual Status read_seq(std::string_view expecting, FunctionRef<Status(SeqAccess&)> visit) = 0;
    virtual Status read_map(std::string_view expecting, FunctionRef<Status(MapAccess&)> visit) = 0;
    // Object → visit_map; array → *visit_seq, or refused as "invalid type: sequence" when null.
    virtual Status read_struct(std::string_view expecting,
                               FunctionRef<Status(MapAccess&)> visit_map,
                               const FunctionRef<Status(SeqAccess&)>* visit_seq) = 0;
    virtual Status read_enum(FunctionRef<Status(EnumAccess&)> visit) = 0;
    virtual Status read_json(nlohmann::json& out) = 0;
    // Keeps the value (any JSON) for reading later, once its type is known.
    virtual Status read_buffered(Buffered& out) = 0;
    virtual Status skip() = 0;
    // A data fault of the value being read: carries the current path; the reader adds the
    // position where reading stopped.
    virtual ReadError data_error(std::string message) const = 0;
};

// A value kept by Source::read_buffered (content met before its tag).
class Buffered {
  public:
    Buffered();
    ~Buffered();
    Buffered(Buffered&&) noexcept;
    Buffered& operator=(Buffered&&) noexcept;
    // Reads the kept value through `read`. `origin` is the source the value came from.
    Status read(Source& origin, ValueFn read);

    struct Impl;
    std::unique_ptr<Impl> impl;
};

// Standard refusal texts.
namespace errors {
std::string missing_field(std::string_view field);
std::string duplicate_field(std::string_view field);
std::string unknown_field(std::string_view field, const std::vector<std::string_view>& expected);
std::string unknown_variant(std::string_view variant,
                            const std::vector<std::string_view>& expected);
std::string invalid_length(std::size_t length, std::string_view expecting);
// "integer `5`", "floating point `1.5`", "boolean `true`", "string \"x\"", "null", ...
std::string describe(const Number& n);
std::string invalid_type_number(const Number& n, std::string_view expecting);
std::string invalid_value_number(const Number& n, std::string_view expecting);
}  // namespace errors

// ---------------------------------------------------------------------------------------------
// Schemas

template <class T>
struct tag {};

enum class Presence {
    automatic,  // std::optional members: optional; everything else: required
    required,   // missing key refuses
    optional,  // std::optional member: missing key or null → absent; left out of an array refuses
    defaulted,  // missing key, or left out at the end of an array → the member's value in T{}
};

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class C, class M>
struct FieldSpec {
    using record_type = C;
    using member_type = M;
    std::string_view name;
    M C::*member;
    Presence presence;
};

template <class C, class M>
constexpr FieldSpec<C, M> field(std::string_view name, M C::*member,
                                Presence presence = Presence::automatic) {
    if (presence == Presence::automatic) {
        presence = is_optional<M>::value ? Presence::optional : Presence::required;
    }
    return {name, member, presence};
}

template <class C, class... F>
struct RecordSchema {
    std::string_view name;  // "ModelProviderConfig" → "struct ModelProviderConfig"
    std::tuple<F...> fields;
    bool deny_unknown = false;
    std::string_view object_only_expecting{};  // set: arrays refused, this phrase expected

    // Unknown keys refuse with "unknown field `x`, expected one of ...".
    constexpr RecordSchema deny_unknown_fields() const {
        auto copy = *this;
        copy.deny_unknown = true;
        return copy;
    }
    // Object form only, e.g. "struct variant AttachmentSource::Url".
    constexpr RecordSchema object_only(std::string_view expecting) const {
        auto copy = *this;
        copy.object_only_expecting = expecting;
        return copy;
    }
};

template <class C, class... F>
constexpr RecordSchema<C, F...> record(std::string_view name, F... fields) {
    return {name, std::tuple<F...>{fields...}};
}

// Adjacently tagged union: {"type": "Image", "content": {...}} (either order) or
// ["Image", {...}]. U must be constructible from each alternative, U{A{...}}.
template <class A>
struct Alternative {
    using type = A;
    std::string_view name;
};
template <class A>
constexpr Alternative<A> alternative(std::string_view name) {
    return {name};
}

template <class U, class... A>
struct AdjacentSchema {
    std::string_view name;  // "Attachment" → "adjacently tagged enum Attachment"
    std::string_view tag;
    std::string_view content;
    std::tuple<Alternative<A>...> alternatives;
};
template <class U, class... A>
constexpr AdjacentSchema<U, A...> adjacently_tagged(std::string_view name, std::string_view tag,
                                                    std::string_view content,
                                                    Alternative<A>... alternatives) {
    return {name, tag, content, std::tuple<Alternative<A>...>{alternatives...}};
}

// Externally tagged enumeration: unit variants as "npm" or {"npm": null}, newtype variants as
// {"custom": payload}.
template <class E>
struct UnitVariant {
    std::string_view name;
    E value;
};
template <class E, class P>
struct NewtypeVariant {
    std::string_view name;
    E (*make)(P&&);
};
template <class E>
constexpr UnitVariant<E> unit(std::string_view name, E value) {
    return {name, value};
}
template <class P, class E>
constexpr NewtypeVariant<E, P> newtype(std::string_view name, E (*make)(P&&)) {
    return {name, make};
}
template <class E, class... V>
struct EnumSchema {
    std::string_view name;
    std::tuple<V...> variants;
};
template <class E, class... V>
constexpr EnumSchema<E, V...> external_enum(std::string_view name, V... variants) {
    return {name, std::tuple<V...>{variants...}};
}

// ---------------------------------------------------------------------------------------------
// Readers by type. Specialise Reader<T>, or give T an ADL `json_schema(tag<T>)`, or an ADL
// `Status json_read(tag<T>, Source&, T&)` for a hand-written reader.

template <class T, class = void>
struct Reader;

template <class T>
concept Readable = requires(Source& s, T& v) {
    { Reader<T>::read(s, v) } -> std::same_as<Status>;
};

template <class T>
Status read_value(Source& src, T& out) {
    return Reader<T>::read(src, out);
}

namespace detail {
Status read_string_value(Source& src, std::string& out);
template <class I>
std::string_view int_name() {
    if constexpr (std::is_same_v<I, std::uint8_t>)
        return "u8";
    if constexpr (std::is_same_v<I, std::uint16_t>)
        return "u16";
    if constexpr (std::is_same_v<I, std::uint32_t>)
        return "u32";
    if constexpr (std::is_same_v<I, std::uint64_t>)
        return "u64";
    if constexpr (std::is_same_v<I, std::int8_t>)
        return "i8";
    if constexpr (std::is_same_v<I, std::int16_t>)
        return "i16";
    if constexpr (std::is_same_v<I, std::int32_t>)
        return "i32";
    if constexpr (std::is_same_v<I, std::int64_t>)
        return "i64";
}
}  // namespace detail

template <>
struct Reader<std::string> {
    static Status read(Source& src, std::string& out) {
        return detail::read_string_value(src, out);
    }
};

template <>
struct Reader<bool> {
    static Status read(Source& src, bool& out) { return src.read_bool("a boolean", out); }
};

template <class I>
struct Reader<I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool> &&
                                  !std::is_same_v<I, char>>> {
    static Status read(Source& src, I& out) {
        const std::string_view name = detail::int_name<I>();
        return src.read_number(name, [&](const Number& n) -> Status {
            using L = std::numeric_limits<I>;
            switch (n.kind) {
                case Number::Kind::unsigned_integer:
                    if (n.u <= static_cast<std::uint64_t>(L::max())) {
                        out = static_cast<I>(n.u);
                        return {};
                    }
                    break;
                case Number::Kind::signed_integer:
                    if (n.i >= static_cast<std::int64_t>(L::min()) &&
                        (n.i < 0 ||
                         static_cast<std::uint64_t>(n.i) <= static_cast<std::uint64_t>(L::max()))) {
                        out = static_cast<I>(n.i);
                        return {};
                    }
                    break;
                case Number::Kind::floating:
                    return src.data_error(errors::invalid_type_number(n, name));
            }
            return src.data_error(errors::invalid_value_number(n, name));
        });
    }
};

template <class F>
struct Reader<F, std::enable_if_t<std::is_floating_point_v<F>>> {
    static Status read(Source& src, F& out) {
        return src.read_number(std::is_same_v<F, float> ? "f32" : "f64",
                               [&](const Number& n) -> Status {
                                   switch (n.kind) {
                                       case Number::Kind::unsigned_integer:
                                           out = static_cast<F>(n.u);
                                           break;
                                       case Number::Kind::signed_integer:
                                           out = static_cast<F>(n.i);
                                           break;
                                       case Number::Kind::floating:
                                           out = static_cast<F>(n.f);
                                           break;
                                   }
                                   return {};
                               });
    }
};

template <>
struct Reader<nlohmann::json> {
    static Status read(Source& src, nlohmann::json& out) { return src.read_json(out); }
};

template <class T>
struct Reader<std::optional<T>> {
    static Status read(Source& src, std::optional<T>& out) {
        bool present = false;
        if (Status st = src.read_option(present); !st)
            return st;
        if (!present) {
            out.reset();
            return {};
        }
        T value{};
        if (Status st = read_value(src, value); !st)
            return st;
        out = std::move(value);
        return {};
    }
};

template <class T>
struct Reader<std::vector<T>> {
    static Status read(Source& src, std::vector<T>& out) {
        out.clear();
        return src.read_seq("a sequence", [&](SeqAccess& seq) -> Status {
            for (;;) {
                bool got = false;
                T value{};
                Status st = seq.next_element(got, [&](Source& s) { return read_value(s, value); });
                if (!st)
                    return st;
                if (!got)
                    return {};
                out.push_back(std::move(value));
            }
        });
    }
};

namespace detail {
template <class Map>
Status read_map_into(Source& src, Map& out) {
    out.clear();
    return src.read_map("a map", [&](MapAccess& map) -> Status {
        for (;;) {
            std::optional<std::string> key;
            if (Status st = map.next_key(key); !st)
                return st;
            if (!key)
                return {};
            typename Map::mapped_type value{};
            Status st = map.next_value([&](Source& s) { return read_value(s, value); });
            if (!st)
                return st;
            out.insert_or_assign(std::move(*key), std::move(value));
        }
    });
}
}  // namespace detail

template <class V, class Cmp, class Alloc>
struct Reader<std::map<std::string, V, Cmp, Alloc>> {
    static Status read(Source& src, std::map<std::string, V, Cmp, Alloc>& out) {
        return detail::read_map_into(src, out);
    }
};
template <class V, class H, class Eq, class Alloc>
struct Reader<std::unordered_map<std::string, V, H, Eq, Alloc>> {
    static Status read(Source& src, std::unordered_map<std::string, V, H, Eq, Alloc>& out) {
        return detail::read_map_into(src, out);
    }
};

// Hand-written readers found by ADL.
template <class T>
    struct Reader < T,
    std::enable_if_t < requires(Source& s, T& v) {
    { json_read(tag<T>{}, s, v) } -> std::same_as<Status>;
} >> {static Status read(Source & src, T& out){return json_read(tag<T>{}, src, out);
}  // namespace shared_types::json
}
;

namespace detail {

template <class T>
concept HasSchema = requires {
    json_schema(tag<T>{});
};

template <class Schema>
struct SchemaKind;
template <class C, class... F>
struct SchemaKind<RecordSchema<C, F...>> {
    static constexpr int value = 1;
};
template <class U, class... A>
struct SchemaKind<AdjacentSchema<U, A...>> {
    static constexpr int value = 2;
};
template <class E, class... V>
struct SchemaKind<EnumSchema<E, V...>> {
    static constexpr int value = 3;
};

std::string struct_phrase(std::string_view name);                     // "struct X"
std::string struct_len_phrase(std::string_view name, std::size_t n);  // "struct X with N elements"
std::string adjacent_phrase(std::string_view name);                   // "adjacently tagged enum X"
// Reads an enumeration name ("Text" or {"Text": null}) into its index in `names`.
Status read_unit_enum(Source& src, const std::vector<std::string_view>& names, std::size_t& index);
// Reads a variant's name and sets `index` to its place in `names`; unknown names are refused.
Status read_variant_name(Source& src, EnumAccess& access,
                         const std::vector<std::string_view>& names, std::size_t& index);

template <class C, class... F>
Status read_record(Source& src, const RecordSchema<C, F...>& schema, C& out) {
    constexpr std::size_t n = sizeof...(F);
    const std::string expecting = schema.object_only_expecting.empty()
                                      ? struct_phrase(schema.name)
                                      : std::string(schema.object_only_expecting);

    auto visit_map = [&](MapAccess& map) -> Status {
        std::array<bool, n> seen{};
        for (;;) {
            std::optional<std::string> key;
            if (Status st = map.next_key(key); !st)
                return st;
            if (!key)
                break;
            std::size_t index = n;
            std::size_t i = 0;
            std::apply([&](const auto&... f) { ((f.name == *key ? (index = i, ++i) : ++i), ...); },
                       schema.fields);
            if (index == n) {
                if (schema.deny_unknown) {
                    std::vector<std::string_view> names;
                    std::apply([&](const auto&... f) { (names.push_back(f.name), ...); },
                               schema.fields);
                    return src.data_error(errors::unknown_field(*key, names));
                }
                if (Status st = map.skip_value(); !st)
                    return st;
                continue;
            }
            if (seen[index])
                return src.data_error(errors::duplicate_field(*key));
            seen[index] = true;
            Status st;
            std::size_t j = 0;
            std::apply(
                [&](const auto&... f) {
                    ((j++ == index ? (void)(st = map.next_value([&](Source& s) {
                         return read_value(s, out.*(f.member));
                     }))
                                   : (void)0),
                     ...);
                },
                schema.fields);
            if (!st)
                return st;
        }
        Status missing;
        std::size_t k = 0;
        std::apply(
            [&](const auto&... f) {
                (((!seen[k] && missing.ok() && f.presence == Presence::required)
                      ? (void)(missing = src.data_error(errors::missing_field(f.name)))
                      : (void)0,
                  ++k),
                 ...);
            },
            schema.fields);
        return missing;
    };

    auto visit_seq = [&](SeqAccess& seq) -> Status {
        Status st;
        std::size_t k = 0;
        auto one = [&](const auto& f) {
            const std::size_t position = k++;
            if (!st.ok())
                return;
            bool got = false;
            st = seq.next_element(got, [&](Source& s) { return read_value(s, out.*(f.member)); });
            if (st.ok() && !got && f.presence != Presence::defaulted) {
                st = src.data_error(
                    errors::invalid_length(position, struct_len_phrase(schema.name, n)));
            }
        };
        std::apply([&](const auto&... f) { (one(f), ...); }, schema.fields);
        return st;
    };

    // Named so that the references handed on outlive the call (FunctionRef does not own).
    const FunctionRef<Status(SeqAccess&)> seq_ref = visit_seq;
    return src.read_struct(expecting, visit_map,
                           schema.object_only_expecting.empty() ? &seq_ref : nullptr);
}

template <class U, class... A>
Status read_adjacent(Source& src, const AdjacentSchema<U, A...>& schema, U& out) {
    std::vector<std::string_view> names;
    std::apply([&](const auto&... a) { (names.push_back(a.name), ...); }, schema.alternatives);
    const std::string expecting = adjacent_phrase(schema.name);

    auto read_content = [&](Source& s, std::size_t index) -> Status {
        Status st;
        std::size_t i = 0;
        auto one = [&](const auto& alt) {
            if (i++ != index)
                return;
            typename std::remove_cvref_t<decltype(alt)>::type value{};
            st = read_value(s, value);
            if (st.ok())
                out = U{std::move(value)};
        };
        std::apply([&](const auto&... a) { (one(a), ...); }, schema.alternatives);
        return st;
    };
    auto read_tag = [&](Source& s, std::size_t& index) { return read_unit_enum(s, names, index); };

    enum class Key { none, tag, content };
    auto visit_map = [&](MapAccess& map) -> Status {
        auto next_relevant = [&](Key& k) -> Status {
            for (;;) {
                std::optional<std::string> key;
                if (Status st = map.next_key(key); !st)
                    return st;
                if (!key) {
                    k = Key::none;
                    return {};
                }
                if (*key == schema.tag) {
                    k = Key::tag;
                    return {};
                }
                if (*key == schema.content) {
                    k = Key::content;
                    return {};
                }
                if (Status st = map.skip_value(); !st)
                    return st;
            }
        };
        auto rest = [&]() -> Status {
            Key k = Key::none;
            if (Status st = next_relevant(k); !st)
                return st;
            if (k == Key::tag)
                return src.data_error(errors::duplicate_field(schema.tag));
            if (k == Key::content)
                return src.data_error(errors::duplicate_field(schema.content));
            return {};
        };
        Key first = Key::none;
        if (Status st = next_relevant(first); !st)
            return st;
        if (first == Key::none)
            return src.data_error(errors::missing_field(schema.tag));
        std::size_t index = 0;
        if (first == Key::tag) {
            if (Status st = map.next_value([&](Source& s) { return read_tag(s, index); }); !st) {
                return st;
            }
            Key second = Key::none;
            if (Status st = next_relevant(second); !st)
                return st;
            if (second == Key::tag)
                return src.data_error(errors::duplicate_field(schema.tag));
            if (second == Key::none)
                return src.data_error(errors::missing_field(schema.content));
            if (Status st = map.next_value([&](Source& s) { return read_content(s, index); });
                !st) {
                return st;
            }
            return rest();
        }
        Buffered kept;
        if (Status st = map.next_value([&](Source& s) { return s.read_buffered(kept); }); !st) {
            return st;
        }
        Key second = Key::none;
        if (Status st = next_relevant(second); !st)
            return st;
        if (second == Key::content)
            return src.data_error(errors::duplicate_field(schema.content));
        if (second == Key::none)
            return src.data_error(errors::missing_field(schema.tag));
        if (Status st = map.next_value([&](Source& s) { return read_tag(s, index); }); !st) {
            return st;
        }
        if (Status st = kept.read(src, [&](Source& s) { return read_content(s, index); }); !st) {
            return st;
        }
        return rest();
    };
    auto visit_seq = [&](SeqAccess& seq) -> Status {
        std::size_t index = 0;
        bool got = false;
        if (Status st = seq.next_element(got, [&](Source& s) { return read_tag(s, index); }); !st) {
            return st;
        }
        if (!got)
            return src.data_error(errors::invalid_length(0, expecting));
        if (Status st = seq.next_element(got, [&](Source& s) { return read_content(s, index); });
            !st) {
            return st;
        }
        if (!got)
            return src.data_error(errors::invalid_length(1, expecting));
        return {};
    };
    const FunctionRef<Status(SeqAccess&)> seq_ref = visit_seq;
    return src.read_struct(expecting, visit_map, &seq_ref);
}

template <class E, class P>
Status newtype_payload(EnumAccess& access, const NewtypeVariant<E, P>& v, E& out) {
    return access.newtype_variant([&](Source& s) -> Status {
        P payload{};
        if (Status st = read_value(s, payload); !st)
            return st;
        out = v.make(std::move(payload));
        return {};
    });
}

template <class E, class... V>
Status read_external_enum(Source& src, const EnumSchema<E, V...>& schema, E& out) {
    std::vector<std::string_view> names;
    std::apply([&](const auto&... v) { (names.push_back(v.name), ...); }, schema.variants);
    return src.read_enum([&](EnumAccess& access) -> Status {
        std::size_t index = names.size();
        Status st = read_variant_name(src, access, names, index);
        if (!st)
            return st;
        std::size_t j = 0;
        auto read_one = [&]<class Var>(const Var& v) {
            if (j++ != index || !st.ok())
                return;
            if constexpr (requires { v.value; }) {
                st = access.unit_variant();
                if (st.ok())
                    out = v.value;
            } else {
                st = newtype_payload(access, v, out);
            }
        };
        std::apply([&](const auto&... v) { (read_one(v), ...); }, schema.variants);
        return st;
    });
}

}  // namespace detail

template <class T>
struct Reader<T, std::enable_if_t<detail::HasSchema<T>>> {
    static Status read(Source& src, T& out) {
        // Built once per type; schemas may hold non-literal values (unit variants).
        static const auto schema = json_schema(tag<T>{});
        constexpr int kind = detail::SchemaKind<std::remove_cvref_t<decltype(schema)>>::value;
        if constexpr (kind == 1) {
            return detail::read_record(src, schema, out);
        } else if constexpr (kind == 2) {
            return detail::read_adjacent(src, schema, out);
        } else {
            return detail::read_external_enum(src, schema, out);
        }
    }
};

// ---------------------------------------------------------------------------------------------
// Entry points

namespace detail {
// Parses `bytes` as one value read by `read`, then requires only blanks after it.
Status read_document(std::string_view bytes, ValueFn read);
}  // namespace detail

// Reads one whole JSON document into a T.
template <class T>
ReadResult<T> read(std::string_view bytes) {
    T value{};
    Status st = detail::read_document(bytes, [&](Source& s) { return read_value(s, value); });
    if (!st)
        return std::move(st.error());
    return value;
}

// Reads an already parsed value (for example a JSON-RPC message's params) into a T. Positions
// then refer to the value's compact text.
template <class T>
ReadResult<T> read_from_json(const nlohmann::json& value) {
    return read<T>(std::string_view(value.dump()));
}

}  // namespace shared_types::json
