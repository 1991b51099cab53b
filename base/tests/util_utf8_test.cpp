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

// "aé中😀": characters of 1, 2, 3 and 4 bytes starting at 0, 1, 3 and 6; 10 bytes in all.
TEST(Utf8, CutsMoveToTheNearestCharacterBoundary) {
    const std::string text = "a\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80";
    struct Case {
        std::size_t pos, floor, ceil;
    };
    const Case cases[] = {
        {0, 0, 0}, {1, 1, 1},  {2, 1, 3},  {3, 3, 3},    {4, 3, 6},    {5, 3, 6},
        {6, 6, 6}, {7, 6, 10}, {9, 6, 10}, {10, 10, 10}, {99, 10, 10},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(base::utf8_floor(text, c.pos), c.floor) << c.pos;
        EXPECT_EQ(base::utf8_ceil(text, c.pos), c.ceil) << c.pos;
        EXPECT_TRUE(
            base::is_valid_utf8(std::string_view(text).substr(0, base::utf8_floor(text, c.pos))));
    }
    // Stray continuation bytes: the cut still never lands on one, and stays in range.
    EXPECT_EQ(base::utf8_floor("\x80\x80\x80", 2), 0u);
    EXPECT_EQ(base::utf8_ceil("a\x80\x80", 1), 3u);

    const std::pair<std::size_t, std::size_t> chars[] = {{0, 0}, {1, 1},  {2, 3},
                                                         {3, 6}, {4, 10}, {5, 10}};
    for (const auto& [n, bytes] : chars)
        EXPECT_EQ(base::utf8_chars_prefix(text, n), bytes) << n;
}

TEST(Utf8, DecodeAndEncodeAgreeOnEveryLengthAndRefuseMalformedInput) {
    const std::pair<std::string, char32_t> singles[] = {
        {"\x7F", 0x7F},
        {"\xC2\x80", 0x80},
        {"\xDF\xBF", 0x7FF},
        {"\xE0\xA0\x80", 0x800},
        {"\xEF\xBF\xBF", 0xFFFF},
        {"\xF0\x90\x80\x80", 0x10000},
        {"\xF4\x8F\xBF\xBF", 0x10FFFF},
    };
    for (const auto& [bytes, cp] : singles) {
        ASSERT_EQ(base::utf8_sequence_at(bytes, 0), bytes.size());
        EXPECT_EQ(base::utf8_code_point(bytes, 0, bytes.size()), cp);
        EXPECT_EQ(base::decode_utf8(bytes), std::u32string(1, cp));
        std::string encoded;
        base::append_utf8(encoded, cp);
        EXPECT_EQ(encoded, bytes);
    }
    EXPECT_EQ(base::decode_utf8("a\xC3\xA9"), std::u32string(U"a\u00E9"));
    EXPECT_EQ(base::decode_utf8(""), std::u32string());
    for (const char* bad :
         {"\xC0\xAF", "\xE2\x82", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\x80", "a\xFF"})
        EXPECT_FALSE(base::decode_utf8(bad)) << bad;
}

}  // namespace
