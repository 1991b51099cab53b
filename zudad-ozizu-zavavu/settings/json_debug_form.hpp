#pragma once
// Debug forms of settings values for log lines and type errors, with sensitive values masked.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zudad {

// A key whose name contains "key", "secret" or "password".
bool is_sensitive_key(std::string_view key);
// The debug form of a JSON value: Null, Bool(true), Number(60001), Number(1.5), String("x"),
// Array [..], Object {"k": ..}. With `sensitive`, a string shows its masked form
// (shared_types::kSettingSecret) and any other
// value hides its content entirely ("Number(****)", "Array ****"). Nesting past 64 levels is
// shown as "…".
std::string json_debug_form(const nlohmann::json& value, bool sensitive = false);

}  // namespace zudad
