#include "core/download/json_reader.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quillmar::core::json {
namespace {

using namespace std::string_literals;

TEST(JsonReader, LongBadTokenGivesShortPositionedError) {
    // The lexer quotes the whole bad token in its description; a long one must neither crash the
    // reader nor end up whole in the error.
    for (const std::string& text : {"{" + std::string(4000, '\t') + "x",
                                    "[\"" + std::string(100000, 'a'),
                                    "[" + std::string(50000, '1') + "e"}) {
        auto parsed = parse(text);
        ASSERT_FALSE(parsed);
        EXPECT_LT(parsed.error().size(), 300u) << parsed.error();
        EXPECT_NE(parsed.error().find(" at line 1 column "), std::string::npos) << parsed.error();
    }
    auto parsed = parse("{\n  \"a\": tru }");
    ASSERT_FALSE(parsed);
    EXPECT_TRUE(parsed.error().ends_with(" at line 2 column 11")) << parsed.error();
    EXPECT_EQ(parsed.error().find("json.exception"), std::string::npos) << parsed.error();
}

}  // namespace
}  // namespace quillmar::core::json
