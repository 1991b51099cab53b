#pragma once
// Verification of minisign signatures with libsodium (Ed25519): the key id must match, the
// signature covers the file (form "Ed") or its BLAKE2b-512 digest (form "ED", the default of
// current minisign), and the global signature covers the signature plus the trusted comment, so
// an edited comment is refused as well.
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "base/result.hpp"
#include "zudad-ozizu-zavavu/plugins/minisign_text.hpp"

namespace zudad::minisign {

// The readers of minisign_text.hpp as Results.
base::Result<PublicKey> parse_public_key(std::string_view text);
base::Result<Signature> parse_signature(std::string_view text);

// Verifies a file of at most `max_bytes`.
base::Result<> verify_file(const std::filesystem::path& file, const Signature& sig,
                           const PublicKey& key, std::uint64_t max_bytes);
base::Result<> verify_bytes(std::string_view data, const Signature& sig, const PublicKey& key);

}  // namespace zudad::minisign
