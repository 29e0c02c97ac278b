/*
 * Tests the feed reader and newer_release on bodies given directly, with no network. The helper
 * check reads a body, requires it to be a valid feed, and compares its release with kEngineVersion
 * under a fixed page URL. Tables cover which version texts count as newer and how they are shown,
 * shapes that mean no release, the array forms of objects, and the reader's error texts, each of
 * which must name a line.
 */
#include "engine/update/update_feed.hpp"

#include <gtest/gtest.h>

namespace quillmar::engine {
namespace {

constexpr std::string_view kPage = "https://updates.example/quillmar/";

// A body that fails to read records a failure and yields none, so the remaining cases still run.
std::optional<UpdateInfo> check(std::string_view body) {
    const auto feed = read_update_feed(body);
    EXPECT_TRUE(feed.has_value()) << body << ": " << feed.error().message();
    if (!feed) {
        return std::nullopt;
    }
    // The engine's own version must parse, since the result is dereferenced.
    return newer_release(*feed, *parse_version(kEngineVersion), kPage);
}

TEST(UpdateFeed, VersionsAgainstTheEngine) {
    struct Case {
        std::string_view version;
        std::optional<std::string_view> shown;  // none: no update
    };
    const Case cases[] = {
        {"0.1.0", std::nullopt},
        {"v0.1.0", std::nullopt},
        {"0.0.9", std::nullopt},
        {"0.1.1", "0.1.1"},
        {"V0.2", "0.2"},
        {"1", "1"},
        {"0.1.1-beta.2", "0.1.1-beta.2"},
        {"0.1.0+build.7", std::nullopt},
        {"0.1.0.9", std::nullopt},
        {"0.1.x", std::nullopt},
        {"1..2", std::nullopt},
        {"4294967296.0.0", std::nullopt},
        {"vV2.0.0 ", "2.0.0 "},
    };
    for (const auto& c : cases) {
        const std::string body = R"({"windows": {"version": ")" + std::string(c.version) +
                                 R"(", "url": "https://dl/x"}})";
        const auto info = check(body);
        if (!c.shown) {
            EXPECT_FALSE(info.has_value()) << c.version;
            continue;
        }
        ASSERT_TRUE(info.has_value()) << c.version;
        EXPECT_EQ(info->version, *c.shown);
        EXPECT_EQ(info->page_url, kPage);
        EXPECT_EQ(info->download_url, "https://dl/x");
    }
}

TEST(UpdateFeed, ShapesThatMeanNoRelease) {
    // "[null]" is the one-element array form with no release; whitespace around the value is
    // allowed.
    for (const char* body : {R"({"windows": null})", R"({})", R"({"linux": {"version": "9.0"}})",
                             R"([null])", " \n{\"windows\":null}\t\n"}) {
        EXPECT_FALSE(check(body).has_value()) << body;
    }
}

TEST(UpdateFeed, ArrayFormsAndOptionalUrl) {
    // Feed and Release both in array form: [release] and [version, url], where a null url means no
    // installer.
    auto info = check(R"([["0.3.0", null]])");
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->version, "0.3.0");
    EXPECT_EQ(info->download_url, std::nullopt);
    // Unknown members such as "extra" are skipped.
    info = check(R"({"windows": {"version": "0.3.0"}, "extra": [1, 2]})");
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->download_url, std::nullopt);
    info = check(R"({"windows": ["0.4.0", "https://dl/y"]})");
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->download_url, "https://dl/y");
}

TEST(UpdateFeed, ErrorsOfTheReader) {
    struct Case {
        std::string_view body;
        std::string_view starts_with;
    };
    // An empty prefix accepts any message; trailing text after the value, an empty body and plain
    // text must still report a line.
    const Case cases[] = {
        {R"({"windows": {"url": "x"}})", "missing field `version`"},
        {R"({"windows": {"version": 1}})", "invalid type: integer `1`, expected a string"},
        {R"({"windows": null, "windows": null})", "duplicate field `windows`"},
        {R"({"windows": {"version": "1", "version": "2"}})", "duplicate field `version`"},
        {R"("windows")", "invalid type: string \"windows\", expected struct Feed"},
        {R"([])", "invalid length 0, expected struct Feed with 1 element"},
        {R"({"windows": ["1"]})", "invalid length 1, expected struct Release with 2 elements"},
        {R"({"windows": null} x)", ""},
        {"", ""},
        {"Service is fine", ""},
    };
    for (const auto& c : cases) {
        const auto feed = read_update_feed(c.body);
        ASSERT_FALSE(feed.has_value()) << c.body;
        EXPECT_TRUE(feed.error().message().starts_with(c.starts_with))
            << c.body << " -> " << feed.error().message();
        EXPECT_NE(feed.error().message().find(" at line "), std::string::npos)
            << feed.error().message();
    }
}

}  // namespace
}  // namespace quillmar::engine
