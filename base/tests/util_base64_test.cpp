/*
 * Pins base64 to the standard alphabet with padding, through known pairs, round trips of binary
 * data and a list of malformed texts to refuse.
 */
#include "base/util/base64.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Base64, Rfc4648VectorsRoundTrip) {
    const std::pair<const char*, const char*> vectors[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [plain, encoded] : vectors) {
        EXPECT_EQ(base::base64_encode(plain), encoded);
        EXPECT_EQ(base::base64_decode(encoded).value(), plain);
    }
}

TEST(Base64, AllByteValuesRoundTrip) {
    std::string bytes;
    for (int i = 0; i < 256; ++i)
        bytes.push_back(static_cast<char>(i));
    // Lengths 0, 85, 170 and 255 leave 0, 1, 2 and 0 bytes after the last group of three, so each
    // padding form occurs.
    for (std::size_t len = 0; len <= bytes.size(); len += 85) {
        const auto part = bytes.substr(bytes.size() - len);
        EXPECT_EQ(base::base64_decode(base::base64_encode(part)).value(), part);
    }
    EXPECT_EQ(base::base64_encode("\xfb\xff"), "+/8=");
}

TEST(Base64, DecodeRejectsAnythingNotCanonical) {
    // "Zh==" has the same first eight bits as "Zg==" ('f') but a set bit among the four left over;
    // accepting it would give one value two encodings.
    for (const char* bad : {"Zg", "Zg=", "Zm9", "Zg==Zg==", "Z===", "====", "Zm9v\n", " Zm9v",
                            "Zm-v", "Zm_v", "Zh==", "Zm9=", "Zm=v", "Zm9vY", "\x80Zm9"}) {
        EXPECT_FALSE(base::base64_decode(bad).has_value()) << bad;
    }
}

}  // namespace
