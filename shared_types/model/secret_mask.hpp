#pragma once
// Masks for secrets on their way into log lines and texts shown to the user: request records'
// keys, the desktop's settings and client key, agent environments, URLs' user information.
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/util/secret_text.hpp"

namespace shared_types {

// The one list of secret-looking names lives below the log, with the masks of free texts and
// single addresses that the log applies to every record (base/util/secret_text.hpp).
using base::looks_secret_key;

// Keys of at least this many bytes show a part of themselves; shorter ones show only the mark: a
// part of a short key would give away most of it. One rule for every masked form.
inline constexpr std::size_t kSecretRevealMinBytes = 24;

// How a masked form looks: a value shorter than kSecretRevealMinBytes shows only `mark`; a longer
// one its first 4 bytes, `mark` and, with `tail`, its last 4 bytes. The cuts move inwards to UTF-8
// character boundaries (never more than 4 bytes), and the form is valid UTF-8 whatever the value
// holds.
struct SecretForm {
    std::string_view mark;
    bool tail = true;
};

// Secrets of request records (model provider keys): "sk-a***rstu".
inline constexpr SecretForm kRecordSecret{"***"};
// The desktop's settings and client key: "****", or "1234****6789" from 24 bytes.
inline constexpr SecretForm kSettingSecret{"****"};
// Values a request put in an agent's environment: "***", or "sk-a***" from 24 bytes.
inline constexpr SecretForm kPrefixOnly{"***", false};

std::string mask_secret(std::string_view value, const SecretForm& form = kRecordSecret);

// Replaces the value of every secret-looking key, at any depth, with "***", and masks every text
// as a free text (mask_secrets_in_line). Does not recurse.
void mask_json(nlohmann::json& value);

// A free-form text (a data source entry): JSON texts member by member (re-written compactly),
// other texts as mask_secrets_in_line masks them.
std::string mask_secrets_in_text(std::string_view text);

// One MCP server's entry, in the proxy's configuration (`env` and `headers` objects) or in a
// session request (lists of `{"name", "value"}`): every env and header value "****", the
// address masked as one address with its path tokens (`url`), the program and the arguments as
// mask_given_args masks them, and the rest as mask_json.
void mask_mcp_server(nlohmann::json& server);

// One value (an argument, a variable's value): as one address when it is an address as a whole (a
// URL, or "user:password@host"; a package with its version such as "pkg@1.0.0" is not), with its
// path tokens (base::mask_address_path_tokens), else as free text.
std::string mask_secret_value(std::string_view value);

// Command arguments with secret values replaced by "***": `--api-key=x`, `TOKEN=x`, and the
// argument after a secret-looking flag such as `--token x` or `-k x`, whatever it holds; every
// other argument masked as one value (mask_secret_value: `--registry=https://****@r.test`), and
// what arg_secrets takes of it written "***" where it stands.
std::vector<std::string> mask_secret_args(const std::vector<std::string>& args);
// The same for arguments a user gave (a custom agent's, a context or MCP server's): an argument
// that given_arg_secrets holds whole is "***".
std::vector<std::string> mask_given_args(const std::vector<std::string>& args);

// The secrets arguments carry, for a base::SecretHold, each as it stands: a secret flag's value
// and the credential after its scheme word, `name=value` values of secret names, what addresses
// carry (base::address_parts), a header's value after "--header"/"-H" ("Name: value", by
// base::named_value_secrets), and connection strings' secret values.
std::vector<std::string> arg_secrets(const std::vector<std::string>& args);
// ...and of arguments a user gave: also every argument that is not a flag, a plain word, a number,
// a path, a package name (base::is_plain_value) or an address, also as a flag's value
// ("--data=<it>") or a name's ("NAME=<it>"), header arguments excepted (held by their parts).
std::vector<std::string> given_arg_secrets(const std::vector<std::string>& args);
// ...of one MCP server's entry in either form of mask_mcp_server: its env and header values as
// values a user gave (base::named_value_secrets), what its address carries, its program and
// arguments as given_arg_secrets takes them.
std::vector<std::string> mcp_server_secrets(const nlohmann::json& server);
// ...and of an MCP servers configuration text ({"mcpServers": {name: entry}}); none when it does
// not parse.
std::vector<std::string> mcp_config_secrets(std::string_view config_json);

}  // namespace shared_types
