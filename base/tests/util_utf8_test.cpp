#include "base/util/utf8.hpp"

#include <gtest/gtest.h>

namespace {

const std::string R = "\xEF\xBF\xBD";

TEST(Utf8, LossyDecodingReplacesEachMaximalInvalidPart) {
    const std::pair<std::string, std::string> cases[] = {
        {"plain ascii", "plain ascii"},
        {"中文 ✅", "中文 ✅"},
        {"a\xFF"
         "b",
         "a" + R + "b"},
        {"\xC0\xAF", R + R},  // overlong lead is never valid
        {"\xE2\x82", R},      // truncated at end: one replacement
        {"\xE2\x82"
         "x",
         R + "x"},
        {"\xED\xA0\x80", R + R + R},               // surrogate
        {"\xF4\x90\x80\x80", R + R + R + R},       // above U+10FFFF
        {"\xF0\x9F\x98", R},                       // truncated emoji
        {"\x80\x80", R + R},                       // stray continuations
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},  // complete emoji
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(base::to_valid_utf8(in), out);
        EXPECT_EQ(base::is_valid_utf8(in), in == out);
    }
}

TEST(Utf8, CompletePrefixHoldsBackOnlyAnUnfinishedTail) {
    EXPECT_EQ(base::complete_utf8_prefix("ab"), 2u);
    EXPECT_EQ(base::complete_utf8_prefix("ab\xE4\xB8"), 2u);  // first two bytes of 中
    EXPECT_EQ(base::complete_utf8_prefix("ab\xE4\xB8\xAD"), 5u);
    EXPECT_EQ(base::complete_utf8_prefix("ab\xFF"), 3u);     // invalid, not unfinished
    EXPECT_EQ(base::complete_utf8_prefix("\xE4\xB8x"), 3u);  // broken, nothing to wait for
}

}  // namespace
