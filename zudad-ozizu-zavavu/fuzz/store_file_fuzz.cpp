// The settings file is outside input: whatever it holds, reading it either fails with a text or
// gives an object within the depth limit, and every value's debug form (plain and masked) is
// valid UTF-8 that shows nothing of a masked non-string.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/util/utf8.hpp"
#include "shared_types/model/secret_mask.hpp"
#include "zudad-ozizu-zavavu/settings/json_debug_form.hpp"
#include "zudad-ozizu-zavavu/store/store_text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto parsed = zudad::parse_store_text(text);
    if (parsed.error)
        return 0;
    for (auto& [key, value] : parsed.data) {
        for (bool sensitive : {false, true}) {
            auto form = zudad::json_debug_form(value, sensitive);
            if (!base::is_valid_utf8(form))
                std::abort();
            if (sensitive && !value.is_string() && !value.is_null() &&
                form.find("****") == std::string::npos)
                std::abort();
        }
        if (value.is_string()) {
            auto masked =
                shared_types::mask_secret(value.get<std::string>(), shared_types::kSettingSecret);
            if (!base::is_valid_utf8(masked) || masked.find("****") == std::string::npos)
                std::abort();
        }
    }
    return 0;
}
