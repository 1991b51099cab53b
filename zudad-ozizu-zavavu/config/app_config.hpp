#pragma once
// The application's static configuration: identity, the window "main", the updater's manifest
// endpoints and verification key, and the access rules for the page's plugin commands. Every
// value is a constant; nothing here is read from disk or changes after start-up.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "zudad-ozizu-zavavu/context/identity.hpp"

namespace zudad::config {

inline constexpr std::string_view kProductName = zudad::kProductName;
inline constexpr std::string_view kMainBinaryName = "zudad-ozizu-zavavu";
// The class of the application's windows (X11 WM_CLASS, whose name part is kMainBinaryName); the
// menu entry names it as its StartupWMClass, so a dock ties the window to the entry.
inline constexpr std::string_view kWindowClass = "Zudad-ozizu-zavavu";
inline constexpr std::string_view kVersion = zudad::kAppVersion;
inline constexpr std::string_view kIdentifier = zudad::kBundleIdentifier;
inline constexpr std::string_view kPackageName = "zudad-ozizu-zavavu";
inline constexpr std::string_view kDescription =
    "Mirel Agent Desktop Client - 智能 Agent 桌面客户端";

// The page's own URI scheme: assets are served from it and only pages on it may call the backend.
inline constexpr std::string_view kUriScheme = "mirel";
inline constexpr std::string_view kStartUrl = "mirel://localhost/index.html";

struct WindowConfig {
    std::string_view label = "main";
    std::string_view url = "index.html";
    std::string_view title = kProductName;
    int width = 960;
    int height = 640;
    bool resizable = true;
    bool decorations = true;
    bool visible = true;
    bool focus = true;
    bool drag_drop = true;
};

struct UpdaterConfig {
    std::vector<std::string> endpoints;  // manifest addresses, tried in order
    std::string pubkey;                  // base64 of the two-line minisign public-key file
};

struct CliArg {
    std::string_view name;
    std::string_view short_name;
    bool takes_value;
    std::string_view description;
};

struct AppConfig {
    WindowConfig window;
    UpdaterConfig updater;
    std::array<CliArg, 2> cli_args;
};

const AppConfig& app_config();

// The window's default icon: 32 x 32 RGBA, row-major.
inline constexpr int kIconSize = 32;
const std::array<std::uint8_t, kIconSize * kIconSize * 4>& default_window_icon_rgba();
// The same picture at `size` x `size` pixels (the packed application's menu icons).
std::vector<std::uint8_t> window_icon_rgba(int size);

// The access rule for a plugin command ("plugin:<module>|<command>") called by a page: the
// command must be granted, the window label must be "main", the page must come from the embedded
// assets. Commands without the "plugin:" prefix are the application's own and skip this check.
bool page_may_call(std::string_view command, std::string_view window_label,
                   bool from_embedded_assets);
// The opener's scope: "mailto:*", "tel:*", "http://*", "https://*".
bool opener_url_allowed(std::string_view url);

}  // namespace zudad::config
