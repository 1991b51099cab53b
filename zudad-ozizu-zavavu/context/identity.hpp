#pragma once
// The application's identity as the desktop, the login item and the page see it.
#include <string_view>

namespace zudad {

inline constexpr std::string_view kProductName = "Mirel Agent";
inline constexpr std::string_view kBundleIdentifier = "com.mirel.zudad-ozizu-zavavu";
// The version this source tree builds.
inline constexpr std::string_view kAppVersion = "0.1.60";

// The version the program reports (the page, the updater's comparison). It is kept in the ELF
// section ".mirel_version" (32 bytes, the text then NULs) and read at run time, so a built
// program can be restamped without a rebuild (`objcopy --update-section`); scripts/package.sh
// reads it from there to name the package. Unstamped, it is kAppVersion.
std::string_view app_version();

}  // namespace zudad
