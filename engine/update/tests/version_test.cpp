/*
 * Checks that parse_version accepts or refuses a table of texts, and that Version orders by major,
 * then minor, then patch through its defaulted comparison.
 */
#include "engine/update/version.hpp"

#include <gtest/gtest.h>

namespace quillmar::engine {
namespace {

TEST(Version, ParseTable) {
    struct Case {
        std::string_view text;
        std::optional<Version> expected;
    };
    // Leading zeros are plain digits, so "007.08.0009" is 7.8.9; 4294967295 is UINT32_MAX and
    // fits, one more does not; "1." and "1.+2" leave an empty part, and "-1.0" is cut to nothing
    // at the "-".
    const Case cases[] = {
        {"0.1.0", Version{0, 1, 0}},
        {"v0.1.0", Version{0, 1, 0}},
        {" Vv1.2.3 ", Version{1, 2, 3}},
        {"V0.2", Version{0, 2, 0}},
        {"1", Version{1, 0, 0}},
        {"0.1.1-beta.2", Version{0, 1, 1}},
        {"0.1.0+build.7", Version{0, 1, 0}},
        {"0.1.0.9", Version{0, 1, 0}},
        {"007.08.0009", Version{7, 8, 9}},
        {"4294967295.0.0", Version{4294967295u, 0, 0}},
        {"0.1.x", std::nullopt},
        {"1..2", std::nullopt},
        {"1.", std::nullopt},
        {"4294967296.0.0", std::nullopt},
        {"", std::nullopt},
        {"v", std::nullopt},
        {"-1.0", std::nullopt},
        {"1.+2", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_version(c.text), c.expected) << c.text;
    }
}

TEST(Version, OrdersByMajorMinorPatch) {
    EXPECT_LT((Version{0, 1, 0}), (Version{0, 1, 1}));
    EXPECT_LT((Version{0, 9, 9}), (Version{1, 0, 0}));
    EXPECT_EQ(parse_version(kEngineVersion), (Version{0, 1, 0}));
}

}  // namespace
}  // namespace quillmar::engine
