#include "zudad-ozizu-zavavu/context/identity.hpp"

#include <cstring>

namespace zudad {

struct VersionStamp {
    char text[32];
};

constexpr VersionStamp version_stamp_of(std::string_view version) {
    VersionStamp s{};
    for (std::size_t i = 0; i < version.size() && i + 1 < sizeof s.text; ++i)
        s.text[i] = version[i];
    return s;
}
static_assert(kAppVersion.size() < sizeof(VersionStamp::text));

}  // namespace zudad

// In a section of its own, so objcopy finds and replaces exactly these bytes.
extern "C" {
extern const zudad::VersionStamp mirel_version_stamp;
[[gnu::section(".mirel_version"), gnu::used]] const zudad::VersionStamp mirel_version_stamp = zudad::version_stamp_of(zudad::kAppVersion);
}

namespace zudad {

std::string_view app_version() {
    // Hidden from the optimiser, which would otherwise fold the built-in text and miss a stamp.
    const char* text = mirel_version_stamp.text;
    asm("" : "+r"(text));
    return {text, ::strnlen(text, sizeof mirel_version_stamp.text)};
}

}  // namespace zudad
