/*
 * Turns the next value of a Source into a C++ object, with the reading code chosen at compile time
 * from the type of the destination. Containers and optionals go back through read_value for what
 * they hold, so nested types such as an optional vector of maps need no code of their own. The
 * Source walks the input and calls back into the reader with a number, a sequence or a map to take
 * from. A failed Status is returned at once through every level, and the destination may then be
 * partly filled.
 */
#pragma once
// Readers by type: strings, booleans, numbers, JSON values, optionals, vectors and string-keyed
// maps, plus the hook for hand-written readers.
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "shared_types/json/reader/source.hpp"

namespace shared_types::json {

// Readers by type. Specialise Reader<T>, or give T an ADL `json_schema(tag<T>)` (schema.hpp), or
// an ADL `Status json_read(tag<T>, Source&, T&)` for a hand-written reader.

template <class T>
struct tag {};

// Declared but not defined, so reading a type without a specialisation does not compile. The
// second parameter gives the enable_if specialisations below a place for their condition.
template <class T, class = void>
struct Reader;

template <class T>
concept Readable = requires(Source& s, T& v) {
    { Reader<T>::read(s, v) } -> std::same_as<Status>;
};

// T is deduced from the destination, so container readers can recurse without naming the element
// type.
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

// char has no reader here, while std::int8_t, being signed char, is a distinct type and stays
// readable.
template <class I>
struct Reader<I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool> &&
                                  !std::is_same_v<I, char>>> {
    static Status read(Source& src, I& out) {
        const std::string_view name = detail::int_name<I>();
        return src.read_number(name, [&](const Number& n) -> Status {
            using L = std::numeric_limits<I>;
            switch (n.kind) {
                case Number::Kind::unsigned_integer:
                    // Compared as 64-bit before narrowing: 300 read into a std::uint8_t exceeds
                    // 255 and goes to the value error below instead of wrapping to 44.
                    if (n.u <= static_cast<std::uint64_t>(L::max())) {
                        out = static_cast<I>(n.u);
                        return {};
                    }
                    break;
                case Number::Kind::signed_integer:
                    // The n.i < 0 test must come before the unsigned comparison: -5 cast to
                    // std::uint64_t would be huge and wrongly fail the upper bound. For unsigned
                    // targets the minimum is 0, so negative numbers already stop at the first
                    // test.
                    if (n.i >= static_cast<std::int64_t>(L::min()) &&
                        (n.i < 0 ||
                         static_cast<std::uint64_t>(n.i) <= static_cast<std::uint64_t>(L::max()))) {
                        out = static_cast<I>(n.i);
                        return {};
                    }
                    break;
                case Number::Kind::floating:
                    // A floating number is a type error even when its value is whole; it is never
                    // rounded into an integer.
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
                                   // Integers are accepted too, without a range or precision
                                   // check: 9007199254740993 (2^53 + 1) has no exact double and is
                                   // rounded.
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
            // Clears whatever the caller had there, so an absent value also replaces a preset one.
            out.reset();
            return {};
        }
        // Read into a local first, so a failure inside the value leaves the destination as it was.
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
                // Fresh for each element, so nothing from the one before carries over.
                T value{};
                Status st = seq.next_element(got, [&](Source& s) { return read_value(s, value); });
                // Status is checked before got: a failure can leave got false, which would
                // otherwise pass for the end of the sequence.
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
// Shared by the ordered and unordered maps. Entries read before a failure stay in the destination.
template <class Map>
Status read_map_into(Source& src, Map& out) {
    out.clear();
    return src.read_map("a map", [&](MapAccess& map) -> Status {
        for (;;) {
            std::optional<std::string> key;
            if (Status st = map.next_key(key); !st)
                return st;
            // No key with a good status means the map has ended; otherwise the key's value must be
            // read before asking for the next key.
            if (!key)
                return {};
            typename Map::mapped_type value{};
            Status st = map.next_value([&](Source& s) { return read_value(s, value); });
            if (!st)
                return st;
            // A repeated key keeps its last value: {"a":1,"a":2} gives a = 2.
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

namespace detail {
// The tag<T> argument brings the namespace of T into the lookup, so an overload declared beside T
// is found; one returning anything but Status does not count.
template <class T>
concept HasJsonRead = requires(Source& s, T& v) {
    { json_read(tag<T>{}, s, v) } -> std::same_as<Status>;
};
}  // namespace detail

// Hand-written readers found by ADL.
template <class T>
struct Reader<T, std::enable_if_t<detail::HasJsonRead<T>>> {
    static Status read(Source& src, T& out) { return json_read(tag<T>{}, src, out); }
};

}  // namespace shared_types::json
