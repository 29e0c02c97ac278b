#include "base/rename_no_replace.hpp"

#include "tests/support/content.hpp"
#include "tests/support/disk_image.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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

// Where the file system refuses the atomic flag, the fallbacks keep the same promise: a hard
// link and the removal of the old name (ext2 through fuse2fs), or, without hard links either,
// a look at the target just before a plain rename (exFAT through FUSE).
TEST(RenameNoReplace, FallbacksWhereTheFileSystemRefusesTheFlag) {
    const struct {
        test::DiskKind kind;
        bool links;
    } disks[] = {{test::DiskKind::ext2_fuse, true}, {test::DiskKind::exfat_fuse, false}};
    for (const auto& disk_case : disks) {
        SCOPED_TRACE(test::disk_kind_name(disk_case.kind));
        test::DiskImage disk(disk_case.kind, 16 << 20);
        if (!disk.mounted()) {
            GTEST_SKIP() << disk.why();
        }
        // The file system really takes the path of the fallback.
        write_file(disk / "probe", "x");
        ASSERT_NE(::renameat2(AT_FDCWD, (disk / "probe").c_str(), AT_FDCWD,
                              (disk / "probed").c_str(), RENAME_NOREPLACE),
                  0);
        ASSERT_EQ(errno, EINVAL);
        EXPECT_EQ(::link((disk / "probe").c_str(), (disk / "linked").c_str()) == 0,
                  disk_case.links);

        const struct {
            const char* label;
            bool taken;
            bool folder;
        } cases[] = {{"a free name", false, false},
                     {"a file at the name", true, false},
                     {"a folder at the name", true, true}};
        for (const auto& c : cases) {
            SCOPED_TRACE(c.label);
            const auto dir = disk / c.label;
            fs::create_directory(dir);
            const auto from = dir / "video.mp4.qmpart";
            const auto to = dir / "video.mp4";
            write_file(from, "the download's bytes");
            if (c.folder) {
                fs::create_directory(to);
                write_file(to / "inside", "kept");
            } else if (c.taken) {
                write_file(to, "another program's file");
            }
            const auto renamed = rename_no_replace(from, to);
            if (!c.taken) {
                ASSERT_TRUE(renamed) << renamed.error().message();
                EXPECT_FALSE(fs::exists(from));
                EXPECT_EQ(read_file(to), "the download's bytes");
                struct stat st {};
                ASSERT_EQ(::stat(to.c_str(), &st), 0);
                EXPECT_EQ(st.st_nlink, 1u) << "the old name's link is gone";
                continue;
            }
            ASSERT_FALSE(renamed) << "renamed over what was there";
            EXPECT_EQ(renamed.error(), std::errc::file_exists);
            EXPECT_EQ(read_file(from), "the download's bytes");
            if (c.folder) {
                EXPECT_EQ(read_file(to / "inside"), "kept");
            } else {
                EXPECT_EQ(read_file(to), "another program's file");
            }
        }
        // A folder renamed (hard links never take folders) and a missing source.
        fs::create_directory(disk / "folder");
        ASSERT_TRUE(rename_no_replace(disk / "folder", disk / "moved folder"));
        EXPECT_TRUE(fs::is_directory(disk / "moved folder"));
        const auto missing = rename_no_replace(disk / "nothing", disk / "something");
        ASSERT_FALSE(missing);
        EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
        EXPECT_FALSE(fs::exists(disk / "something"));
    }
}

}  // namespace
}  // namespace quillmar::base
