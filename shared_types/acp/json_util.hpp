#pragma once
// Small helpers for writing the protocol's optional keys.
#include <algorithm>
#include <array>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "shared_types/acp/content.hpp"

namespace shared_types::acp {

template <class T>
void put_opt(nlohmann::json& j, std::string_view key, const std::optional<T>& v) {
    if (v)
        j[std::string(key)] = *v;
}

// Enum value whose wire name sits at the same index of `names`.
template <class E, std::size_t N>
std::optional<E> lookup_name(const std::array<std::string_view, N>& names, std::string_view s) {
    const auto it = std::find(names.begin(), names.end(), s);
    if (it == names.end())
        return std::nullopt;
    return static_cast<E>(it - names.begin());
}

inline void put_meta(nlohmann::json& j, const Meta& meta) {
    if (meta)
        j["_meta"] = *meta;
}

}  // namespace shared_types::acp
