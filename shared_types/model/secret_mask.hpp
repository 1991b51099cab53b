#pragma once
// Masks for secrets on their way into log lines and texts shown to the user: request records'
// keys, the desktop's settings and client key, agent environments, URLs' user information.
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace shared_types {

// How much of a secret a masked form shows: a value shorter than `reveal_from` bytes shows only
// `mark`; a longer one its first 4 bytes, `mark` and, with `tail`, its last 4 bytes. The cuts
// move inwards to UTF-8 character boundaries (never more than 4 bytes), and the form is valid
// UTF-8 whatever the value holds.
struct SecretForm {
    std::size_t reveal_from;
    std::string_view mark;
    bool tail = true;
};

// Keys of at least this many bytes show their first and last 4 bytes; shorter ones show nothing,
// so that a short key never gives away most of itself.
inline constexpr std::size_t kSecretRevealMinBytes = 24;
// Secrets of request records (model provider keys): "sk-a***rstu".
inline constexpr SecretForm kRecordSecret{kSecretRevealMinBytes, "***"};
// The desktop's settings and client key: "****" up to 8 bytes, else "1234****6789".
inline constexpr SecretForm kSettingSecret{9, "****"};
// Values a request put in an agent's environment: "***" up to 4 bytes, else "sk-a***".
inline constexpr SecretForm kPrefixOnly{5, "***", false};

std::string mask_secret(std::string_view value, const SecretForm& form = kRecordSecret);

// True when a key, variable or query parameter name looks like it holds a secret: it contains
// "key", "token", "secret", "password", "auth", "credential" or "sig", in any case.
bool looks_secret_key(std::string_view name);

// Replaces the value of every secret-looking key, at any depth, with "***", and masks URLs' user
// information in every text (mask_url_credentials). Does not recurse.
void mask_json(nlohmann::json& value);

// A free-form text (a data source entry) with the values of secret-looking keys replaced by
// "***": JSON texts member by member (re-written compactly), other texts in `name=value` and
// `name: value` pairs; URLs' user information masked in both.
std::string mask_secrets_in_text(std::string_view text);

// Command arguments with secret values replaced by "***": `--api-key=x`, `TOKEN=x`, and the
// argument after a secret-looking flag such as `--token x`; URLs' user information masked in
// the others (`--registry=https://u:p@r.test`).
std::vector<std::string> mask_secret_args(const std::vector<std::string>& args);

// Every URL in `text` with its user information (a registry's user and password) replaced by
// "****", for free texts (a package manager's arguments, output and failure texts) before they
// reach a log or the page. The user information is everything from after "://" to the last '@'
// before a '/', '?', '#', white space or the end: a password may hold any other character
// unencoded, so free text after an address without a path may be masked too.
std::string mask_url_credentials(std::string_view text);

// The same for one address (a registry, package index, proxy or server host), which may also be
// written without a scheme ("bob:pw@proxy:3128" gives "****@proxy:3128"), and in which white
// space ends nothing.
std::string mask_address_credentials(std::string_view address);

}  // namespace shared_types
