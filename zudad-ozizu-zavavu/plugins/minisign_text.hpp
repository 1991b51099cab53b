#pragma once
// The texts of minisign public keys and signatures, read into their parts. Free of std::expected
// (and of base::Result) so that the clang fuzz build, whose libstdc++ 12 <expected> it cannot
// compile, builds these readers too; minisign.hpp gives them the usual Result interface.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zudad::minisign {

struct PublicKey {
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 32> key{};
};

struct Signature {
    bool prehashed = false;  // "ED"
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 64> signature{};
    std::string trusted_comment;  // the text after "trusted comment: "
    std::array<std::uint8_t, 64> global_signature{};
};

// The value, or the refusal's display text.
template <class T>
struct Parsed {
    std::optional<T> value;
    std::string error;

    explicit operator bool() const noexcept { return value.has_value(); }
};

// The text of a public-key file (comment line + key line), or the key line alone.
Parsed<PublicKey> read_public_key(std::string_view text);
// The text of a .sig file (four lines).
Parsed<Signature> read_signature(std::string_view text);

// The key id as minisign prints it (16 upper-case hex digits).
std::string key_id_text(const std::array<std::uint8_t, 8>& id);

}  // namespace zudad::minisign
