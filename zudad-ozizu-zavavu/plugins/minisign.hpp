#pragma once
// Verification of minisign signatures with libsodium (Ed25519): the key id must match, the
// signature covers the file (form "Ed") or its BLAKE2b-512 digest (form "ED", the default of
// current minisign), and the global signature covers the signature plus the trusted comment, so
// an edited comment is refused as well.
#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.hpp"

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

// The text of a public-key file (comment line + key line), or the key line alone.
base::Result<PublicKey> parse_public_key(std::string_view text);
// The text of a .sig file (four lines).
base::Result<Signature> parse_signature(std::string_view text);

// The key id as minisign prints it (16 upper-case hex digits).
std::string key_id_text(const std::array<std::uint8_t, 8>& id);

// Verifies a file of at most `max_bytes`.
base::Result<> verify_file(const std::filesystem::path& file, const Signature& sig,
                           const PublicKey& key, std::uint64_t max_bytes);
base::Result<> verify_bytes(std::string_view data, const Signature& sig, const PublicKey& key);

}  // namespace zudad::minisign
