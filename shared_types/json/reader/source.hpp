#pragma once
// The reading interface: one value of the input (Source) and its arrays, objects and enumeration
// variants. Schema code and hand-written readers of unusual types read through it; the reader
// has two sources, the bytes themselves (stream.cpp) and a value kept for later (kept.cpp).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "shared_types/json/reader/result.hpp"

namespace shared_types::json {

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

}  // namespace shared_types::json
