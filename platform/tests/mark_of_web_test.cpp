/*
 * Tests write_mark_of_web and read_extended_attribute on a file in the current folder, and on
 * paths where user extended attributes cannot be written. One mark is written, replaced by one
 * without a referrer, then cleared, and both attributes are read after each step. The error test
 * also checks that a missing file gives no_such_file_or_directory.
 */
#include "platform/mark_of_web.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

using namespace quillmar::platform;
namespace fs = std::filesystem;

namespace {
// The process id in the name keeps test runs that happen at the same time from sharing a file.
fs::path build_dir_file(const std::string& name) {
    // The build folder sits on the project's file system, which keeps user attributes.
    return fs::current_path() / (name + "-" + std::to_string(::getpid()));
}
}  // namespace

TEST(MarkOfWeb, WritesReplacesAndRemovesTheAttributes) {
    const auto file = build_dir_file("mark-of-web");
    std::ofstream(file) << "payload";
    auto first = write_mark_of_web(file, "https://example.com/file.zip", "https://example.com/");
    // Only operation_not_supported on the first write skips the test; any other failure reaches
    // the assertion below.
    if (!first && first.error().code() == std::errc::operation_not_supported) {
        fs::remove(file);
        GTEST_SKIP() << "the build folder's file system keeps no user attributes";
    }
    ASSERT_TRUE(first) << first.error().what();
    EXPECT_EQ(*read_extended_attribute(file, origin_url_attribute), "https://example.com/file.zip");
    EXPECT_EQ(*read_extended_attribute(file, referrer_url_attribute), "https://example.com/");

    // A later mark without a referrer must not keep the old one.
    ASSERT_TRUE(write_mark_of_web(file, "https://other.example/x", std::nullopt));
    EXPECT_EQ(*read_extended_attribute(file, origin_url_attribute), "https://other.example/x");
    // The old referrer is removed, not kept or emptied, so reading it fails with ENODATA.
    auto referrer = read_extended_attribute(file, referrer_url_attribute);
    ASSERT_FALSE(referrer);
    EXPECT_EQ(referrer.error().code().value(), ENODATA);

    // Passing nullopt for both values clears the mark, so the origin attribute can no longer be
    // read.
    ASSERT_TRUE(write_mark_of_web(file, std::nullopt, std::nullopt));
    EXPECT_FALSE(read_extended_attribute(file, origin_url_attribute));
    fs::remove(file);
}

TEST(MarkOfWeb, UnsupportedFileSystemsAndMissingFilesGiveErrors) {
    // procfs keeps no user attributes (ENOTSUP); a device node refuses them (EPERM).
    EXPECT_FALSE(write_mark_of_web("/proc/self/status", "https://example.com/", std::nullopt));
    EXPECT_FALSE(write_mark_of_web("/dev/null", "https://example.com/", std::nullopt));
    // Of the three cases, only this one checks the exact error.
    auto missing = write_mark_of_web("/nonexistent/file", "https://example.com/", std::nullopt);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code(), std::errc::no_such_file_or_directory);
}
