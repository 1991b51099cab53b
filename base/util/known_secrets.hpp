#pragma once
// Secrets the application itself holds or hands out (a stored key, the password of a registry or
// proxy address, an MCP server's token, an agent's API key). While a SecretHold lives, every
// occurrence of its values is masked in every log record and every text masked with
// base::mask_secrets_in_line / mask_secrets_in_address: no pattern has to recognise the forms a
// program prints them in (one argument a line, in a spawn error, after "--api-key " or inside a
// password holding a space or a '#').
//
// A value is found as it stands, percent-encoded in any of the ways programs encode (upper or lower
// case digits, '+' for a space, whatever is left unescaped: encodeURIComponent's, URLSearchParams',
// curl's), percent-decoded, and JSON-escaped once or twice in any of the ways JSON writers escape
// ("\"", "\/", "\u00e4" for a non-ASCII character, "\u0001" for a control character). The text is
// read through those decodings, so no form has to be listed. A value of several lines is also held
// line by line (a PEM key printed line by line).
//
// What is taken of a value:
// - runs of three or more '*' (the mask's own mark) split it, and the '*' at the ends of each part
//   are dropped: a masked text never holds a new occurrence, so masking it again changes nothing;
// - parts of kMinKnownSecretBytes or more are masked wherever they stand, even inside a word;
// - shorter parts (from kMinTokenSecretBytes) only where they stand as a whole token: between the
//   text's ends, white space, quotes, brackets and '=', ':', ',', ';', '&', '/', '@', so that
//   "k9#x" does not mask the inside of other words or numbers;
// - not taken: parts under kMinTokenSecretBytes (a secret that short is guessed in a few thousand
//   tries whatever the log shows, while holding it would hide every "1" or "ok" standing alone),
//   the words true, false, null and None (which the patterns keep too), and values over
//   kMaxKnownSecretBytes (their lines still are).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace base {

inline constexpr std::size_t kMinKnownSecretBytes = 6;
inline constexpr std::size_t kMinTokenSecretBytes = 3;
inline constexpr std::size_t kMaxKnownSecretBytes = 4096;

// Holds its values in the process-wide set until it is destroyed or reset; the set keeps no
// value that no hold has. Move-only. Changing what is held builds a new set beside the one in use
// and swaps it in: masking never waits for it. A value given up is wiped from memory once no
// masking that started before the change still reads it (the change waits for those, which take
// as long as one text's mask).
class SecretHold {
  public:
    SecretHold() = default;
    explicit SecretHold(const std::vector<std::string>& values);
    SecretHold(SecretHold&& other) noexcept;
    SecretHold& operator=(SecretHold&& other) noexcept;
    SecretHold(const SecretHold&) = delete;
    SecretHold& operator=(const SecretHold&) = delete;
    ~SecretHold();

    void add(std::string_view value);
    void add(const std::vector<std::string>& values);
    // Gives its values up.
    void reset();
    bool empty() const noexcept { return id_ == 0; }

  private:
    std::uint64_t id_ = 0;
};

// Where a held value stands in a text: [begin, end).
struct SecretSpan {
    std::size_t begin;
    std::size_t end;
};

// Appends the spans of `text` where a held value stands, in any of its forms (unsorted, possibly
// overlapping). Linear in the text.
void known_secret_spans(std::string_view text, std::vector<SecretSpan>& out);

// The held secrets of `text` replaced with "***"; false, with `out` untouched, when it holds none.
// One pass over the text for all of them, whatever it holds.
bool mask_known_secrets_to(std::string_view text, std::string& out);

// True while any value is held (a relaxed read, for fast paths).
bool any_known_secrets() noexcept;

}  // namespace base
