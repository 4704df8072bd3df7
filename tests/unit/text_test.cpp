// UTF-8 reading and Base64.

#include <gtest/gtest.h>

#include "utils/text/base64.h"
#include "utils/text/utf8.h"

namespace vantrel {
namespace {

// Each row pairs raw bytes with the code point they must give, or nullopt where decoding must
// refuse them.
TEST(Utf8, NextCodePointTakesShortestFormsOnly) {
    struct Case {
        std::string bytes;
        std::optional<uint32_t> cp;
    };
    const Case cases[] = {
        {"A", 0x41},
        {"\xC3\xA9", 0xE9},
        {"\xE4\xB8\xAD", 0x4E2D},
        {"\xF0\x9F\x98\x80", 0x1F600},
        {"\xF4\x8F\xBF\xBF", 0x10FFFF},
        {"\xEF\xBF\xBE", 0xFFFE},            // a noncharacter is still UTF-8
        {"\xC0\xAF", std::nullopt},          // overlong "/"
        {"\xE0\x80\xAF", std::nullopt},      // overlong, three bytes
        {"\xED\xA0\x80", std::nullopt},      // surrogate
        {"\xF4\x90\x80\x80", std::nullopt},  // above U+10FFFF
        {"\xE4\xB8", std::nullopt},          // cut short
        {"\x80", std::nullopt},              // continuation byte first
        {"\xC3(", std::nullopt},             // bad continuation
        {"\xFF", std::nullopt},
    };
    for (const auto& c : cases) {
        size_t i = 0;
        EXPECT_EQ(text::NextCodePoint(c.bytes, i), c.cp) << testing::PrintToString(c.bytes);
        // Success moves the index past the whole sequence, 3 for E4 B8 AD. Refusal leaves it at 0,
        // so a looping caller has to step over the bad byte itself.
        EXPECT_EQ(i, c.cp ? c.bytes.size() : 0u) << testing::PrintToString(c.bytes);
    }
}

TEST(Utf8, XmlTextAllowsOnlyXmlCharacters) {
    EXPECT_TRUE(text::IsXmlText("a\tb\n\r\xE4\xB8\xAD\xF0\x9F\x98\x80"));
    EXPECT_TRUE(text::IsXmlText(""));
    // The explicit length 3 keeps the NUL inside the string; the bare literal would end after "a"
    // and pass. U+FFFE decodes in the test above yet is refused here, since XML allows fewer
    // characters than UTF-8.
    for (const std::string& bad : {std::string("a\0b", 3), std::string("\x01"), std::string("\xEF\xBF\xBE"),
                                   std::string("\xEF\xBF\xBF"), std::string("\xFF"), std::string("\xED\xA0\x80")})
        EXPECT_FALSE(text::IsXmlText(bad)) << testing::PrintToString(bad);
}

TEST(Base64, EncodesWithPadding) {
    EXPECT_EQ(text::Base64Encode(""), "");
    EXPECT_EQ(text::Base64Encode("f"), "Zg==");
    EXPECT_EQ(text::Base64Encode("fo"), "Zm8=");
    EXPECT_EQ(text::Base64Encode("foo"), "Zm9v");
    // 00 FF 0A splits into the 6-bit values 0, 15, 60 and 10, which are A, P, 8 and K.
    EXPECT_EQ(text::Base64Encode(std::string("\0\xff\n", 3)), "AP8K");
}

}  // namespace
}  // namespace vantrel
