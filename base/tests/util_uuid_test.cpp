#include "base/util/uuid.hpp"

#include <regex>
#include <set>

#include <gtest/gtest.h>

namespace {

TEST(Uuid, V4HasVersionVariantAndBothForms) {
    const std::regex hyphenated(
        "^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i) {
        const auto u = base::Uuid::new_v4();
        const auto h = u.hyphenated();
        ASSERT_TRUE(std::regex_match(h, hyphenated)) << h;
        std::string without = h;
        std::erase(without, '-');
        EXPECT_EQ(u.simple(), without);
        seen.insert(h);
    }
    EXPECT_EQ(seen.size(), 1000u);
}

TEST(Uuid, ParseAcceptsBothFormsAndRejectsOthers) {
    const auto u = base::Uuid::new_v4();
    EXPECT_EQ(base::Uuid::parse(u.hyphenated()).value(), u);
    EXPECT_EQ(base::Uuid::parse(u.simple()).value(), u);
    EXPECT_EQ(base::Uuid::parse("67E55044-10B1-426F-9247-BB680E5FE0C8")->hyphenated(),
              "67e55044-10b1-426f-9247-bb680e5fe0c8");
    for (const char* bad :
         {"", "67e55044-10b1-426f-9247-bb680e5fe0c", "67e5504410b1-426f-9247-bb680e5fe0c8-",
          "67e55044-10b1-426f-9247-bb680e5fe0cg", "67e55044_10b1_426f_9247_bb680e5fe0c8"}) {
        EXPECT_FALSE(base::Uuid::parse(bad).has_value()) << bad;
    }
}

}  // namespace
