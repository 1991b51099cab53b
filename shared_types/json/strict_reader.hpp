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
//
// The parts (shared_types/json/reader/): result.hpp (ReadError, Status, ReadResult), source.hpp
// (the reading interface and the refusal texts), readers.hpp (readers of standard types),
// schema.hpp (the schema DSL); this header adds the entry points.
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "shared_types/json/reader/readers.hpp"
#include "shared_types/json/reader/result.hpp"
#include "shared_types/json/reader/schema.hpp"
#include "shared_types/json/reader/source.hpp"

namespace shared_types::json {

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
