/*
 * Turns system clock times into RFC 3339 text in UTC and parses such text back. The formatters
 * with a time of day first pass through split(), which breaks the time point into a calendar date,
 * a clock reading and the leftover nanoseconds; date_time() and adaptive_fraction() then render
 * those parts, while append_rfc3339_z() writes its digits by hand for the common years. Parsing
 * goes left to right over fixed columns, then a fraction and offset of varying length. No state is
 * shared between calls.
 */
#include "base/util/time.hpp"

#include <charconv>
#include <cstdint>

#include <fmt/format.h>

namespace base {
namespace {

using namespace std::chrono;

struct Parts {
    year_month_day date;
    hh_mm_ss<nanoseconds> clock;
    std::int64_t nanos;  // 0..999'999'999
};

// Rounds down to the day instead of towards zero, so the clock part stays non-negative for times
// before 1970: one nanosecond before the epoch becomes 1969-12-31, 23:59:59 and 999'999'999
// nanoseconds.
Parts split(SystemTime tp) {
    const auto ns = time_point_cast<nanoseconds>(tp);
    const auto day = floor<days>(ns);
    const auto since_midnight = ns - day;
    const auto hms = hh_mm_ss<nanoseconds>(since_midnight);
    return {year_month_day(day), hms, hms.subseconds().count()};
}

std::string date_time(const Parts& p) {
    // Years outside 0..9999 take a sign and at least four digits.
    const int y = static_cast<int>(p.date.year());
    // The sign counts towards the width of five: year 10000 gives "+10000" and year -5 gives
    // "-0005".
    const std::string year =
        (y >= 0 && y <= 9999) ? fmt::format("{:04}", y) : fmt::format("{:+05}", y);
    return fmt::format("{}-{:02}-{:02}T{:02}:{:02}:{:02}", year,
                       static_cast<unsigned>(p.date.month()), static_cast<unsigned>(p.date.day()),
                       p.clock.hours().count(), p.clock.minutes().count(),
                       p.clock.seconds().count());
}

std::string adaptive_fraction(std::int64_t nanos) {
    if (nanos == 0) {
        return {};
    }
    // Milliseconds must be tested before microseconds, since a multiple of 1'000'000 also divides
    // by 1'000: 120'000'000 gives ".120", 1'500 gives ".000001500".
    if (nanos % 1'000'000 == 0) {
        return fmt::format(".{:03}", nanos / 1'000'000);
    }
    if (nanos % 1'000 == 0) {
        return fmt::format(".{:06}", nanos / 1'000);
    }
    return fmt::format(".{:09}", nanos);
}

// Reads exactly `n` digits and refuses signs and blanks. A range past the end is a plain failure,
// and `out` is written only on success.
bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
    if (pos + n > s.size()) {
        return false;
    }
    int v = 0;
    for (std::size_t i = pos; i < pos + n; ++i) {
        if (s[i] < '0' || s[i] > '9') {
            return false;
        }
        v = v * 10 + (s[i] - '0');
    }
    out = v;
    return true;
}

}  // namespace

namespace {

// `v` in exactly `width` decimal digits.
void append_digits(std::string& out, std::uint64_t v, std::size_t width) {
    // Holds the 20 digits of the largest 64-bit value, so `width` must not exceed 20.
    char buf[20];
    // Fills from the last digit backwards, which yields the leading zeros: 7 in width 2 becomes
    // "07". Digits beyond `width` are dropped, so callers pass values that fit.
    for (std::size_t i = width; i-- > 0;) {
        buf[i] = static_cast<char>('0' + v % 10);
        v /= 10;
    }
    out.append(buf, width);
}

}  // namespace

void append_rfc3339_z(std::string& out, SystemTime tp) {
    const Parts p = split(tp);
    const int y = static_cast<int>(p.date.year());
    // A sign or a fifth digit does not fit the fixed width of append_digits(), so these years take
    // the slower formatter. Both branches must keep the same layout.
    if (y < 0 || y > 9999) {
        out += date_time(p);
    } else {
        append_digits(out, static_cast<std::uint64_t>(y), 4);
        out += '-';
        append_digits(out, static_cast<unsigned>(p.date.month()), 2);
        out += '-';
        append_digits(out, static_cast<unsigned>(p.date.day()), 2);
        out += 'T';
        append_digits(out, static_cast<std::uint64_t>(p.clock.hours().count()), 2);
        out += ':';
        append_digits(out, static_cast<std::uint64_t>(p.clock.minutes().count()), 2);
        out += ':';
        append_digits(out, static_cast<std::uint64_t>(p.clock.seconds().count()), 2);
    }
    const auto nanos = static_cast<std::uint64_t>(p.nanos);
    if (nanos != 0) {
        out += '.';
        if (nanos % 1'000'000 == 0)
            append_digits(out, nanos / 1'000'000, 3);
        else if (nanos % 1'000 == 0)
            append_digits(out, nanos / 1'000, 6);
        else
            append_digits(out, nanos, 9);
    }
    out += 'Z';
}

std::string format_rfc3339_z(SystemTime tp) {
    std::string out;
    append_rfc3339_z(out, tp);
    return out;
}

std::string format_rfc3339_offset(SystemTime tp) {
    const Parts p = split(tp);
    return date_time(p) + adaptive_fraction(p.nanos) + "+00:00";
}

// Digits below a microsecond are cut off, not rounded, so 999'999'999 ns prints as ".999999" and
// never carries into the seconds.
std::string format_rfc3339_micros(SystemTime tp) {
    const Parts p = split(tp);
    return fmt::format("{}.{:06}Z", date_time(p), p.nanos / 1'000);
}

std::string format_utc_date(SystemTime tp) {
    const auto d = year_month_day(floor<days>(tp));
    return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(d.year()),
                       static_cast<unsigned>(d.month()), static_cast<unsigned>(d.day()));
}

Result<SystemTime> parse_rfc3339(std::string_view s) {
    auto bad = [&] { return fail("invalid RFC 3339 time: {:?}", std::string(s)); };
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
    // The size test has to precede the direct indexing. Twenty is the shortest full form: 19
    // characters of date and time plus a "Z".
    if (!digits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, mo) ||
        s[7] != '-' || !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') ||
        !digits(s, 11, 2, h) || s[13] != ':' || !digits(s, 14, 2, mi) || s[16] != ':' ||
        !digits(s, 17, 2, sec)) {
        return bad();
    }
    const year_month_day date{year{y}, month{static_cast<unsigned>(mo)},
                              day{static_cast<unsigned>(d)}};
    // The digits alone allow impossible dates; ok() refuses 2023-02-29, for example.
    if (!date.ok() || h > 23 || mi > 59 || sec > 59) {
        return bad();
    }
    std::size_t pos = 19;
    std::int64_t nanos = 0;
    if (pos < s.size() && s[pos] == '.') {
        ++pos;
        const std::size_t start = pos;
        // Weight of the next digit in nanoseconds: ".5" adds 500'000'000. After nine digits it
        // reaches 0, so further digits are consumed without effect.
        std::int64_t scale = 100'000'000;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
            nanos += (s[pos] - '0') * scale;
            scale /= 10;
            ++pos;
        }
        if (pos == start) {
            return bad();
        }
    }
    int offset_minutes = 0;
    if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
        ++pos;
    } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
        int oh = 0, om = 0;
        // The hour digits may end exactly at the end of the text, so the bound is checked before
        // the colon is read.
        if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
            !digits(s, pos + 4, 2, om) || oh > 23 || om > 59) {
            return bad();
        }
        offset_minutes = (oh * 60 + om) * (s[pos] == '-' ? -1 : 1);
        pos += 6;
    } else {
        return bad();
    }
    if (pos != s.size()) {
        return bad();
    }
    // The offset is what local time is ahead of UTC, hence subtracted: 10:30:00+02:00 gives 120
    // minutes and 08:30:00 UTC.
    const auto local = sys_days(date) + hours(h) + minutes(mi) + seconds(sec) + nanoseconds(nanos);
    return time_point_cast<system_clock::duration>(local - minutes(offset_minutes));
}

}  // namespace base
