#pragma once
// What to hold (base::SecretHold) of a value the application is given, in the units programs
// print it in: a password alone, not only the address around it; the token after "Bearer", not
// only the header's value. One classifier for the environment, the settings, the arguments and
// the MCP servers of agents, context servers and sidecars.
//
// Nothing that reads as a word, a number, a path or a package name is taken from a value that
// is not secret by its name: the application's own directories, ports and the vocabulary of
// its states would otherwise be masked wherever they stand.
#include <string>
#include <string_view>
#include <vector>

namespace base {

// A word ("production", "en_US.UTF-8", "python3"), a number or version ("8080", "1.2.3"), a
// path ("/Library/Application Support/x", "dist/index.js", "~/x"), a package name with or
// without its version ("@scope/pkg@^1.2", "mcp-server==1.0"), or a list of these joined by ':'
// or ',' ("127.0.0.1:8080", "/usr/bin:/bin"). Not: a value mixing letters and digits the way
// keys do ("ghp_16C7e42F", "Pw9x7"), white space or quotes outside a path, '=' or '@' in
// anything but a package.
bool is_plain_value(std::string_view value);

// The path segments of an address that are not plain words: the token hosted MCP servers take in
// their path ("https://mcp.example.test/v1/<token>/sse"). None for a value that is no address.
std::vector<std::string> address_path_tokens(std::string_view value);
// The address with those segments written "***".
std::string mask_address_path_tokens(std::string_view value);

// What an address carries: its user information and password, its secret-looking query and
// fragment values (base::address_secrets) and its path tokens. None for a value that is no
// address as a whole.
std::vector<std::string> address_parts(std::string_view value);

// The values of secret-looking names in a connection string ("Server=db;Password=Pw;").
std::vector<std::string> connection_string_secrets(std::string_view value);

// The credential after an HTTP authentication scheme word ("Bearer <token>", "Basic <b64>");
// empty when the value has none.
std::string_view scheme_credential(std::string_view value);

// What to hold of a value under `name` (an environment variable, a header, a setting):
// - under a secret-looking name (base::looks_secret_key), the value and its credential after a
//   scheme word;
// - under any name, what an address or a connection string in it carries;
// - when `given` (a value the user gave a program: its environment overrides, an MCP server's
//   env and headers), also the value itself unless it is plain (is_plain_value) or an address.
std::vector<std::string> named_value_secrets(std::string_view name, std::string_view value,
                                             bool given);

}  // namespace base
