/*
 * Supplies the fixed configuration and decides what a page may ask for. build_config runs once
 * behind app_config, which hands out the same object from then on. page_may_call takes a plugin
 * command apart and looks it up in kGrants through granted, so a plugin command absent from that
 * table is refused. The window icon is computed rather than loaded, and the default icon is that
 * same drawing at kIconSize.
 */
#include "zudad-ozizu-zavavu/config/app_config.hpp"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <utility>

namespace zudad::config {
namespace {

// Release signing key of the project (public half; the secret half never enters the source tree).
constexpr std::string_view kUpdaterPubkey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgRDhDOTIyQzk5N0NCNDE4OApSV1NJUWN1WHlTTEoy"
    "RXN4UGpJcWhQejNpQ1pQSW9FOTEwL0lTTTFtbTN6cFFIOGVkUVQrNXUrWgo=";

// Sets the updater and the command-line arguments; the window keeps the defaults of WindowConfig.
AppConfig build_config() {
    AppConfig c;
    c.updater.endpoints = {
        "https://mirror.mirel.example/zudad-ozizu-zavavu/latest/latest.json",
        "https://code.mirel.example/mirel/zudad-ozizu-zavavu/releases/latest/download/latest.json",
    };
    c.updater.pubkey = std::string(kUpdaterPubkey);
    // The array's length is fixed at two in AppConfig. A third entry does not compile until that
    // is raised, and a length above the number of entries leaves nameless arguments at the end.
    c.cli_args = {{
        {"tab", "t", true, "指定启动后跳转的 Tab 页面"},
        {"minimized", "m", false, "启动时最小化到系统托盘"},
    }};
    return c;
}

// An initializer_list does not own its elements. The lists in kGrants last because the table has
// static storage; a Grant filled in a function and returned would point to dead elements.
struct Grant {
    std::string_view module;
    std::initializer_list<std::string_view> commands;
};

// The default permission sets of the core parts and of the plugins the page uses, resolved.
// secret and platform are this application's stand-ins for the system keychain and for the
// page's own HTTP calls.
const Grant kGrants[] = {
    {"app",
     {"bundle_type", "identifier", "name", "version", "register_listener", "remove_listener",
      "framework_version"}},
    {"event", {"emit", "emit_to", "listen", "unlisten"}},
    {"image", {"new", "from_bytes", "from_path", "rgba", "size"}},
    {"menu",
     {"new", "append", "prepend", "insert", "remove", "remove_at", "items", "get", "popup",
      "create_default", "set_as_app_menu", "set_as_window_menu", "set_as_help_menu_for_nsapp",
      "set_as_windows_menu_for_nsapp", "text", "set_text", "is_enabled", "set_enabled",
      "set_accelerator", "is_checked", "set_checked", "set_icon"}},
    {"path",
     {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename",
      "is_absolute"}},
    {"resources", {"close"}},
    {"tray",
     {"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip", "set_title",
      "set_visible", "set_temp_dir_path", "set_icon_as_template", "set_show_menu_on_left_click"}},
    {"webview",
     {"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"}},
    {"window",
     {"get_all_windows", "scale_factor", "inner_position", "outer_position", "inner_size",
      "outer_size", "is_fullscreen", "is_minimized", "is_maximized", "is_focused",
      "is_decorated", "is_resizable", "is_maximizable", "is_minimizable", "is_closable",
      "is_visible", "is_enabled", "is_always_on_top", "title", "theme", "current_monitor",
      "primary_monitor", "monitor_from_point", "available_monitors", "cursor_position",
      "internal_toggle_maximize"}},
    {"dialog", {"ask", "confirm", "message", "open", "save"}},
    {"opener", {"open_url", "reveal_item_in_dir"}},
    {"process", {"exit", "restart"}},
    {"shell", {"open"}},
    {"store",
     {"load", "get_store", "set", "get", "has", "delete", "clear", "reset", "keys", "values",
      "entries", "length", "reload", "save"}},
    {"updater", {"check", "download", "install", "download_and_install"}},
    {"secret", {"get", "set", "delete"}},
    {"platform", {"post_json"}},
};

// Both names must match exactly, case included: "shell" with "open" is granted, "shell" with
// "Open" is not. An unknown module matches no row and is refused.
bool granted(std::string_view module, std::string_view command) {
    return std::any_of(std::begin(kGrants), std::end(kGrants), [&](const Grant& g) {
        return g.module == module && std::find(g.commands.begin(), g.commands.end(), command) !=
                                         g.commands.end();
    });
}

}  // namespace

const AppConfig& app_config() {
    // Built on the first call, which the language makes safe among threads; the reference stays
    // valid until the program ends.
    static const AppConfig config = build_config();
    return config;
}

// Expects a positive size. The buffer starts as zeros, so a pixel the loop skips stays fully
// transparent.
std::vector<std::uint8_t> window_icon_rgba(int size) {
    // A dark rounded tile with a light ring, drawn on a 32-unit grid and sampled at each pixel's
    // centre: readable on light and dark panels.
    std::vector<std::uint8_t> px(static_cast<std::size_t>(size) * size * 4);
    // Grid units per pixel: 1.0 at size 32, 0.5 at size 64, so the shape constants below hold for
    // every size.
    const double unit = kIconSize / static_cast<double>(size);
    for (int y = 0; y < size; ++y) {
        for (int x = 0; x < size; ++x) {
            auto* p = &px[static_cast<std::size_t>((y * size + x) * 4)];
            // Half a pixel is added to reach its centre, then half the grid is taken off to put
            // the origin in the middle: at size 32, x = 0 gives -15.5.
            double cx = (x + 0.5) * unit - kIconSize / 2.0, cy = (y + 0.5) * unit - kIconSize / 2.0;
            // Distance beyond an inner square reaching 10 units each way. Within 6 units of it (36
            // is 6 squared) lies the tile, which gives edges at 16 and rounded corners. At size 32
            // the corner pixel has 5.5 on both axes, 60.5 in sum, and is outside; the middle of
            // the left edge has 30.25 and is inside.
            double ex = std::max(0.0, std::abs(cx) - 10.0), ey = std::max(0.0, std::abs(cy) - 10.0);
            bool inside_tile = ex * ex + ey * ey <= 36.0;
            double r2 = cx * cx + cy * cy;
            // Squared distances save a square root. The outer radius 9.5 stays below the inner
            // square's 10, so the tile's rounding never cuts the ring.
            bool ring = r2 >= 6.0 * 6.0 && r2 <= 9.5 * 9.5;
            if (!inside_tile)
                continue;
            std::uint8_t v = ring ? 0xfa : 0x18;
            p[0] = v;
            p[1] = v;
            p[2] = ring ? 0xfa : 0x1b;
            p[3] = 0xff;
        }
    }
    return px;
}

const std::array<std::uint8_t, kIconSize * kIconSize * 4>& default_window_icon_rgba() {
    static const auto icon = [] {
        std::array<std::uint8_t, kIconSize * kIconSize * 4> px{};
        auto drawn = window_icon_rgba(kIconSize);
        // The copy fits exactly, since both sides hold kIconSize * kIconSize * 4 = 4096 bytes; the
        // array must grow with the constant.
        std::copy(drawn.begin(), drawn.end(), px.begin());
        return px;
    }();
    return icon;
}

bool page_may_call(std::string_view command, std::string_view window_label,
                   bool from_embedded_assets) {
    constexpr std::string_view prefix = "plugin:";
    if (!command.starts_with(prefix))
        return true;
    // Tested before the name is parsed, so another window or a page from elsewhere gets no plugin
    // command at all, whatever the table grants.
    if (window_label != "main" || !from_embedded_assets)
        return false;
    auto rest = command.substr(prefix.size());
    // Splits at the first bar: "plugin:event|listen" becomes "event" and "listen". A further bar
    // stays in the command, so "plugin:store|get|x" asks for "get|x" and is refused.
    auto bar = rest.find('|');
    if (bar == std::string_view::npos)
        return false;
    return granted(rest.substr(0, bar), rest.substr(bar + 1));
}

bool opener_url_allowed(std::string_view url) {
    for (std::string_view p : {"mailto:", "tel:", "http://", "https://"}) {
        // The length test must come first, because std::equal reads as many characters from url as
        // the prefix has.
        if (url.size() >= p.size() &&
            std::equal(p.begin(), p.end(), url.begin(), [](char a, char b) {
                // Only the address is lowered, so the prefixes in the list must be written in
                // lower case. The arithmetic covers ASCII letters and ignores the locale.
                return a == (b >= 'A' && b <= 'Z' ? static_cast<char>(b - 'A' + 'a') : b);
            }))
            return true;
    }
    return false;
}

}  // namespace zudad::config
