// libFuzzer target for what turns outside text into log text: secret masking of free texts and
// JSON (mask_json behind the bounded parse), URL masking, user information in free text, and the
// router's decoding of path segments. The first byte picks the function; the rest is its input.
// Sources: json/bounded_parse.cpp, model/{secret_mask,mask_url}.cpp, base/util/utf8.cpp (see the
// MIREL_FUZZ block of shared_types/CMakeLists.txt).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/util/hex.hpp"
#include "base/util/utf8.hpp"
#include "shared_types/json/bounded_parse.hpp"
#include "shared_types/model/mask_url.hpp"
#include "shared_types/model/secret_mask.hpp"

namespace {

// No member of a masked value that looks secret keeps anything but "***". Walked without recursion
// like the masking itself.
void check_masked(const nlohmann::json& value) {
    std::vector<const nlohmann::json*> pending{&value};
    while (!pending.empty()) {
        const nlohmann::json& v = *pending.back();
        pending.pop_back();
        if (v.is_object()) {
            for (auto it = v.begin(); it != v.end(); ++it) {
                if (shared_types::looks_secret_key(it.key()) && it.value() != "***")
                    std::abort();
                pending.push_back(&it.value());
            }
        } else if (v.is_array()) {
            for (const auto& e : v)
                pending.push_back(&e);
        }
    }
}

void mask_text(std::string_view text) {
    const std::string masked = shared_types::mask_secrets_in_text(text);
    if (auto parsed = shared_types::json::parse_bounded(text); parsed && parsed->is_structured()) {
        // JSON in, JSON out, with every secret-looking member masked.
        auto again = shared_types::json::parse_bounded(masked);
        if (!again)
            std::abort();
        check_masked(*again);
    }
}

// A masked text keeps no user information in any address.
void mask_credentials(std::string_view text) {
    const std::string masked = shared_types::mask_url_credentials(text);
    for (auto scheme = masked.find("://"); scheme != std::string::npos;
         scheme = masked.find("://", scheme + 3)) {
        auto end = masked.find_first_of("/?# \t\r\n'\"<>()[]{},;", scheme + 3);
        auto authority = std::string_view(masked).substr(
            scheme + 3, end == std::string::npos ? std::string::npos : end - scheme - 3);
        if (auto at = authority.rfind('@');
            at != std::string_view::npos && authority.substr(0, at) != "****")
            std::abort();
    }
}

void decode_segment(std::string_view segment) {
    auto decoded = base::percent_decode_utf8(segment);
    if (decoded && (decoded->size() > segment.size() || !base::is_valid_utf8(*decoded)))
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 4) {
        case 0:
            mask_text(input);
            break;
        case 1: {
            const std::string masked = shared_types::mask_url(std::string(input));
            if (masked.empty())
                std::abort();
            break;
        }
        case 2:
            decode_segment(input);
            break;
        default:
            mask_credentials(input);
            break;
    }
    return 0;
}
