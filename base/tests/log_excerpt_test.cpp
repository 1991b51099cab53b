// Excerpts of outside text: masked before they are cut, cut at character boundaries, and lines
// kept to a bound however long they run.
#include "base/log/excerpt.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "base/tests/secret_cuts.hpp"

namespace base::log {
namespace {

TEST(LogExcerpt, NoPartOfACredentialAcrossTheCutIsKept) {
    for (const auto unit : {CutUnit::Bytes, CutUnit::Chars}) {
        for (const auto& c : test::credentials_across(60)) {
            const std::string got = masked_excerpt(c.text, 60, "... (truncated)", unit);
            EXPECT_FALSE(test::shows_part_of(got, test::kCutPassword)) << c.label << ": " << got;
            EXPECT_TRUE(got.ends_with("... (truncated)")) << c.label;
        }
    }
}

TEST(LogExcerpt, CutsAtCharactersAndMarksTheCut) {
    std::string wide;
    for (int i = 0; i < 10; ++i)
        wide += "字";  // three bytes each
    const std::pair<std::string, std::string> bytes_cases[] = {
        {"short", "short"},
        {wide, "字字字…"},                     // 10 bytes end inside the fourth character
        {"token=abcd", "token=***"},           // not longer than the limit
        {"token=abcdefghijkl", "token=***…"},  // longer, though the mask shortened it
        {"token=abcdefghijkl x y", "token=*** …"},
    };
    for (const auto& [text, want] : bytes_cases)
        EXPECT_EQ(masked_excerpt(text, 10, "…"), want) << text;
    EXPECT_EQ(masked_excerpt(wide, 4, "…", CutUnit::Chars), "字字字字…");
    EXPECT_EQ(masked_excerpt(wide, 10, "…", CutUnit::Chars), wide);
}

TEST(LogExcerpt, BoundedLinesKeepTheStartAndCountTheRest) {
    BoundedLines lines(4);
    std::vector<std::pair<std::string, std::size_t>> got;
    const auto emit = [&got](std::string_view kept, std::size_t total) {
        got.emplace_back(std::string(kept), total);
        return kept != "stop";
    };
    EXPECT_TRUE(lines.feed("ab\nlonger th", emit));
    EXPECT_TRUE(lines.feed("an four\n\nte", emit));
    EXPECT_TRUE(lines.pending());
    EXPECT_TRUE(lines.finish(emit));
    EXPECT_FALSE(lines.pending());
    EXPECT_TRUE(lines.finish(emit));  // nothing begun: nothing emitted
    EXPECT_FALSE(lines.feed("stop\nnever", emit));
    EXPECT_EQ(got, (std::vector<std::pair<std::string, std::size_t>>{
                       {"ab", 2}, {"long", 16}, {"te", 2}, {"stop", 4}}));
}

}  // namespace
}  // namespace base::log
