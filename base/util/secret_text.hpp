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
// A value that already holds "***" (a masked form of its own; not a held value's) and the words
// true, false, None and null are left as they are; a text with nothing of this is returned
// unchanged.
//
// One pass: every span to hide is found before the text is written once. The held values and
// what the patterns find in the text as it stands are masked together; where anything is held,
// the patterns then read the text as it will read with those masked (a held value holding a space
// or a '#' no longer ends an address) and a value around a held one is masked whole
// ("DATABASE_PASSWORD=***", not "=***-db-Pw9x7"). Overlapping and touching spans become one
// mark. Nothing masked uncovers anything else, a masked text masked again stays as it is (the fuzz
// target checks both), and the cost is linear in the text whatever it holds: scans over nested
// addresses draw on a budget of eight times its length, past which all after the first separator
// is masked (all of one address); a text that came near it is read once more masked and, if that
// would change it, masked that way.
#include <string>
#include <string_view>
#include <vector>

#include "base/util/known_secrets.hpp"

namespace base {

// True when a name (a variable, key, argument or query parameter) looks like it holds a secret:
// its last word (words split at '_', '-', '.' and case changes; trailing digits dropped) is, in
// any case, key(s), pass, pwd, auth, oauth or sig, or ends in token, secret(s), password(s),
// passwd, passphrase, cookie(s), signature, credential(s), authorization, apikey, accesskey,
// secretkey or privatekey: "api_key", "apiKey", "x-api-key", "_authToken", "PGPASSWORD". Not
// when a secret word only qualifies another ("token_limit", "keyCount", "max_tokens") or stands
// inside one ("keyboard", "monkey", "bypass", "author", "hotkey"), nor the shell's PWD.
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

// What mask_secrets_in_line replaces in a text, held values and patterns together: sorted spans
// that neither overlap nor touch, each written as one mark.
std::vector<SecretSpan> secret_spans_in_line(std::string_view text);

}  // namespace base
