#include "base/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace quillmar::base {
namespace {

constexpr std::string_view kFffd = "\xEF\xBF\xBD";

std::string replaced(int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += kFffd;
    return out;
}

struct Case {
    std::string_view bytes;
    bool valid;
    std::string lossy;           // utf8_lossy
    std::u32string code_points;  // decode_utf8_lossy
};

// One table for the decoder, the checker and both lossy conversions.
TEST(Utf8, DecodesStrictlyAndReplacesEachMaximalSubpart) {
    const std::string fffd1 = replaced(1);
    const Case cases[] = {
        {"", true, "", U""},
        {"plain", true, "plain", U"plain"},
        {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true, "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
         U"\u00E9\u20AC\U0001F600"},
        {"\xF4\x8F\xBF\xBF", true, "\xF4\x8F\xBF\xBF", U"\U0010FFFF"},
        // Overlong forms: no valid sequence starts with C0, or with E0 80.
        {"\xC0\xA0", false, replaced(2), U"\uFFFD\uFFFD"},
        {"\xE0\x80\x80", false, replaced(3), U"\uFFFD\uFFFD\uFFFD"},
        {"\xF0\x80\x80\x80", false, replaced(4), U"\uFFFD\uFFFD\uFFFD\uFFFD"},
        // A surrogate, and a value above U+10FFFF.
        {"\xED\xA0\x80", false, replaced(3), U"\uFFFD\uFFFD\uFFFD"},
        {"\xF4\x90\x80\x80", false, replaced(4), U"\uFFFD\uFFFD\uFFFD\uFFFD"},
        // A start that could still have become valid is one subpart.
        {"\xE0\xA0", false, fffd1, U"\uFFFD"},
        {"a\xF0\x9F\x98", false, "a" + fffd1, U"a\uFFFD"},
        {"\xE2\x82"
         "b",
         false, fffd1 + "b", U"\uFFFDb"},
        // Bytes that never start a sequence, and a stray continuation byte.
        {"\xF5\xFF\x80", false, replaced(3), U"\uFFFD\uFFFD\uFFFD"},
        {"\xC3\xA9\xA9", false, "\xC3\xA9" + fffd1, U"\u00E9\uFFFD"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.bytes)));
        EXPECT_EQ(is_valid_utf8(c.bytes), c.valid);
        EXPECT_EQ(utf8_lossy(c.bytes), c.lossy);
        EXPECT_EQ(decode_utf8_lossy(c.bytes), c.code_points);
        EXPECT_EQ(encode_utf8(decode_utf8_lossy(c.bytes)), c.lossy);
    }
}

TEST(Utf8, TellsATruncatedSequenceFromABadOne) {
    struct One {
        std::string_view bytes;
        std::size_t length;
        bool valid;
        bool truncated;
    };
    const One cases[] = {
        {"A", 1, true, false},         {"\xE2\x82\xAC!", 3, true, false},
        {"\xE2\x82", 2, false, true},  {"\xF0", 1, false, true},
        {"\xE2\x41", 1, false, false}, {"\xE0\x80\x80", 1, false, false},
        {"\x80", 1, false, false},     {"\xC1", 1, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.bytes)));
        const Utf8Sequence s = decode_utf8(c.bytes);
        EXPECT_EQ(s.length, c.length);
        EXPECT_EQ(s.valid, c.valid);
        EXPECT_EQ(s.truncated, c.truncated);
    }
}

TEST(Utf8, TrimsUnicodeWhiteSpaceButNeverInvalidBytes) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {" \t\r\na b\n", "a b"},
        {"\xE3\x80\x80 a\xC2\xA0", "a"},             // ideographic space, NBSP
        {"\xE2\x80\xA8x\xE2\x80\xAF", "x"},          // line separator, narrow NBSP
        {"\xC0\xA0x\xC0\xA0", "\xC0\xA0x\xC0\xA0"},  // an overlong NBSP is no space
        {"\xE0\x80\xA0x", "\xE0\x80\xA0x"},
        {"x \xA0", "x \xA0"},  // a stray continuation byte
        {"\xC2\xA0\xC2\xA0", ""},
        {"\xE2\x80\x8B"
         "a",
         "\xE2\x80\x8B"
         "a"},  // zero width space is not white space
    };
    for (const auto& [in, out] : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(in)));
        EXPECT_EQ(trim_unicode_whitespace(in), out);
    }
}

TEST(Utf8, CutsPrefixesAtCharacterBoundaries) {
    const std::string text = "a\xC3\xA9\xE2\x82\xAC";  // 1 + 2 + 3 bytes
    const std::pair<std::size_t, std::string_view> cases[] = {
        {0, ""}, {1, "a"}, {2, "a"}, {3, "a\xC3\xA9"}, {5, "a\xC3\xA9"}, {6, text}, {99, text},
    };
    for (const auto& [bytes, prefix] : cases) {
        EXPECT_EQ(utf8_prefix(text, bytes), prefix) << bytes;
    }
}

}  // namespace
}  // namespace quillmar::base
