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
// address and program masked as one address each (`url`, `command`), the arguments as
// mask_secret_args masks them, and the rest as mask_json.
void mask_mcp_server(nlohmann::json& server);

// One value (an argument, a variable's value): as one address when it is an address as a whole (a
// URL, or "user:password@host"; a package with its version such as "pkg@1.0.0" is not), else as
// free text.
std::string mask_secret_value(std::string_view value);

// Command arguments with secret values replaced by "***": `--api-key=x`, `TOKEN=x`, and the
// argument after a secret-looking flag such as `--token x` or `-k x`, whatever it holds; every
// other argument masked as one value (mask_secrets_in_address: `--registry=https://****@r.test`).
std::vector<std::string> mask_secret_args(const std::vector<std::string>& args);

// The secrets a value carries that the application hands out, for a base::SecretHold (those of
// one address: base::address_secrets): what mask_secret_args would hide of arguments (a secret
// flag's value whole, `name=value` values, the user information and secret query values of
// addresses)...
std::vector<std::string> arg_secrets(const std::vector<std::string>& args);
// ...of one MCP server's entry in either form of mask_mcp_server: every env and header value,
// the arguments', and the address's.
std::vector<std::string> mcp_server_secrets(const nlohmann::json& server);
// ...and of an MCP servers configuration text ({"mcpServers": {name: entry}}); none when it does
// not parse.
std::vector<std::string> mcp_config_secrets(std::string_view config_json);

}  // namespace shared_types
