// Decoding fetched text by its declared charset.
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "agent_runner/utils/text_decode.hpp"

namespace agent_runner {
namespace {

// Checks how fetched bytes become UTF-8: a charset is taken from the content type, its label is
// mapped to an encoding, and the bytes are decoded with it. A byte order mark outranks the label,
// and an absent or unknown label means UTF-8. Malformed input yields replacement characters in the
// returned text, so decoding has no error result to handle.
TEST(AttachmentDecode, LabelsMatchWithoutCaseOrSurroundingSpace) {
    struct Case {
        const char* label;
        std::optional<std::string_view> encoding;
    };
    // Labels and names follow the WHATWG Encoding Standard, hence latin1 and us-ascii giving
    // windows-1252. Outer blanks are ignored, but the one inside "utf 8" is not.
    const Case cases[] = {
        {"utf-8", "UTF-8"},
        {"UTF8", "UTF-8"},
        {" GBK\t", "GBK"},
        {"gb2312", "GBK"},
        {"x-gbk", "GBK"},
        {"GB18030", "gb18030"},
        {"latin1", "windows-1252"},
        {"ISO-8859-1", "windows-1252"},
        {"us-ascii", "windows-1252"},
        {"shift_jis", "Shift_JIS"},
        {"euc-kr", "EUC-KR"},
        {"utf-16", "UTF-16LE"},
        {"iso-2022-kr", "replacement"},
        {"koi8-r", "KOI8-R"},
        {"utf-32", std::nullopt},
        {"gbk2", std::nullopt},
        {"", std::nullopt},
        {"utf 8", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(encoding_for_label(c.label), c.encoding) << c.label;
}

TEST(AttachmentDecode, CharsetParameterOfContentType) {
    struct Case {
        const char* content_type;
        std::optional<std::string> charset;
    };
    // The value comes back as written, without quotes and not yet mapped to an encoding. A
    // semicolon inside a quoted value does not end the parameter, so the charset after name="a;b"
    // is found.
    const Case cases[] = {
        {"text/plain; charset=GBK", "GBK"},
        {"text/plain;charset=\"gb2312\"", "gb2312"},
        {"text/html; q=1; CHARSET=utf-8 ", "utf-8"},
        {"text/plain; name=\"a;b\"; charset=koi8-r", "koi8-r"},
        {"text/plain", std::nullopt},
        {"", std::nullopt},
        {"text/plain; format=flowed", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(content_type_charset(c.content_type), c.charset) << c.content_type;
}

TEST(AttachmentDecode, DecodesLegacyEncodingsToUtf8) {
    struct Case {
        const char* label;
        // A std::string and not a pointer, so that the UTF-16 rows can hold NUL bytes with an
        // explicit length.
        std::string bytes;
        std::string text;
    };
    // In the last two rows, x-user-defined moves byte 0x80 to U+F780, which is EF 9E 80 in UTF-8,
    // and iso-2022-kr yields a single U+FFFD for the whole input.
    const Case cases[] = {
        {"GBK", "\xD6\xD0\xCE\xC4\xB2\xE2\xCA\xD4", "中文测试"},
        {"gb2312", "abc \xD6\xD0\xCE\xC4", "abc 中文"},
        {"gbk", "\xA2\xE3", "€"},  // GBK is decoded as gb18030, which has the euro sign
        {"koi8-r", "\xF0\xD2\xC9\xD7\xC5\xD4", "Привет"},
        {"windows-1251", "\xCF\xF0\xE8\xE2\xE5\xF2", "Привет"},
        {"shift_jis", "\x93\xFA\x96\x7B\x8C\xEA", "日本語"},
        {"euc-kr", "\xC7\xD1\xB1\xB9\xBE\xEE", "한국어"},
        {"big5", "\xA4\xA4\xA4\xE5", "中文"},
        {"iso-8859-1", "\xE9\x80", "é€"},  // latin1 means windows-1252
        {"utf-16le", std::string("h\0i\0", 4), "hi"},
        {"utf-16be", std::string("\0h\0i", 4), "hi"},
        {"x-user-defined", "a\x80", "a\xEF\x9E\x80"},
        {"iso-2022-kr", "anything", "\xEF\xBF\xBD"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(decode_text(c.bytes, c.label), c.text) << c.label;
}

TEST(AttachmentDecode, ByteOrderMarkOverridesTheLabelAndIsDropped) {
    // The label contradicts the mark here and in the next line; in the third there is no label,
    // and FE FF selects big-endian.
    EXPECT_EQ(decode_text("\xEF\xBB\xBFhi", "gbk"), "hi");
    EXPECT_EQ(decode_text(std::string("\xFF\xFEh\0i\0", 6), "utf-8"), "hi");
    EXPECT_EQ(decode_text(std::string("\xFE\xFF\0h\0i", 6), std::nullopt), "hi");
}

TEST(AttachmentDecode, InvalidSequencesBecomeReplacementCharacters) {
    const std::string fffd = "\xEF\xBF\xBD";
    // Absent or unknown label: UTF-8.
    EXPECT_EQ(decode_text("a\xFF"
                          "b",
                          std::nullopt),
              "a" + fffd + "b");
    // Each byte starts a sequence that the next does not continue, so there are two replacements,
    // not one.
    EXPECT_EQ(decode_text("\xD6\xD0", "no-such-charset"), fffd + fffd);
    // A GBK lead byte before a byte that cannot trail it, and one cut off at the end.
    EXPECT_EQ(decode_text("\x81 a\xD6\xD0\xD6", "gbk"), fffd + " a中" + fffd);
    // An odd byte at the end of UTF-16.
    EXPECT_EQ(decode_text(std::string("h\0i", 3), "utf-16le"), "h" + fffd);
    EXPECT_EQ(decode_text("", "gbk"), "");
}

}  // namespace
}  // namespace agent_runner
