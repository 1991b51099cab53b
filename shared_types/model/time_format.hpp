#pragma once
// RFC 3339 text of UTC times as the progress messages and status answers carry them.
#include <chrono>
#include <string>

namespace shared_types {

using UtcTime = std::chrono::sys_time<std::chrono::nanoseconds>;

inline UtcTime utc_now() {
    return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

// "2024-01-15T10:30:00.123Z": a fraction only when there is one, with 3, 6 or 9 digits (the
// fewest of these that hold the nanoseconds exactly).
std::string format_rfc3339_utc(UtcTime t);

// Same text with the offset written "+00:00" instead of "Z".
std::string format_rfc3339_offset(UtcTime t);

}  // namespace shared_types
