/*
 * Splits minisign key and signature texts into lines, decodes their base64 parts and copies the
 * fixed-size fields out. Layout, length and algorithm tag are checked before any copy, and a
 * violation comes back as a Parsed without a value but with a display text. No signature is
 * verified here.
 */
#include "zudad-ozizu-zavavu/plugins/minisign_text.hpp"

#include <cstdio>
#include <cstring>
#include <vector>

#include "base/util/base64_core.hpp"

namespace zudad::minisign {
namespace {

// Accepts LF and CRLF endings. A final newline adds no empty line, so a lone key line stays one
// line with or without it; empty lines in between are kept and count as positions. The views point
// into text.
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

template <class T>
Parsed<T> refused(std::string text) {
    return Parsed<T>{std::nullopt, std::move(text)};
}

}  // namespace

std::string key_id_text(const std::array<std::uint8_t, 8>& id) {
    std::string out;
    // The id is stored with its low byte first and shown high byte first: bytes 01 02 ... 08 print
    // as "0807060504030201".
    for (int i = 7; i >= 0; --i) {
        char buf[3];
        std::snprintf(buf, sizeof buf, "%02X", id[static_cast<std::size_t>(i)]);
        out += buf;
    }
    return out;
}

Parsed<PublicKey> read_public_key(std::string_view text) {
    auto lines = lines_of(text);
    std::string_view key_line;
    if (lines.size() == 1)
        key_line = lines[0];
    else if (lines.size() >= 2 && lines[0].starts_with("untrusted comment:"))
        key_line = lines[1];
    else
        return refused<PublicKey>("公钥格式无效");
    auto raw = base::base64_decode_text(key_line);
    // 42 bytes are the 2-byte tag, the 8-byte key id and the 32-byte key, so the copies below stay
    // in bounds.
    if (!raw || raw->size() != 42 || raw->compare(0, 2, "Ed") != 0)
        return refused<PublicKey>("公钥格式无效");
    PublicKey key;
    std::memcpy(key.key_id.data(), raw->data() + 2, 8);
    std::memcpy(key.key.data(), raw->data() + 10, 32);
    return {key, {}};
}

Parsed<Signature> read_signature(std::string_view text) {
    auto lines = lines_of(text);
    constexpr std::string_view kTrusted = "trusted comment: ";
    if (lines.size() < 4 || !lines[0].starts_with("untrusted comment:") ||
        !lines[2].starts_with(kTrusted))
        return refused<Signature>("签名格式无效");
    auto raw = base::base64_decode_text(lines[1]);
    auto global = base::base64_decode_text(lines[3]);
    // 74 bytes are the tag, the 8-byte key id and the 64-byte signature.
    if (!raw || raw->size() != 74 || !global || global->size() != 64)
        return refused<Signature>("签名格式无效");
    Signature sig;
    if (raw->compare(0, 2, "ED") == 0)
        sig.prehashed = true;
    else if (raw->compare(0, 2, "Ed") != 0)
        return refused<Signature>("不支持的签名算法");
    std::memcpy(sig.key_id.data(), raw->data() + 2, 8);
    std::memcpy(sig.signature.data(), raw->data() + 10, 64);
    // Must keep the exact text after the prefix, as the global signature is checked over it.
    sig.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
    std::memcpy(sig.global_signature.data(), global->data(), 64);
    return {std::move(sig), {}};
}

}  // namespace zudad::minisign
