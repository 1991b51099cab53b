#pragma once
// Debug forms of settings values for log lines and type errors, with sensitive values masked.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zudad {

// A key whose name contains "key", "secret" or "password".
bool is_sensitive_key(std::string_view key);
// "****" for 8 bytes or fewer, else the first 4 bytes, "****", the last 4 bytes (cut at
// character boundaries, so the result stays valid UTF-8).
std::string mask_sensitive(std::string_view value);
// The debug form of a JSON value: Null, Bool(true), Number(60001), Number(1.5), String("x"),
// Array [..], Object {"k": ..}. With `sensitive`, a string shows its masked form and any other
// value hides its content entirely ("Number(****)", "Array ****"). Nesting past 64 levels is
// shown as "…".
std::string json_debug_form(const nlohmann::json& value, bool sensitive = false);

}  // namespace zudad
