// Which disk a folder is on, by the mount table: the queue of file jobs that wait for it.
#include "engine/files/disk_of.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/disk_image.hpp"

namespace quillmar::engine {
namespace {

namespace fs = std::filesystem;
using quillmar::test::DiskImage;
using quillmar::test::DiskKind;

TEST(DiskOf, AFolderIsOnTheMountThatHoldsItAndNoOther) {
    const fs::path outside = fs::temp_directory_path();
    const std::string before = disk_of(outside.string());
    DiskImage disk(DiskKind::ext2_fuse, 8 << 20);
    if (!disk.mounted()) {
        GTEST_SKIP() << disk.why();
    }
    const std::string mounted = disk_of(disk.path().string());
    EXPECT_FALSE(mounted.empty());
    EXPECT_NE(mounted, disk_of(outside.string()));
    // The table read before the mount is read again.
    EXPECT_EQ(disk_of(outside.string()), before);
    EXPECT_EQ(disk_of((disk / "films" / "new").string()), mounted);
    // A name that only begins like the mount point is beside it, not on it.
    const std::string beside = disk.path().string() + "x";
    EXPECT_EQ(disk_of(beside), disk_of(disk.path().parent_path().string()));
    EXPECT_NE(disk_of(beside), mounted);

    const std::vector<std::string> both = {disk.path().string(), outside.string()};
    const std::vector<std::string> reversed = {outside.string(), (disk / "a").string(),
                                               outside.string()};
    EXPECT_EQ(disk_of(both), disk_of(reversed)) << "one job, one queue, in any order";
    EXPECT_NE(disk_of(both), mounted);
}

}  // namespace
}  // namespace quillmar::engine
