/*
 * Holds the one table that ties each permission kind to its name, its display text and the names
 * accepted for it, and turns statuses and errors into text. Names, the list of all kinds and
 * parsing all read this table. Parsing lower-cases its input first and then compares it exactly
 * with the accepted names. Nothing here changes after its first use, so the functions share no
 * mutable state.
 */
#include "system-permissions/permission.hpp"

#include <clocale>
#include <cwctype>
#include <locale.h>

#include <fmt/format.h>

#include "base/util/utf8.hpp"

namespace system_permissions {

namespace {

// The views point at string literals, so they stay valid for the whole run and can be handed out
// freely.
struct KindInfo {
    PermissionKind kind;
    std::string_view name;
    std::string_view display;
    std::array<std::string_view, 4> aliases;  // accepted names, empty slots unused
};

// Rows must stand in the order of the enum, because info() uses the kind's value as the index.
// Aliases must be lower case, since they are compared with lowered input, and unique across rows,
// since the first match wins. A missing row would still compile and leave an empty last entry.
constexpr std::array<KindInfo, kPermissionKindCount> kKinds = {{
    {PermissionKind::accessibility, "accessibility", "Accessibility", {"accessibility"}},
    {PermissionKind::screen_recording, "screen_recording", "Screen Recording", {"screen_recording"}},
    {PermissionKind::microphone, "microphone", "Microphone", {"microphone"}},
    {PermissionKind::camera, "camera", "Camera", {"camera"}},
    {PermissionKind::notifications, "notifications", "Notifications", {"notifications"}},
    {PermissionKind::speech_recognition, "speech_recognition", "Speech Recognition",
     {"speech", "speech_recognition"}},
    {PermissionKind::location, "location", "Location", {"location"}},
    {PermissionKind::apple_script, "apple_script", "AppleScript", {"apple_script", "applescript"}},
    {PermissionKind::mirel_code, "mirel_code", "RoverIzuv", {"roverizuv", "mirel_code"}},
    {PermissionKind::claude_code, "claude_code", "Claude Code", {"claude_code", "claudecode"}},
    {PermissionKind::file_system_read, "file_system_read", "File System (Read)",
     {"file_system_read", "filesystem_read", "file_access", "file_access_read"}},
    {PermissionKind::file_system_write, "file_system_write", "File System (Write)",
     {"file_system_write", "filesystem_write", "file_access_write"}},
    {PermissionKind::clipboard, "clipboard", "Clipboard", {"clipboard"}},
    {PermissionKind::keyboard_monitoring, "keyboard_monitoring", "Keyboard Monitoring",
     {"keyboard_monitoring", "keyboard"}},
    {PermissionKind::network, "network", "Network", {"network"}},
}};

// `kind` must be a declared enumerator, as the index is not checked: camera has the value 3 and so
// reads the fourth row.
const KindInfo& info(PermissionKind kind) {
    return kKinds[static_cast<std::size_t>(kind)];
}

// A locale object of its own keeps lower-casing independent of the process's global locale. It is
// created once, on first use, and kept until the program ends.
locale_t utf8_locale() {
    static locale_t loc = [] {
        locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
        // newlocale returns null where C.UTF-8 is not installed; the plain C locale then takes its
        // place.
        return l ? l : newlocale(LC_CTYPE_MASK, "C", nullptr);
    }();
    return loc;
}

}  // namespace

// Built from the table, so its order is the table's order and a new row appears here by itself.
const std::array<PermissionKind, kPermissionKindCount>& all_permission_kinds() {
    static const auto kinds = [] {
        std::array<PermissionKind, kPermissionKindCount> out{};
        for (std::size_t i = 0; i < kKinds.size(); ++i)
            out[i] = kKinds[i].kind;
        return out;
    }();
    return kinds;
}

std::string_view display_name(PermissionKind kind) {
    return info(kind).display;
}

std::string_view kind_name(PermissionKind kind) {
    return info(kind).name;
}

std::string to_lower_unicode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // Goes through the text one code point at a time; both branches move `pos` forward, so the
    // loop ends on malformed input too.
    for (std::size_t pos = 0; pos < text.size();) {
        std::size_t len = base::utf8_sequence_at(text, pos);
        if (len == 0) {
            // Only one byte is passed over, so a valid sequence right after a bad byte is still
            // recognised.
            out += text[pos++];
            continue;
        }
        char32_t c = base::utf8_code_point(text, pos, len);
        pos += len;
        // ASCII needs no locale: 'A' is 65 and becomes 97, 'a'.
        if (c < 0x80) {
            out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : static_cast<char>(c);
        } else if (c == 0x130) {  // İ lower-cases to i + combining dot above
            out += 'i';
            base::append_utf8(out, 0x307);
        } else {
            base::append_utf8(out, static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), utf8_locale())));
        }
    }
    return out;
}

// "AppleScript" is lowered to "applescript" and matches the second alias of its row. Spaces are
// not trimmed or replaced, so the display text "Screen Recording" is not accepted while
// "SCREEN_RECORDING" is.
base::Result<PermissionKind> parse_permission_kind(std::string_view name) {
    const std::string lowered = to_lower_unicode(name);
    for (const auto& k : kKinds)
        for (auto alias : k.aliases)
            if (!alias.empty() && alias == lowered)
                return k.kind;
    return base::fail("Unknown permission: {}", name);
}

std::string_view status_name(PermissionStatus status) {
    switch (status) {
        case PermissionStatus::NotDetermined:
            return "NotDetermined";
        case PermissionStatus::Authorized:
            return "Authorized";
        case PermissionStatus::Denied:
            return "Denied";
        case PermissionStatus::Restricted:
            return "Restricted";
        case PermissionStatus::Unavailable:
            return "Unavailable";
    }
    // Reached only by a value outside the enum. With no default label in the switch, compilers can
    // warn when a new status has no case.
    return "Unavailable";
}

// std::visit needs an overload for every alternative, so a new error type without a text here does
// not compile. Timeout{5000} gives "Permission request timed out after 5000ms".
std::string PermissionError::display() const {
    struct Visitor {
        std::string operator()(const NotSupported& e) const {
            return fmt::format("Permission '{}' is not supported on this platform", e.permission);
        }
        std::string operator()(const Timeout& e) const {
            return fmt::format("Permission request timed out after {}ms", e.ms);
        }
        std::string operator()(const DeniedByUser&) const { return "Permission was denied by user"; }
        std::string operator()(const PermanentlyDenied&) const {
            return "Permission permanently denied, requires manual intervention in system settings";
        }
        std::string operator()(const ServiceUnavailable& e) const {
            return fmt::format("System service unavailable: {}", e.text);
        }
        std::string operator()(const SettingsOpenFailed& e) const {
            return fmt::format("Failed to open settings: {}", e.text);
        }
        std::string operator()(const PlatformError& e) const {
            return fmt::format("Platform API error: {}", e.text);
        }
        std::string operator()(const InvalidStatus& e) const {
            return fmt::format("Invalid permission status value: {}", e.value);
        }
        std::string operator()(const Cancelled&) const {
            return "Permission request was cancelled by user";
        }
        std::string operator()(const Unknown& e) const {
            return fmt::format("Unknown permission error: {}", e.text);
        }
    };
    return std::visit(Visitor{}, value);
}

}  // namespace system_permissions
