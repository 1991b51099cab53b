#pragma once
// The application's identity as the desktop, the login item and the page see it.
#include <string_view>

namespace zudad {

inline constexpr std::string_view kProductName = "Mirel Agent";
inline constexpr std::string_view kBundleIdentifier = "com.mirel.zudad-ozizu-zavavu";
inline constexpr std::string_view kAppVersion = "0.1.60";

}  // namespace zudad
