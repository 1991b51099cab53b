/*
 * Cuts nanosecond UTC times to the base clock's duration and leaves the RFC 3339 text to the base
 * formatters.
 */
#include "shared_types/model/time_format.hpp"

#include "base/util/time.hpp"

namespace shared_types {

std::string format_rfc3339_utc(UtcTime t) {
    return base::format_rfc3339_z(std::chrono::time_point_cast<base::SystemTime::duration>(t));
}

std::string format_rfc3339_offset(UtcTime t) {
    return base::format_rfc3339_offset(std::chrono::time_point_cast<base::SystemTime::duration>(t));
}

}  // namespace shared_types
