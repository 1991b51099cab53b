#include "zudad-ozizu-zavavu/plugins/minisign.hpp"

#include <sodium.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <vector>

#include "base/util/base64.hpp"

namespace zudad::minisign {
namespace {

std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
        auto nl = text.find('\n');
        auto line = text.substr(0, nl);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        out.push_back(line);
        if (nl == std::string_view::npos)
            break;
        text.remove_prefix(nl + 1);
    }
    return out;
}

bool sodium_ready() {
    static const bool ok = ::sodium_init() >= 0;
    return ok;
}

}  // namespace

std::string key_id_text(const std::array<std::uint8_t, 8>& id) {
    std::string out;
    for (int i = 7; i >= 0; --i) {
        char buf[3];
        std::snprintf(buf, sizeof buf, "%02X", id[static_cast<std::size_t>(i)]);
        out += buf;
    }
    return out;
}

base::Result<PublicKey> parse_public_key(std::string_view text) {
    auto lines = lines_of(text);
    std::string_view key_line;
    if (lines.size() == 1)
        key_line = lines[0];
    else if (lines.size() >= 2 && lines[0].starts_with("untrusted comment:"))
        key_line = lines[1];
    else
        return base::fail("公钥格式无效");
    auto raw = base::base64_decode(key_line);
    if (!raw || raw->size() != 42 || raw->compare(0, 2, "Ed") != 0)
        return base::fail("公钥格式无效");
    PublicKey key;
    std::memcpy(key.key_id.data(), raw->data() + 2, 8);
    std::memcpy(key.key.data(), raw->data() + 10, 32);
    return key;
}

base::Result<Signature> parse_signature(std::string_view text) {
    auto lines = lines_of(text);
    constexpr std::string_view kTrusted = "trusted comment: ";
    if (lines.size() < 4 || !lines[0].starts_with("untrusted comment:") ||
        !lines[2].starts_with(kTrusted))
        return base::fail("签名格式无效");
    auto raw = base::base64_decode(lines[1]);
    auto global = base::base64_decode(lines[3]);
    if (!raw || raw->size() != 74 || !global || global->size() != 64)
        return base::fail("签名格式无效");
    Signature sig;
    if (raw->compare(0, 2, "ED") == 0)
        sig.prehashed = true;
    else if (raw->compare(0, 2, "Ed") != 0)
        return base::fail("不支持的签名算法");
    std::memcpy(sig.key_id.data(), raw->data() + 2, 8);
    std::memcpy(sig.signature.data(), raw->data() + 10, 64);
    sig.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
    std::memcpy(sig.global_signature.data(), global->data(), 64);
    return sig;
}

namespace {

base::Result<> verify_message(const unsigned char* msg, std::size_t len, const Signature& sig,
                              const PublicKey& key) {
    if (sig.key_id != key.key_id)
        return base::fail("签名的密钥 ID {} 与公钥 {} 不符", key_id_text(sig.key_id),
                          key_id_text(key.key_id));
    if (::crypto_sign_verify_detached(sig.signature.data(), msg, len, key.key.data()) != 0)
        return base::fail("签名校验失败：更新包与签名不符");
    std::string global(reinterpret_cast<const char*>(sig.signature.data()), 64);
    global += sig.trusted_comment;
    if (::crypto_sign_verify_detached(sig.global_signature.data(),
                                      reinterpret_cast<const unsigned char*>(global.data()),
                                      global.size(), key.key.data()) != 0)
        return base::fail("签名校验失败：可信注释已被改动");
    return {};
}

}  // namespace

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
    if (ec || size > max_bytes)
        return base::fail("更新包过大");
    if (!sig.prehashed) {
        // The legacy form signs the whole file: it is read into memory (bounded above).
        std::string data(size, '\0');
        in.read(data.data(), static_cast<std::streamsize>(size));
        if (static_cast<std::uint64_t>(in.gcount()) != size)
            return base::fail("无法读取更新包: {}", file.string());
        return verify_bytes(data, sig, key);
    }
    crypto_generichash_state state;
    ::crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
    std::vector<char> buf(1 << 16);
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
