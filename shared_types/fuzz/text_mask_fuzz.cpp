// libFuzzer target for what turns outside text into log text: secret masking of free texts and
// JSON (mask_json behind the bounded parse), URL masking, the log's mask of every record (user
// information, query values, pairs) in free text and in one address, and the router's decoding
// of path segments, and values the application holds. The first byte picks the function; the
// rest is its input.
// Sources: json/bounded_parse.cpp, model/{secret_mask,mask_url}.cpp, base/util/{utf8,
// secret_text,known_secrets}.cpp (see the MIREL_FUZZ block of shared_types/CMakeLists.txt).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/util/hex.hpp"
#include "base/util/known_secrets.hpp"
#include "base/util/secret_text.hpp"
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

// The user information of the authority at `start` of a masked text is "****" when it has any
// (with `scheme`, a scheme such as "http:" may stand before it). A mark ends an authority too:
// what it hid may have ended it.
void check_authority(std::string_view masked, std::size_t start, std::string_view ends,
                     bool scheme = false) {
    const auto end = std::min(masked.find_first_of(ends, start), masked.find("***", start));
    const auto authority =
        masked.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    const auto at = authority.rfind('@');
    if (at == std::string_view::npos)
        return;
    const auto user = authority.substr(0, at);
    if (scheme ? !user.ends_with("****") : user != "****")
        std::abort();
}

// A masked text keeps no user information in any address: free text, and the text as one address.
// Masking it again changes nothing (what is masked stays masked, nothing new looks secret), and
// the log's fast form and the spans agree with the plain one.
void mask_credentials(std::string_view text) {
    std::string fast = "untouched";
    const bool changed = base::mask_secrets_in_line_to(text, fast);
    if (changed ? fast != base::mask_secrets_in_line(text) : fast != "untouched")
        std::abort();
    if (base::secret_spans_in_line(text).empty() == changed)
        std::abort();
    struct Form {
        std::string masked;
        std::string_view ends;  // where an authority ends
    };
    const Form forms[] = {{base::mask_secrets_in_line(text), "/?# \t\n\v\f\r"},
                          {base::mask_secrets_in_address(text), "/?#"}};
    check_authority(forms[1].masked, 0, forms[1].ends, true);
    if (base::mask_secrets_in_line(forms[0].masked) != forms[0].masked ||
        base::mask_secrets_in_address(forms[1].masked) != forms[1].masked)
        std::abort();
    for (const auto& form : forms) {
        for (auto scheme = form.masked.find("://"); scheme != std::string::npos;
             scheme = form.masked.find("://", scheme + 3))
            check_authority(form.masked, scheme + 3, form.ends);
    }
}

// Every span of `inner` lies inside one of `outer` (both sorted, neither overlapping).
bool covers(const std::vector<base::SecretSpan>& outer,
            const std::vector<base::SecretSpan>& inner) {
    std::size_t k = 0;
    for (const auto& span : inner) {
        while (k < outer.size() && outer[k].end < span.end)
            ++k;
        if (k == outer.size() || outer[k].begin > span.begin)
            return false;
    }
    return true;
}

// A value the application holds (the input's first line) shows nowhere in what masks the rest;
// holding it hides everything the patterns hide with nothing held (a held value inside a
// pattern's value uncovers none of the rest); and masking the result again changes nothing.
void mask_held(std::string_view input) {
    const auto nl = input.find('\n');
    if (nl == std::string_view::npos)
        return;
    const std::string secret(input.substr(0, nl));
    const std::string_view text = input.substr(nl + 1);
    const auto unheld = base::secret_spans_in_line(text);
    base::SecretHold hold({secret});
    if (!covers(base::secret_spans_in_line(text), unheld))
        std::abort();
    // Values masked wherever they stand (short ones only as whole tokens; a '*' splits them).
    const bool anywhere = !hold.empty() && secret.size() >= base::kMinKnownSecretBytes &&
                          secret.find_first_of("*\r\n") == std::string::npos;
    for (const bool address : {false, true}) {
        const std::string masked =
            address ? base::mask_secrets_in_address(text) : base::mask_secrets_in_line(text);
        if (anywhere && masked.find(secret) != std::string::npos)
            std::abort();
        const std::string again =
            address ? base::mask_secrets_in_address(masked) : base::mask_secrets_in_line(masked);
        if (again != masked)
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
    switch (data[0] % 5) {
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
        case 3:
            mask_credentials(input);
            break;
        default:
            mask_held(input);
            break;
    }
    return 0;
}
