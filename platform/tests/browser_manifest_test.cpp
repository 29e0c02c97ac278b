#include "platform/browser_manifest.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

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

// The browser starts whatever program the manifest names: folders made for it are the user's
// alone, and whatever is at its name (here a link to a file of the user) is replaced, not
// written through.
TEST(BrowserManifest, FoldersMadeForItArePrivateAndALinkAtItsNameIsReplaced) {
    test::TempDir dir;
    const fs::path folder = dir / "chromium" / "NativeMessagingHosts";
    const mode_t old_mask = ::umask(0);
    const std::error_code error = write_host_manifest(folder, "one");
    ::umask(old_mask);
    ASSERT_FALSE(error) << error.message();
    for (const fs::path& made : {dir / "chromium", folder}) {
        struct stat st {};
        ASSERT_EQ(::stat(made.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0700u) << made;
    }

    test::write_file(dir / "notes", "the user's own");
    fs::remove(folder / "tolvex.quillmar.json");
    fs::create_symlink(dir / "notes", folder / "tolvex.quillmar.json");
    ASSERT_FALSE(write_host_manifest(folder, "two"));
    EXPECT_FALSE(fs::is_symlink(folder / "tolvex.quillmar.json"));
    EXPECT_EQ(test::read_file(folder / "tolvex.quillmar.json"), "two");
    EXPECT_EQ(test::read_file(dir / "notes"), "the user's own");
}

}  // namespace
}  // namespace quillmar::platform
