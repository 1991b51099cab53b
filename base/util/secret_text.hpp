#pragma once
// Secrets in texts on their way out: a log record (the log masks every record with it before any
// output takes it), a tool's output or an error text that reaches an answer or the page. Free of
// std::expected so the clang fuzz builds can compile it.
//
// Masked:
// - the values the application holds (base::SecretHold, base/util/known_secrets.hpp), in every
//   form it knows of them;
// - URLs' user information, read as URL parsers read it: after "://", or after "http:", "https:",
//   "ws:", "wss:" or "ftp:" and any slashes (those schemes need none), up to the last '@' before a
//   '/', '?', '#' (or, in free text, white space): "https://****@host/"; in free text also
//   without a scheme where the host reads as one: "proxy ****@proxy.test:3128";
// - the values of secret-looking query and fragment parameters ('&' or ';' between them):
//   "https://h/sse?api_key=***", "https://h/cb#access_token=***";
// - outside URLs, the values of secret-looking names in `name=value`, `name: value` and
//   `"name": "value"` (quoted values up to their closing quote, `Some(..)` forms inside, the
//   credentials after an HTTP scheme word: "Authorization: Bearer ***", and a cookie header's
//   whole value), and the word after a secret-looking long flag ("--api-key ***").
// A value that already holds "***" (a masked form of its own) and the words true, false, None and
// null are left as they are; a text with nothing of this is returned unchanged. The cost is
// linear in the text whatever it holds, and a masked text masked again stays as it is.
#include <string>
#include <string_view>
#include <vector>

namespace base {

// True when a name (a variable, key, argument or query parameter) looks like it holds a secret: it
// contains, in any case, "key", "token" (not "tokens" or "token_count"), "secret", "password",
// "passwd", "pass" or "pwd" as a word (not "passthrough", nor the shell's PWD), "auth",
// "credential", "cookie", or "sig" as a word or "signature" (not "signal" or "SIGTERM").
bool looks_secret_key(std::string_view name);

// A free text: a log line, a tool's output, an error message.
std::string mask_secrets_in_line(std::string_view text);

// The same for one value (an address, an argument): white space ends nothing, and an address may
// also be written without a scheme ("bob:pw@proxy:3128" gives "****@proxy:3128").
std::string mask_secrets_in_address(std::string_view text);

// True for a value that is an address as a whole: a URL, or "user:password@host" without a
// scheme (a package with its version such as "pkg@1.0.0" or "@scope/pkg@latest" is not).
bool reads_as_address(std::string_view value);

// The secrets mask_secrets_in_address would hide in one value, as they stand in it: user
// information (and its password alone), secret-looking query values; each also percent-decoded
// where that differs. For masking a program's output that may print them in other forms.
std::vector<std::string> secrets_in_address(std::string_view value);
// The same for a value only when it reads as an address as a whole (reads_as_address): a
// registry, index, proxy or server URL, "user:pw@host"; none for any other value.
std::vector<std::string> address_secrets(std::string_view value);

// mask_secrets_in_line for the log's door: false, with `out` untouched, when nothing is masked.
bool mask_secrets_in_line_to(std::string_view text, std::string& out);

}  // namespace base
