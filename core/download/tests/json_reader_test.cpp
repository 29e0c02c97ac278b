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

TEST(JsonReader, NestingIsLimited) {
    const auto nested = [](int depth) {
        return std::string(static_cast<std::size_t>(depth), '[') +
               std::string(static_cast<std::size_t>(depth), ']');
    };
    EXPECT_TRUE(parse(nested(128)));
    auto deep = parse(nested(129));
    ASSERT_FALSE(deep);
    EXPECT_EQ(deep.error(), "recursion limit exceeded at line 1 column 129");

    std::string objects_text;
    for (int i = 0; i < 500000; ++i) {
        objects_text += "{\"a\":";
    }
    auto objects = parse(objects_text);
    ASSERT_FALSE(objects);
    EXPECT_EQ(objects.error(), "recursion limit exceeded at line 1 column 641");
    EXPECT_FALSE(parse(nested(500000)));  // a whole tree that deep was destroyed by recursion
    EXPECT_FALSE(parse("[{\"a\":"s + nested(127) + "}]"));
}

}  // namespace
}  // namespace quillmar::core::json
