// Update signatures come from the update server and keys from the configuration: whatever the
// bytes, the readers answer a value or a refusal with a text, and a value written back as
// minisign writes it reads the same again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/util/base64_core.hpp"
#include "zudad-ozizu-zavavu/plugins/minisign_text.hpp"

namespace {

using namespace zudad::minisign;

template <std::size_t N>
std::string bytes_of(const std::array<std::uint8_t, N>& a) {
    return std::string(reinterpret_cast<const char*>(a.data()), N);
}

// True for a refusal, which must say why.
template <class T>
bool refused(const Parsed<T>& parsed) {
    if (parsed)
        return false;
    if (parsed.error.empty())
        std::abort();
    return true;
}

void check_key(std::string_view text) {
    auto key = read_public_key(text);
    if (refused(key))
        return;
    // Lines end in "\r\n": the reader drops one carriage return at each line's end.
    auto line = base::base64_encode("Ed" + bytes_of(key.value->key_id) + bytes_of(key.value->key));
    auto again = read_public_key("untrusted comment: minisign public key\r\n" + line + "\r\n");
    if (!again || again.value->key_id != key.value->key_id || again.value->key != key.value->key)
        std::abort();
    if (key_id_text(key.value->key_id).size() != 16)
        std::abort();
}

void check_signature(std::string_view text) {
    auto sig = read_signature(text);
    if (refused(sig))
        return;
    const Signature& s = *sig.value;
    if (s.trusted_comment.find('\n') != std::string::npos)
        std::abort();
    std::string written = "untrusted comment: signature\r\n" +
                          base::base64_encode(std::string(s.prehashed ? "ED" : "Ed") +
                                              bytes_of(s.key_id) + bytes_of(s.signature)) +
                          "\r\ntrusted comment: " + s.trusted_comment + "\r\n" +
                          base::base64_encode(bytes_of(s.global_signature)) + "\r\n";
    auto again = read_signature(written);
    if (!again)
        std::abort();
    const Signature& t = *again.value;
    if (t.prehashed != s.prehashed || t.key_id != s.key_id || t.signature != s.signature ||
        t.trusted_comment != s.trusted_comment || t.global_signature != s.global_signature)
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    check_key(text);
    check_signature(text);
    return 0;
}
