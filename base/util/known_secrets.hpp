#pragma once
// Secrets the application itself holds or hands out (a stored key, the password of a registry or
// proxy address, an MCP server's token, an agent's API key). While a SecretHold lives, every
// occurrence of its values, as they stand, percent-encoded or JSON-escaped, is masked in every log
// record and every text masked with base::mask_secrets_in_line / mask_secrets_in_address: no
// pattern has to recognise the forms a program prints them in (one argument a line, in a spawn
// error, after "--api-key " or inside a password holding a space or a '#').
//
// Values shorter than kMinKnownSecretBytes or holding a '*' are not taken (too short to mask
// without masking common words; '*' is the mask's own character).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace base {

inline constexpr std::size_t kMinKnownSecretBytes = 6;
inline constexpr std::size_t kMaxKnownSecretBytes = 4096;

// Holds its values in the process-wide set until it is destroyed or reset; the set keeps no
// value that no hold has. Move-only.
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

// The held secrets of `text` replaced with "***"; false, with `out` untouched, when it holds none.
// One pass over the text for all of them, whatever it holds.
bool mask_known_secrets_to(std::string_view text, std::string& out);

// True while any value is held (a relaxed read, for fast paths).
bool any_known_secrets() noexcept;

}  // namespace base
