#include "platform/browser_manifest.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/support/content.hpp"

namespace quillmar::platform {
namespace {

namespace fs = std::filesystem;

TEST(BrowserManifest, TextNamesTheHostAndTheExtension) {
    const auto text = host_manifest_text("/opt/q/quillmar-host");
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text,
              "{\n"
              "  \"allowed_origins\": [\n"
              "    \"chrome-extension://hkbpjdamofnlgicpeakjbnhfomclpdgi/\"\n"
              "  ],\n"
              "  \"description\": \"Quillmar download manager\",\n"
              "  \"name\": \"tolvex.quillmar\",\n"
              "  \"path\": \"/opt/q/quillmar-host\",\n"
              "  \"type\": \"stdio\"\n"
              "}");
    EXPECT_FALSE(host_manifest_text("/opt/\xff/quillmar-host").has_value());
}

TEST(BrowserManifest, WriterCreatesTheFolderReplacesTheFileAndReportsABlockedFolder) {
    test::TempDir dir;
    // Missing folders are created.
    EXPECT_FALSE(write_host_manifest(dir / "a" / "b", "one"));
    EXPECT_EQ(test::read_file(dir / "a" / "b" / "tolvex.quillmar.json"), "one");
    // An old manifest is replaced whole.
    EXPECT_FALSE(write_host_manifest(dir / "a" / "b", "two"));
    EXPECT_EQ(test::read_file(dir / "a" / "b" / "tolvex.quillmar.json"), "two");
    // A file where the folder should be: the system's error, nothing written.
    test::write_file(dir / "blocked", "x");
    const std::error_code error = write_host_manifest(dir / "blocked" / "hosts", "three");
    EXPECT_TRUE(error);
    EXPECT_FALSE(fs::exists(dir / "blocked" / "hosts"));
}

}  // namespace
}  // namespace quillmar::platform
