#include "base/ascii.hpp"

#include "tests/support/locale.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <optional>
#include <string_view>
#include <tuple>
#include <vector>

namespace quillmar::base {
namespace {

TEST(Ascii, MapsOnlyAsciiLettersWhateverTheLocale) {
    const test::TurkishLocale turkish;
    if (!turkish.active())
        GTEST_SKIP() << turkish.problem();
    // The locale really maps differently: the <cctype> functions leave these alone. They are
    // called through pointers the optimiser cannot see through, since GCC takes it that tolower
    // never returns an upper-case letter (nor toupper a lower-case one), as in the C locale.
    int (*volatile lower)(int) = [](int c) {
        return std::tolower(c);
    };
    int (*volatile upper)(int) = [](int c) {
        return std::toupper(c);
    };
    ASSERT_EQ(lower('I'), 'I');
    ASSERT_EQ(upper('i'), 'i');

    EXPECT_EQ(ascii_lower("MEDIA.Example.COM"), "media.example.com");
    EXPECT_EQ(ascii_upper("uri=file:"), "URI=FILE:");
    EXPECT_EQ(ascii_lower('I'), 'i');
    EXPECT_EQ(ascii_upper('i'), 'I');
    // Bytes of UTF-8 sequences (here U+0130 and U+0131) are never touched.
    EXPECT_EQ(ascii_lower("\xC4\xB0I"), "\xC4\xB0i");
    EXPECT_EQ(ascii_upper("\xC4\xB1i"), "\xC4\xB1I");

    EXPECT_TRUE(ascii_iequals("Content-TYPE", "content-type"));
    EXPECT_TRUE(ascii_iequals("LINK", "link"));
    EXPECT_FALSE(ascii_iequals("link", "lin"));
    EXPECT_FALSE(ascii_iequals("\xC4\xB0", "\xC4\xB1"));
    EXPECT_FALSE(ascii_iequals("a[", "A{"));  // only letters fold: '[' and '{' differ by 0x20
}

TEST(Ascii, ClassifiesBytesWithoutTheLocale) {
    const test::TurkishLocale turkish;  // the answers must not depend on it
    for (int i = 0; i < 256; ++i) {
        const auto c = static_cast<char>(i);
        SCOPED_TRACE(i);
        const bool digit = i >= '0' && i <= '9';
        const bool alpha = (i >= 'a' && i <= 'z') || (i >= 'A' && i <= 'Z');
        EXPECT_EQ(is_ascii_digit(c), digit);
        EXPECT_EQ(is_ascii_alpha(c), alpha);
        EXPECT_EQ(is_ascii_alnum(c), digit || alpha);
        EXPECT_EQ(is_ascii_space(c), i == ' ' || (i >= 9 && i <= 13));
        const bool token_symbol =
            i != 0 && std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
        EXPECT_EQ(is_http_token_char(c), digit || alpha || token_symbol);
        const bool hex = digit || (i >= 'a' && i <= 'f') || (i >= 'A' && i <= 'F');
        EXPECT_EQ(is_ascii_hex_digit(c), hex);
        if (hex) {
            EXPECT_EQ(hex_digit(static_cast<unsigned>(hex_digit_value(c))), ascii_lower(c));
        }
    }
}

TEST(Ascii, TrimsAsciiWhiteSpaceOnly) {
    const std::tuple<std::string_view, std::string_view, std::string_view> cases[] = {
        // text, trimmed at both ends, trimmed at its end
        {"", "", ""},
        {" \t\r\n\f\va b\v\f\n\r\t ", "a b", " \t\r\n\f\va b"},
        {"\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0"},
        {"   ", "", ""},
    };
    for (const auto& [text, both, end] : cases) {
        EXPECT_EQ(ascii_trim(text), both);
        EXPECT_EQ(ascii_trim_end(text), end);
    }
}

TEST(Ascii, ParsesUnsignedDecimalsWithAnOverflowCheck) {
    const std::pair<std::string_view, std::optional<std::uint64_t>> cases[] = {
        {"0", 0},
        {"+42", 42},
        {"007", 7},
        {"18446744073709551615", UINT64_MAX},
        {"18446744073709551616", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"-1", std::nullopt},
        {"++1", std::nullopt},
        {" 1", std::nullopt},
        {"1 2", std::nullopt},
        {"0x10", std::nullopt},
        {"\xD9\xA3", std::nullopt},  // ARABIC-INDIC DIGIT THREE
    };
    for (const auto& [text, value] : cases) {
        EXPECT_EQ(parse_decimal_u64(text), value) << text;
    }
}

TEST(Ascii, EncodesAndDecodesHex) {
    const std::vector<std::uint8_t> bytes = {0x00, 0x0f, 0xa5, 0xff};
    EXPECT_EQ(to_hex(bytes), "000fa5ff");
    EXPECT_EQ(to_hex({}), "");
    EXPECT_EQ(from_hex("000FA5ff"), bytes);
    EXPECT_EQ(from_hex(""), std::vector<std::uint8_t>{});
    for (const std::string_view bad : {"abc", "zz", "0x", "0g", " 00", "+0"}) {
        EXPECT_FALSE(from_hex(bad)) << bad;
    }
}

}  // namespace
}  // namespace quillmar::base
