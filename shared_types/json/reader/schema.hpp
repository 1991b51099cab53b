/*
 * Turns a declarative description of a type into a reader for it. The builder functions pack
 * names, member pointers and variant makers into tuples. Reader<T>::read, at the end, obtains the
 * schema of T and picks a reader by its kind; that reader folds over the tuple to find the entry
 * whose position matches a key or variant name. Nested values go back through read_value, so
 * records, unions and enumerations can contain one another. The first refusal stops the work and
 * is returned as it is, by which time a record may be partly filled.
 */
#pragma once
// The schema DSL: a type declares its fields once through an ADL `json_schema(tag<T>)` (a record,
// an adjacently tagged union or an externally tagged enumeration), and the generic readers below
// read it from any Source.
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "shared_types/json/reader/readers.hpp"

namespace shared_types::json {

// field() resolves automatic on the spot, so the readers test only for required (key missing from
// an object) and defaulted (element left out of an array).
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

// Ties a key to a pointer to member, which lets the readers reach the member as out.*(f.member).
// The name is a view and owns nothing: its text must outlive the schema, as a string literal does.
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
    // A std::optional<int> member becomes optional and an int member required; any other presence
    // passed in is kept.
    if (presence == Presence::automatic) {
        presence = is_optional<M>::value ? Presence::optional : Presence::required;
    }
    return {name, member, presence};
}

template <class C, class... F>
struct RecordSchema {
    std::string_view name;  // "ModelProviderConfig" → "struct ModelProviderConfig"
    // The order matters for the array form, where element 0 goes to the first field and element 1
    // to the second. In the object form it only decides which missing field is reported first.
    std::tuple<F...> fields;
    bool deny_unknown = false;
    std::string_view object_only_expecting{};  // set: arrays refused, this phrase expected

    // Unknown keys refuse with "unknown field `x`, expected one of ...".
    constexpr RecordSchema deny_unknown_fields() const {
        // The setting exists only in the returned copy, so the result must be used; this also lets
        // calls be chained after record().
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

// C must be named by the caller, because no parameter lets it be deduced; F follows from the
// fields.
template <class C, class... F>
constexpr RecordSchema<C, F...> record(std::string_view name, F... fields) {
    return {name, std::tuple<F...>{fields...}};
}

// Adjacently tagged union: {"type": "Image", "content": {...}} (either order) or
// ["Image", {...}]. U must be constructible from each alternative, U{A{...}}.
template <class A>
struct Alternative {
    using type = A;
    // Only the name is stored. The type travels as the template argument, and read_adjacent gets
    // it back through Alternative::type.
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
    // An alternative is identified by its place here: read_adjacent lists the names in the same
    // order and uses the index found there to choose the type to read.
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
    // A plain function pointer, so it carries no captured state. It receives the payload as an
    // rvalue and may move from it.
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
// Reading by schema

namespace detail {

// Holds when json_schema can be called with tag<T>. Argument-dependent lookup also searches the
// namespace of T, so the function can sit beside the type it describes.
template <class T>
concept HasSchema = requires {
    json_schema(tag<T>{});
};

// Left undefined for other types, so a json_schema that returns anything but the three schemas
// fails to compile.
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

// Fills out from the object or the array form. Members without a key in the input are not
// assigned, so out must arrive value-initialised if they are to end up with their value in T{}.
template <class C, class... F>
Status read_record(Source& src, const RecordSchema<C, F...>& schema, C& out) {
    constexpr std::size_t n = sizeof...(F);
    const std::string expecting = schema.object_only_expecting.empty()
                                      ? struct_phrase(schema.name)
                                      : std::string(schema.object_only_expecting);

    auto visit_map = [&](MapAccess& map) -> Status {
        // One flag per field, set when its key is met: it catches repeats during the loop and gaps
        // after it.
        std::array<bool, n> seen{};
        for (;;) {
            std::optional<std::string> key;
            if (Status st = map.next_key(key); !st)
                return st;
            if (!key)
                break;
            // n means no match, since valid indexes run from 0 to n - 1.
            std::size_t index = n;
            std::size_t i = 0;
            // With fields a, b, c and the key b, index becomes 1 while i runs on to 3.
            std::apply([&](const auto&... f) { ((f.name == *key ? (index = i, ++i) : ++i), ...); },
                       schema.fields);
            if (index == n) {
                if (schema.deny_unknown) {
                    std::vector<std::string_view> names;
                    std::apply([&](const auto&... f) { (names.push_back(f.name), ...); },
                               schema.fields);
                    return src.data_error(errors::unknown_field(*key, names));
                }
                // An ignored key still has a value to consume, because MapAccess expects one
                // next_value or skip_value after every key.
                if (Status st = map.skip_value(); !st)
                    return st;
                continue;
            }
            // Tested before the value is read, so a repeated key cannot overwrite the member
            // already filled.
            if (seen[index])
                return src.data_error(errors::duplicate_field(*key));
            seen[index] = true;
            Status st;
            std::size_t j = 0;
            // Members differ in type, so a run-time index cannot select one directly. The fold
            // compares every position and calls read_value only for the matching field, with that
            // member's own type.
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
        // Fields are checked in declaration order and only the first gap is reported: if a and c
        // are missing from required a, b, c, the message names a.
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
            // Counts the fields, so on a short array it equals the number of elements that were
            // present.
            const std::size_t position = k++;
            if (!st.ok())
                return;
            bool got = false;
            st = seq.next_element(got, [&](Source& s) { return read_value(s, out.*(f.member)); });
            // With three required fields and a two-element array, the third call leaves got false
            // and the refusal gives length 2 against "struct X with 3 elements". A defaulted field
            // is passed over instead, and the next field asks again, so next_element must keep
            // answering false past the end.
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
    // A null pointer here is what makes the source refuse arrays for object-only records.
    return src.read_struct(expecting, visit_map,
                           schema.object_only_expecting.empty() ? &seq_ref : nullptr);
}

// The tag decides the type of the content, so it is always interpreted first, whichever order the
// object has them in.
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
            // The value starts from its default state, so each alternative must be
            // default-constructible. out is assigned only after the whole content was read; a
            // refusal leaves it as it was.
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
        // Skips keys that are neither tag nor content and stops at one that is, with its value
        // still unread. The caller must then read that value or end with a refusal.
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
        // Runs once both parts are read. It goes through the object to its end, ignoring other
        // keys and refusing a second tag or content.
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
        // Tag first: index is known when the content arrives, so the content is read straight from
        // the input without being kept.
        if (first == Key::tag) {
            if (Status st = map.next_value([&](Source& s) { return read_tag(s, index); }); !st) {
                return st;
            }
            Key second = Key::none;
            if (Status st = next_relevant(second); !st)
                return st;
            if (second == Key::tag)
                return src.data_error(errors::duplicate_field(schema.tag));
            // A tag alone is not enough: the content key is required for every alternative.
            if (second == Key::none)
                return src.data_error(errors::missing_field(schema.content));
            if (Status st = map.next_value([&](Source& s) { return read_content(s, index); });
                !st) {
                return st;
            }
            return rest();
        }
        // Content first: its type is still unknown, so the value is kept until the tag has been
        // read.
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
        // index now holds the tag's place. The content is read from s, the source handed to the
        // lambda, not from src, which has already moved past it.
        if (Status st = kept.read(src, [&](Source& s) { return read_content(s, index); }); !st) {
            return st;
        }
        return rest();
    };
    // The array form has a fixed order and needs no buffering. An empty array is refused with
    // length 0, and ["Image"] with length 1.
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

// A function template of its own so that P can be deduced from the variant. P must be
// default-constructible, and out changes only after the payload was read in full.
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
    // Built in tuple order, so the index found by name also selects the variant in the fold below.
    std::vector<std::string_view> names;
    std::apply([&](const auto&... v) { (names.push_back(v.name), ...); }, schema.variants);
    return src.read_enum([&](EnumAccess& access) -> Status {
        std::size_t index = names.size();
        Status st = read_variant_name(src, access, names, index);
        if (!st)
            return st;
        std::size_t j = 0;
        // Runs for every variant but acts only on the one at index, so the single payload call
        // that EnumAccess expects after the name is made once.
        auto read_one = [&]<class Var>(const Var& v) {
            if (j++ != index || !st.ok())
                return;
            // UnitVariant has a member called value and NewtypeVariant does not, which tells them
            // apart at compile time; the other branch is not instantiated.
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
        // schema is const, while SchemaKind is specialised for unqualified types, so the
        // qualifiers are removed first.
        constexpr int kind = detail::SchemaKind<std::remove_cvref_t<decltype(schema)>>::value;
        // The branches must be if constexpr: each reader accepts only its own schema type, so the
        // other calls would not compile.
        if constexpr (kind == 1) {
            return detail::read_record(src, schema, out);
        } else if constexpr (kind == 2) {
            return detail::read_adjacent(src, schema, out);
        } else {
            return detail::read_external_enum(src, schema, out);
        }
    }
};

}  // namespace shared_types::json
