#include "base/ascii.hpp"

#include "tests/support/locale.hpp"

#include <gtest/gtest.h>

#include <cctype>

namespace quillmar::base {
namespace {

TEST(Ascii, MapsOnlyAsciiLettersWhateverTheLocale) {
    const test::TurkishLocale turkish;
    if (!turkish.active())
        GTEST_SKIP() << turkish.problem();
    // The locale really maps differently: the <cctype> functions leave these alone.
    ASSERT_EQ(std::tolower('I'), 'I');
    ASSERT_EQ(std::toupper('i'), 'i');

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

}  // namespace
}  // namespace quillmar::base
