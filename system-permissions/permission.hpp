#pragma once
// The vocabulary of privacy permissions: kinds, statuses, the records of a check and a request,
// request options and the library's errors.
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.hpp"

namespace system_permissions {

using SystemTime = std::chrono::system_clock::time_point;

enum class PermissionKind : std::uint8_t {
    accessibility,
    screen_recording,
    microphone,
    camera,
    notifications,
    speech_recognition,
    location,
    apple_script,
    mirel_code,
    claude_code,
    file_system_read,
    file_system_write,
    clipboard,
    keyboard_monitoring,
    network,
};
inline constexpr std::size_t kPermissionKindCount = 15;

// All kinds in their numeric order.
const std::array<PermissionKind, kPermissionKindCount>& all_permission_kinds();
// "Accessibility", "Screen Recording", "File System (Read)", …
std::string_view display_name(PermissionKind kind);
// The member's own name: "screen_recording".
std::string_view kind_name(PermissionKind kind);

// Lower-cases the whole name (Unicode) and matches it against every accepted name; a failure is
// "Unknown permission: {name as received}".
base::Result<PermissionKind> parse_permission_kind(std::string_view name);

// Unicode lower-casing of a UTF-8 text (invalid bytes pass through unchanged).
std::string to_lower_unicode(std::string_view text);

enum class PermissionStatus : std::uint8_t { NotDetermined, Authorized, Denied, Restricted, Unavailable };
// "NotDetermined", "Authorized", …
std::string_view status_name(PermissionStatus status);

struct PermissionState {
    PermissionKind permission = PermissionKind::accessibility;
    PermissionStatus status = PermissionStatus::NotDetermined;
    bool can_request = true;
    std::optional<SystemTime> granted_at;  // the time of the check, only when Authorized
    friend bool operator==(const PermissionState&, const PermissionState&) = default;
};

struct RequestResult {
    PermissionKind permission = PermissionKind::accessibility;
    bool granted = false;  // exactly when status is Authorized
    PermissionStatus status = PermissionStatus::NotDetermined;
    std::optional<std::string> error_message;
    std::optional<std::string> settings_guide;
    friend bool operator==(const RequestResult&, const RequestResult&) = default;
};

struct RequestOptions {
    bool interactive = false;  // may show the system's own prompt
    std::optional<std::string> reason;
    std::uint64_t timeout_ms = 30'000;
    bool wait_for_answer = true;
};

// The library's errors; display() gives the text the commands pass on.
struct PermissionError {
    struct NotSupported { std::string permission; };
    struct Timeout { std::uint64_t ms; };
    struct DeniedByUser {};
    struct PermanentlyDenied {};
    struct ServiceUnavailable { std::string text; };
    struct SettingsOpenFailed { std::string text; };
    struct PlatformError { std::string text; };
    struct InvalidStatus { std::int32_t value; };
    struct Cancelled {};
    struct Unknown { std::string text; };
    std::variant<NotSupported, Timeout, DeniedByUser, PermanentlyDenied, ServiceUnavailable,
                 SettingsOpenFailed, PlatformError, InvalidStatus, Cancelled, Unknown>
        value;

    std::string display() const;
};

}  // namespace system_permissions
