#pragma once
// Masks for secrets that request records carry into log lines.
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace shared_types {

// Keys of at least this many bytes show their first and last 4 bytes; shorter ones show nothing,
// so that a short key never gives away most of itself.
inline constexpr std::size_t kSecretRevealMinBytes = 24;

// "***" for values shorter than kSecretRevealMinBytes, else the first 4 bytes, "***" and the
// last 4 bytes; the cuts move inwards to UTF-8 character boundaries (never more than 4 bytes).
std::string mask_secret(std::string_view value);

// True when a key, variable or query parameter name looks like it holds a secret: it contains
// "key", "token", "secret", "password", "auth", "credential" or "sig", in any case.
bool looks_secret_key(std::string_view name);

// Replaces the value of every secret-looking key, at any depth, with "***". Does not recurse.
void mask_json(nlohmann::json& value);

// A free-form text (a data source entry) with the values of secret-looking keys replaced by
// "***": JSON texts member by member (re-written compactly), other texts in `name=value` and
// `name: value` pairs.
std::string mask_secrets_in_text(std::string_view text);

// Command arguments with secret values replaced by "***": `--api-key=x`, `TOKEN=x`, and the
// argument after a secret-looking flag such as `--token x`.
std::vector<std::string> mask_secret_args(const std::vector<std::string>& args);

}  // namespace shared_types
