#include "core/download/json_reader.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quillmar::core::json {
namespace {

using namespace std::string_literals;

TEST(JsonReader, LongBadTokenGivesShortPositionedError) {
    // The lexer quotes the whole bad token in its description; a long one must neither crash the
    // reader nor end up whole in the error.
    for (const std::string& text :
         {"{" + std::string(4000, '\t') + "x", "[\"" + std::string(100000, 'a'),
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

TEST(JsonReader, NulByteIsRefusedWherePlaced) {
    struct Case {
        std::string text;
        std::string error;  // empty: accepted
    };
    const Case cases[] = {
        {"{\"a\":1}\0garbage {"s, "unexpected NUL byte at line 1 column 7"},
        {"{\"a\":1}\n\0"s, "unexpected NUL byte at line 2 column 0"},
        {"[1,\0 2]"s, "unexpected NUL byte at line 1 column 3"},
        {"\"a\0b\""s, "unexpected NUL byte at line 1 column 2"},
        {"\"a\\u0000b\""s, ""},
    };
    for (const auto& c : cases) {
        auto parsed = parse(c.text);
        if (c.error.empty()) {
            ASSERT_TRUE(parsed) << parsed.error();
            EXPECT_EQ(parsed->text, "a\0b"s);
        } else {
            ASSERT_FALSE(parsed) << c.error;
            EXPECT_EQ(parsed.error(), c.error);
        }
    }
    // A fault before the NUL byte is reported as itself.
    auto earlier = parse("[x\0]"s);
    ASSERT_FALSE(earlier);
    EXPECT_EQ(earlier.error().find("NUL"), std::string::npos) << earlier.error();
}

TEST(JsonReader, ManyMembersAndDuplicates) {
    std::string text = "{";
    constexpr int members = 100000;
    for (int i = 0; i < members; ++i) {
        text += (i ? ",\"m" : "\"m") + std::to_string(i) + "\":0";
    }
    // Each name is checked against the others in constant time: a comparison with every earlier
    // member took tens of seconds here.
    auto parsed = parse(text + "}");
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(parsed->members.size(), std::size_t{members});

    auto repeated = parse(text + ",\"m5\":1}");
    ASSERT_FALSE(repeated);
    EXPECT_TRUE(repeated.error().starts_with("duplicate field `m5` at line 1 column "))
        << repeated.error();
    // The same name in two different objects is no repetition.
    EXPECT_TRUE(parse(R"({"a":{"a":1,"b":{"a":2}},"b":[{"a":1},{"a":1}]})"));
}

}  // namespace
}  // namespace quillmar::core::json
