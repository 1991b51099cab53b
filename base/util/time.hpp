#pragma once
// RFC 3339 text for UTC times, in the forms the API, the progress stream and the logs use.
#include <chrono>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace base {

using SystemTime = std::chrono::system_clock::time_point;

// "2024-01-15T10:30:00Z", with a fraction of 3, 6 or 9 digits only as far as the nanoseconds
// need it: none when zero, 3 for whole milliseconds, 6 for whole microseconds, else 9.
std::string format_rfc3339_z(SystemTime tp);
// The same appended to `out`, without building it piece by piece (the progress stream writes one
// per message).
void append_rfc3339_z(std::string& out, SystemTime tp);

// The same fraction rule with the offset written "+00:00" instead of "Z".
std::string format_rfc3339_offset(SystemTime tp);

// Always six fractional digits and "Z": "2026-12-16T07:08:09.123456Z" (log lines).
std::string format_rfc3339_micros(SystemTime tp);

// "YYYY-MM-DD" of the UTC day of `tp`.
std::string format_utc_date(SystemTime tp);

// Parses "YYYY-MM-DDTHH:MM:SS[.fraction](Z|±HH:MM)"; "t"/"z"/space are accepted as RFC 3339
// allows. Fractions beyond nanoseconds are truncated. Leap second 60 is refused.
Result<SystemTime> parse_rfc3339(std::string_view text);

}  // namespace base
