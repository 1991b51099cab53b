#pragma once
// Reading what a login shell printed: terminal escapes removed, the PATH line of an environment
// dump found between the markers. Kept free of Result types so the fuzz build can compile it.
#include <optional>
#include <string>
#include <string_view>

namespace zudad {

// The marker the dump script prints before and after `env`.
inline constexpr std::string_view kEnvDumpMarker = "_SHELL_ENV_DELIMITER_";

// Drops ANSI/VT escape, control, OSC, DCS/SOS/PM/APC sequences and every other control
// character (tab and carriage return included); keeps printable text and line feeds.
std::string strip_terminal_escapes(std::string_view text);

struct EnvDumpScan {
    bool has_marker = false;
    std::optional<std::string> path;  // the value of the last "PATH=" line between the markers
};
EnvDumpScan scan_env_dump(std::string_view output);

}  // namespace zudad
