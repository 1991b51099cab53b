#include "shared_types/model/time_format.hpp"

#include <cstdlib>

#include <fmt/format.h>

namespace shared_types {
namespace {

std::string format_rfc3339(UtcTime t, std::string_view suffix) {
    using namespace std::chrono;
    const auto day = floor<days>(t);
    const year_month_day ymd{day};
    const hh_mm_ss<nanoseconds> tod{t - day};
    const int y = static_cast<int>(ymd.year());

    std::string out;
    out.reserve(40);
    if (y >= 0 && y <= 9999) {
        fmt::format_to(std::back_inserter(out), "{:04}", y);
    } else {
        fmt::format_to(std::back_inserter(out), "{}{:04}", y < 0 ? '-' : '+', std::abs(y));
    }
    fmt::format_to(std::back_inserter(out), "-{:02}-{:02}T{:02}:{:02}:{:02}",
                   static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                   tod.hours().count(), tod.minutes().count(), tod.seconds().count());
    const auto ns = tod.subseconds().count();
    if (ns != 0) {
        if (ns % 1'000'000 == 0) {
            fmt::format_to(std::back_inserter(out), ".{:03}", ns / 1'000'000);
        } else if (ns % 1'000 == 0) {
            fmt::format_to(std::back_inserter(out), ".{:06}", ns / 1'000);
        } else {
            fmt::format_to(std::back_inserter(out), ".{:09}", ns);
        }
    }
    out += suffix;
    return out;
}

}  // namespace

std::string format_rfc3339_utc(UtcTime t) {
    return format_rfc3339(t, "Z");
}

std::string format_rfc3339_offset(UtcTime t) {
    return format_rfc3339(t, "+00:00");
}

}  // namespace shared_types
