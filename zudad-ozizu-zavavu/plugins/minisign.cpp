/*
 * Checks data or a file against a parsed minisign signature and public key. verify_bytes and
 * verify_file make sure libsodium is ready, then hand either the raw content or its 64-byte
 * BLAKE2b digest to verify_message, as the signature's prehashed flag demands. verify_message
 * makes the actual decision: key id, content signature and global signature must all pass.
 */
#include "zudad-ozizu-zavavu/plugins/minisign.hpp"

#include <sodium.h>

#include <fstream>
#include <memory>
#include <vector>

namespace zudad::minisign {
namespace {

bool sodium_ready() {
    // The static runs sodium_init once, even with several threads arriving together, and keeps its
    // result. The call returns 1 when the library was already initialised, so only negative values
    // are failures.
    static const bool ok = ::sodium_init() >= 0;
    return ok;
}

template <class T>
base::Result<T> as_result(Parsed<T> parsed) {
    if (!parsed)
        return base::fail(std::move(parsed.error));
    return std::move(*parsed.value);
}

base::Result<> verify_message(const unsigned char* msg, std::size_t len, const Signature& sig,
                              const PublicKey& key) {
    // Compared first, so that a signature from another key gives an error naming both ids instead
    // of a bare mismatch.
    if (sig.key_id != key.key_id)
        return base::fail("签名的密钥 ID {} 与公钥 {} 不符", key_id_text(sig.key_id),
                          key_id_text(key.key_id));
    if (::crypto_sign_verify_detached(sig.signature.data(), msg, len, key.key.data()) != 0)
        return base::fail("签名校验失败：更新包与签名不符");
    // Rebuilds the bytes that the global signature covers: the 64 signature bytes directly
    // followed by the comment text without its prefix. A 20-character comment gives 84 bytes.
    std::string global(reinterpret_cast<const char*>(sig.signature.data()), 64);
    global += sig.trusted_comment;
    if (::crypto_sign_verify_detached(sig.global_signature.data(),
                                      reinterpret_cast<const unsigned char*>(global.data()),
                                      global.size(), key.key.data()) != 0)
        return base::fail("签名校验失败：可信注释已被改动");
    return {};
}

}  // namespace

base::Result<PublicKey> parse_public_key(std::string_view text) {
    return as_result(read_public_key(text));
}

base::Result<Signature> parse_signature(std::string_view text) {
    return as_result(read_signature(text));
}

base::Result<> verify_bytes(std::string_view data, const Signature& sig, const PublicKey& key) {
    if (!sodium_ready())
        return base::fail("libsodium 初始化失败");
    const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
    if (!sig.prehashed)
        return verify_message(bytes, data.size(), sig, key);
    unsigned char digest[crypto_generichash_BYTES_MAX];
    ::crypto_generichash(digest, sizeof digest, bytes, data.size(), nullptr, 0);
    return verify_message(digest, sizeof digest, sig, key);
}

base::Result<> verify_file(const std::filesystem::path& file, const Signature& sig,
                           const PublicKey& key, std::uint64_t max_bytes) {
    if (!sodium_ready())
        return base::fail("libsodium 初始化失败");
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return base::fail("无法读取更新包: {}", file.string());
    std::error_code ec;
    auto size = std::filesystem::file_size(file, ec);
    // Checked before any content is read, since the legacy branch allocates the whole size at
    // once. A file of exactly max_bytes is accepted.
    if (ec || size > max_bytes)
        return base::fail("更新包过大");
    if (!sig.prehashed) {
        // The legacy form signs the whole file: it is read into memory (bounded above).
        std::string data(size, '\0');
        in.read(data.data(), static_cast<std::streamsize>(size));
        // A short read is an error of its own here, not a signature mismatch.
        if (static_cast<std::uint64_t>(in.gcount()) != size)
            return base::fail("无法读取更新包: {}", file.string());
        return verify_bytes(data, sig, key);
    }
    crypto_generichash_state state;
    ::crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
    std::vector<char> buf(1 << 16);
    // Hashes in 64 KiB pieces, so memory use does not grow with the file. The last, partial read
    // sets the stream's fail state but still reports its bytes through gcount, so they are hashed
    // before the loop ends. An empty file gives the digest of no input.
    while (in) {
        in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
        auto n = in.gcount();
        if (n > 0)
            ::crypto_generichash_update(&state, reinterpret_cast<unsigned char*>(buf.data()),
                                        static_cast<unsigned long long>(n));
    }
    unsigned char digest[crypto_generichash_BYTES_MAX];
    ::crypto_generichash_final(&state, digest, sizeof digest);
    return verify_message(digest, sizeof digest, sig, key);
}

}  // namespace zudad::minisign
