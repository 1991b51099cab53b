// Names, statuses and error texts of the permission vocabulary.
#include "system-permissions/permission.hpp"

#include <gtest/gtest.h>

namespace system_permissions {
namespace {

// Each row goes through parse_permission_kind: one with a kind must parse to it, one holding
// nullopt must be refused. Matching folds case but does not trim, so "camera" with a space before
// or after it fails.
TEST(PermissionModel, ParseAcceptsEveryAliasInAnyCaseAndRefusesTheRestVerbatim) {
    struct Case {
        const char* name;
        std::optional<PermissionKind> kind;
    };
    // Several spellings may share a kind: file_access and file_access_read both give
    // file_system_read, so a file name without a direction means reading. The KELVIN SIGN literal
    // is split in two because \xAA directly followed by the e of "eyboard" would be read as one
    // longer hex escape.
    const Case cases[] = {
        {"accessibility", PermissionKind::accessibility},
        {"SCREEN_RECORDING", PermissionKind::screen_recording},
        {"File_Access", PermissionKind::file_system_read},
        {"file_access_read", PermissionKind::file_system_read},
        {"filesystem_write", PermissionKind::file_system_write},
        {"speech", PermissionKind::speech_recognition},
        {"Speech_Recognition", PermissionKind::speech_recognition},
        {"AppleScript", PermissionKind::apple_script},
        {"RoverIzuv", PermissionKind::mirel_code},
        {"mirel_code", PermissionKind::mirel_code},
        {"ClaudeCode", PermissionKind::claude_code},
        {"keyboard", PermissionKind::keyboard_monitoring},
        {"\xE2\x84\xAA" "eyboard", PermissionKind::keyboard_monitoring},  // KELVIN SIGN → k
        {"network", PermissionKind::network},
        {" camera", std::nullopt},
        {"camera ", std::nullopt},
        {"Webcam", std::nullopt},
        {"", std::nullopt},
        {"file access", std::nullopt},
    };
    for (const auto& c : cases) {
        // Names the row in the failure output, since all rows share the same assertions.
        SCOPED_TRACE(c.name);
        auto parsed = parse_permission_kind(c.name);
        if (c.kind) {
            // ASSERT ends the test before *parsed is read from a failed result. The streamed error
            // is evaluated just when the assertion fails, which is when an error exists.
            ASSERT_TRUE(parsed) << parsed.error().message;
            EXPECT_EQ(*parsed, *c.kind);
        } else {
            ASSERT_FALSE(parsed);
            // The input is echoed untouched, so " camera" is reported with two spaces after the
            // colon.
            EXPECT_EQ(parsed.error().message, std::string("Unknown permission: ") + c.name);
        }
    }
}

TEST(PermissionModel, EveryKindParsesFromItsOwnNameAndHasADisplayName) {
    for (auto kind : all_permission_kinds()) {
        // A failed parse compares unequal to any kind, so this also catches a name the parser does
        // not know.
        EXPECT_EQ(parse_permission_kind(kind_name(kind)), kind);
        EXPECT_FALSE(display_name(kind).empty());
    }
    EXPECT_EQ(display_name(PermissionKind::file_system_read), "File System (Read)");
    EXPECT_EQ(display_name(PermissionKind::mirel_code), "RoverIzuv");
    // Ä and Ö lie outside ASCII, so a byte-wise ASCII lowering would leave them as they are and
    // fail here.
    EXPECT_EQ(to_lower_unicode("File System (Read) ÄÖ"), "file system (read) äö");
}

TEST(PermissionModel, StatusAndErrorTexts) {
    EXPECT_EQ(status_name(PermissionStatus::NotDetermined), "NotDetermined");
    EXPECT_EQ(status_name(PermissionStatus::Authorized), "Authorized");
    EXPECT_EQ(status_name(PermissionStatus::Unavailable), "Unavailable");
    using E = PermissionError;
    // Rows with a payload check that it lands in the text: Timeout{30000} must read "30000ms", and
    // InvalidStatus{-1} must keep its sign.
    const std::pair<PermissionError, const char*> cases[] = {
        {E{E::NotSupported{"camera"}}, "Permission 'camera' is not supported on this platform"},
        {E{E::Timeout{30000}}, "Permission request timed out after 30000ms"},
        {E{E::DeniedByUser{}}, "Permission was denied by user"},
        {E{E::PermanentlyDenied{}},
         "Permission permanently denied, requires manual intervention in system settings"},
        {E{E::ServiceUnavailable{"x"}}, "System service unavailable: x"},
        {E{E::SettingsOpenFailed{"no program"}}, "Failed to open settings: no program"},
        {E{E::PlatformError{"y"}}, "Platform API error: y"},
        {E{E::InvalidStatus{-1}}, "Invalid permission status value: -1"},
        {E{E::Cancelled{}}, "Permission request was cancelled by user"},
        {E{E::Unknown{"z"}}, "Unknown permission error: z"},
    };
    for (const auto& [error, text] : cases)
        EXPECT_EQ(error.display(), text);
}

}  // namespace
}  // namespace system_permissions
