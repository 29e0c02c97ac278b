#include "base/json_quote.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace quillmar::base {
namespace {

struct Case {
    std::string_view text;
    std::string_view json;
    std::string_view message;
};

TEST(JsonQuote, EscapesEachByteByItsRule) {
    using namespace std::string_view_literals;
    const Case cases[] = {
        {"", R"("")", R"("")"},
        {"a \"b\" \\c", R"("a \"b\" \\c")", R"("a \"b\" \\c")"},
        {"\n\r\t", R"("\n\r\t")", R"("\n\r\t")"},
        {"\b\f", R"("\b\f")", R"("\u{8}\u{c}")"},
        {"\0\x01\x1F"sv, R"("\u0000\u0001\u001f")", R"("\0\u{1}\u{1f}")"},
        {"\x7F", "\"\x7F\"", R"("\u{7f}")"},
        // C1 controls are control characters in a message, plain text in JSON.
        {"\xC2\x85\xC2\x9F", "\"\xC2\x85\xC2\x9F\"", R"("\u{85}\u{9f}")"},
        {"\xC2\xA0\xC3\xA9", "\"\xC2\xA0\xC3\xA9\"", "\"\xC2\xA0\xC3\xA9\""},
        // Invalid UTF-8 passes through; a C2 lead does not swallow the byte after it.
        {"\xC2"
         "A\xFF",
         "\"\xC2"
         "A\xFF\"",
         "\"\xC2"
         "A\xFF\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
        EXPECT_EQ(json_quote(c.text), c.json);
        EXPECT_EQ(message_quote(c.text), c.message);
    }
}

TEST(JsonQuote, AppendsAfterWhatIsThere) {
    std::string out = "{\"k\":";
    append_json_quoted(out, "v\n");
    EXPECT_EQ(out, "{\"k\":\"v\\n\"");
}

}  // namespace
}  // namespace quillmar::base
