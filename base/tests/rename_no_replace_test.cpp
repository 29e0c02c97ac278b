#include "base/rename_no_replace.hpp"

#include "tests/support/content.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace quillmar::base {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

// Whatever is at the target name stays there as it was, and so does the file to be renamed:
// a rename that replaced it would lose another program's file.
TEST(RenameNoReplace, TakesAFreeNameAndNeverReplacesWhatIsThere) {
    const struct {
        const char* label;
        std::function<void(const fs::path& to)> make;   // what is at the target name
        std::function<void(const fs::path& to)> check;  // that it is still there, unchanged
    } cases[] = {
        {"nothing", [](const fs::path&) {}, {}},
        {"a file", [](const fs::path& to) { write_file(to, "another program's file"); },
         [](const fs::path& to) {
             EXPECT_FALSE(fs::is_symlink(to));
             EXPECT_EQ(read_file(to), "another program's file");
         }},
        {"a folder",
         [](const fs::path& to) {
             fs::create_directory(to);
             write_file(to / "inside", "kept");
         },
         [](const fs::path& to) {
             EXPECT_TRUE(fs::is_directory(fs::symlink_status(to)));
             EXPECT_EQ(read_file(to / "inside"), "kept");
         }},
        {"a dangling link",
         [](const fs::path& to) { fs::create_symlink(to.parent_path() / "nowhere", to); },
         [](const fs::path& to) {
             EXPECT_TRUE(fs::is_symlink(to));
             EXPECT_EQ(fs::read_symlink(to), to.parent_path() / "nowhere");
             EXPECT_FALSE(fs::exists(fs::symlink_status(to.parent_path() / "nowhere")));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir dir;
        const auto from = dir / "video.mp4.qmpart";
        const auto to = dir / "video.mp4";
        write_file(from, "the download's bytes");
        c.make(to);

        auto renamed = rename_no_replace(from, to);
        if (!c.check) {
            ASSERT_TRUE(renamed) << renamed.error().message();
            EXPECT_FALSE(fs::exists(fs::symlink_status(from)));
            EXPECT_EQ(read_file(to), "the download's bytes");
            continue;
        }
        if (renamed) {
            ADD_FAILURE() << "renamed over what was there";
            continue;
        }
        EXPECT_EQ(renamed.error(), std::errc::file_exists);
        EXPECT_EQ(read_file(from), "the download's bytes");
        c.check(to);
    }
}

}  // namespace
}  // namespace quillmar::base
