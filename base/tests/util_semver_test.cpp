#include "base/util/semver.hpp"

#include <gtest/gtest.h>

namespace {

using base::SemVer;

SemVer v(const char* text) {
    auto parsed = SemVer::parse(text);
    EXPECT_TRUE(parsed.has_value()) << text;
    return parsed.value_or(SemVer{});
}

TEST(SemVer, ParsesPartsAndPrintsThemBack) {
    const auto x = v("1.22.333-rc.1.x-y+build.5.sha-abc");
    EXPECT_EQ(x.major, 1u);
    EXPECT_EQ(x.minor, 22u);
    EXPECT_EQ(x.patch, 333u);
    EXPECT_EQ(x.pre, (std::vector<std::string>{"rc", "1", "x-y"}));
    EXPECT_EQ(x.build, (std::vector<std::string>{"build", "5", "sha-abc"}));
    EXPECT_EQ(x.to_string(), "1.22.333-rc.1.x-y+build.5.sha-abc");
    EXPECT_EQ(v("18446744073709551615.0.0").major, 18446744073709551615ull);
}

TEST(SemVer, RejectsMalformedVersions) {
    for (const char* bad : {"", "1", "1.2", "1.2.3.4", "v1.2.3", "01.2.3", "1.02.3", "1.2.03",
                            "1.2.3-", "1.2.3+", "1.2.3-01", "1.2.3-a..b", "1.2.3-a_b", "1.2.3+a..b",
                            " 1.2.3", "1.2.3 ", "-1.2.3", "1.2.x", "18446744073709551616.0.0"}) {
        EXPECT_FALSE(SemVer::parse(bad).has_value()) << bad;
    }
    EXPECT_TRUE(SemVer::parse("1.2.3-0a").has_value());  // alphanumeric may start with 0
}

TEST(SemVer, PrecedenceFollowsTheStandardOrder) {
    const char* ordered[] = {"1.0.0-alpha",  "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                             "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",       "1.0.0",
                             "1.0.1",        "1.9.0",         "1.10.0",           "2.0.0"};
    for (std::size_t i = 0; i + 1 < std::size(ordered); ++i) {
        EXPECT_LT(v(ordered[i]), v(ordered[i + 1])) << ordered[i] << " < " << ordered[i + 1];
        EXPECT_GT(v(ordered[i + 1]), v(ordered[i]));
    }
    EXPECT_EQ(v("1.0.0+a"), v("1.0.0+b"));
    EXPECT_LT(v("1.0.0-2"), v("1.0.0-10"));
    EXPECT_LT(v("1.0.0-10"), v("1.0.0-9a"));  // numeric below alphanumeric
}

// Versions as tools print them: what does not read as a number counts 0, a pre-release is ignored.
TEST(SemVer, LenientReleasesCompareByTheirNumbers) {
    const std::tuple<std::string, std::string, bool> at_least[] = {
        {"22.14.0", "22.0.0", true}, {"0.4.30", "0.5.0", false}, {"0.5.0-beta", "0.5.0", true},
        {"22", "22.0.0", true},      {"v22.1.0", "1.0.0", false}, {" 1 . 2 .3", "1.2.3", true},
        {"", "0.0.0", true},         {"1.2.x", "1.2.1", false},   {"4294967296.0.0", "1.0.0", false},
        {"1.10.0", "1.9.0", true},   {"1.2.3.4", "1.2.3", true},  {"1.2.3", "1.2.4", false},
    };
    for (const auto& [version, required, want] : at_least)
        EXPECT_EQ(base::version_at_least(version, required), want) << version << " >= " << required;
    EXPECT_EQ(SemVer::release_of("0.5.0-beta+b"), v("0.5.0"));
    EXPECT_LT(v("22.0.0-rc.1"), SemVer::release_of("22.0.0"));
}

}  // namespace
