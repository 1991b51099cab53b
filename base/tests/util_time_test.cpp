#include "base/util/time.hpp"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono;

base::SystemTime at(sys_days day, nanoseconds since_midnight) {
    return time_point_cast<system_clock::duration>(day + since_midnight);
}

const sys_days kDay = 2024y / January / 15d;
const nanoseconds kClock = hours(10) + minutes(30);

TEST(Rfc3339, FractionUsesOnlyTheDigitsTheNanosecondsNeed) {
    struct Case {
        std::int64_t nanos;
        const char* z;
    };
    const Case cases[] = {
        {0, "2024-01-15T10:30:00Z"},
        {123'000'000, "2024-01-15T10:30:00.123Z"},
        {1'500'000, "2024-01-15T10:30:00.001500Z"},
        {100'000, "2024-01-15T10:30:00.000100Z"},
        {1, "2024-01-15T10:30:00.000000001Z"},
        {999'999'999, "2024-01-15T10:30:00.999999999Z"},
    };
    for (const auto& c : cases) {
        const auto tp = at(kDay, kClock + nanoseconds(c.nanos));
        EXPECT_EQ(base::format_rfc3339_z(tp), c.z) << c.nanos;
        std::string offset = c.z;
        offset.replace(offset.size() - 1, 1, "+00:00");
        EXPECT_EQ(base::format_rfc3339_offset(tp), offset) << c.nanos;
    }
}

TEST(Rfc3339, EveryFieldKeepsItsWidthAcrossTheClocksRange) {
    struct Case {
        sys_days day;
        nanoseconds clock;
        const char* z;
    };
    const Case cases[] = {
        {1700y / January / 1d, nanoseconds(0), "1700-01-01T00:00:00Z"},
        {2261y / December / 31d, hours(23) + minutes(59) + seconds(59) + nanoseconds(5),
         "2261-12-31T23:59:59.000000005Z"},
        {1969y / December / 31d, hours(9) + minutes(8) + seconds(7), "1969-12-31T09:08:07Z"},
        {2026y / May / 6d, milliseconds(7), "2026-05-06T00:00:00.007Z"},
    };
    for (const auto& c : cases) {
        std::string out = "at ";
        base::append_rfc3339_z(out, at(c.day, c.clock));
        EXPECT_EQ(out, std::string("at ") + c.z);
    }
}

TEST(Rfc3339, MicrosFormAlwaysHasSixDigitsAndTruncates) {
    EXPECT_EQ(base::format_rfc3339_micros(at(kDay, kClock)), "2024-01-15T10:30:00.000000Z");
    EXPECT_EQ(base::format_rfc3339_micros(at(kDay, kClock + nanoseconds(999'999'999))),
              "2024-01-15T10:30:00.999999Z");
    EXPECT_EQ(base::format_rfc3339_micros(at(sys_days(1969y / December / 31d), hours(23))),
              "1969-12-31T23:00:00.000000Z");
}

TEST(Rfc3339, UtcDateChangesExactlyAtMidnight) {
    const auto before = at(kDay, hours(24) - microseconds(1));
    const auto after = at(kDay, hours(24));
    EXPECT_EQ(base::format_utc_date(before), "2024-01-15");
    EXPECT_EQ(base::format_utc_date(after), "2024-01-16");
}

TEST(Rfc3339, ParseRoundTripsAndAppliesOffsets) {
    for (std::int64_t n : {0LL, 123'000'000LL, 1'500'000LL, 7LL}) {
        const auto tp = at(kDay, kClock + nanoseconds(n));
        EXPECT_EQ(base::parse_rfc3339(base::format_rfc3339_z(tp)).value(), tp);
        EXPECT_EQ(base::parse_rfc3339(base::format_rfc3339_offset(tp)).value(), tp);
    }
    EXPECT_EQ(base::parse_rfc3339("2024-01-15T12:30:00+02:00").value(), at(kDay, kClock));
    EXPECT_EQ(base::parse_rfc3339("2024-01-15t05:00:00.5-05:30").value(),
              at(kDay, kClock + milliseconds(500)));
}

TEST(Rfc3339, ParseRejectsMalformedText) {
    for (const char* bad :
         {"", "2024-01-15", "2024-01-15T10:30:00", "2024-02-30T10:30:00Z", "2024-01-15T24:00:00Z",
          "2024-01-15T10:30:60Z", "2024-01-15T10:30:00.Z", "2024-01-15T10:30:00Zjunk",
          "2024-01-15T10:30:00+0200", "2024-1-15T10:30:00Z", "２024-01-15T10:30:00Z"}) {
        EXPECT_FALSE(base::parse_rfc3339(bad).has_value()) << bad;
    }
}

}  // namespace
