#pragma once
// Reading the settings file's text (kept free of the rest of the store so the fuzz target can
// build it alone).
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zudad {

// Limits for the file read from disk (outside input).
inline constexpr std::size_t kStoreMaxFileBytes = 32u << 20;
inline constexpr std::size_t kStoreMaxDepth = 128;

struct StoreText {
    std::map<std::string, nlohmann::json, std::less<>> data;
    std::optional<std::string> error;  // why the text is not a store
};

// Blank text: an empty map. Anything that is not a JSON object within the limits above: an
// error text.
StoreText parse_store_text(std::string_view text);

}  // namespace zudad
