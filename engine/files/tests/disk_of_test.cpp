// Which disk a folder is on: the file system the folder leads to, whatever names and links the
// path takes to it.
#include "engine/files/disk_of.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "tests/support/content.hpp"
#include "tests/support/disk_image.hpp"

namespace quillmar::engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quillmar::test::DiskImage;
using quillmar::test::DiskKind;
using quillmar::test::StoppedMount;
using quillmar::test::TempDir;

bool run(const std::string& command) {
    return std::system(command.c_str()) == 0;
}

// `from` mounted again at `to` for the life of the object.
struct BindMount {
    fs::path point;
    bool mounted = false;
    BindMount(const fs::path& from, fs::path to) : point(std::move(to)) {
        fs::create_directories(point);
        mounted = run("mount --bind '" + from.string() + "' '" + point.string() + "'");
    }
    ~BindMount() {
        if (mounted) {
            (void)run("umount '" + point.string() + "'");
        }
    }
};

std::vector<std::string> found_disks(core::DiskQueue& queue, std::vector<std::string> folders) {
    std::promise<std::vector<std::string>> found;
    find_disks(queue, std::move(folders),
               [&](std::vector<std::string> disks) { found.set_value(std::move(disks)); });
    return found.get_future().get();
}

TEST(DiskOf, AFolderIsOnTheFileSystemItLeadsTo) {
    TempDir dir("quillmar-diskof-");
    DiskImage disk(DiskKind::ext2_fuse, 8 << 20);
    if (!disk.mounted()) {
        GTEST_SKIP() << disk.why();
    }
    fs::create_directories(disk / "films");
    const std::string home = disk_of(dir.path().string());
    const std::string mounted = disk_of(disk.path().string());
    ASSERT_FALSE(mounted.empty());
    ASSERT_NE(mounted, home);
    BindMount bound(disk / "films", dir.path() / "bound");
    ASSERT_TRUE(bound.mounted);
    fs::create_directory_symlink(disk / "films", dir.path() / "Downloads");
    fs::create_directory_symlink(fs::path("..") / dir.path().filename() / "bound",
                                 dir.path() / "relative");

    const struct {
        fs::path folder;
        std::string disk;
        const char* what;
    } cases[] = {
        {disk.path(), mounted, "the mount point"},
        {disk / "films" / "new" / "deeper", mounted, "a folder still to be made"},
        {disk.path().string() + "x", disk_of(disk.path().parent_path().string()),
         "a name that only begins like the mount point"},
        {dir.path() / "bound", mounted, "a bind mount of the disk"},
        {dir.path() / "bound" / "new", mounted, "a folder to be made in a bind mount"},
        {dir.path() / "Downloads", mounted, "a link to the disk"},
        {dir.path() / "Downloads" / "new", mounted, "a folder to be made behind a link"},
        {dir.path() / "relative" / ".", mounted, "a relative link to a bind mount"},
        {dir.path() / "Downloads" / ".." / "x", mounted, "the folder above the link's target"},
        {dir.path() / "missing" / "new", home, "folders to be made"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(disk_of(c.folder.string()), c.disk);
    }

    // A job in several folders counts against each disk once.
    core::DiskQueue queue(2);
    auto expected = std::vector{home, mounted};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(found_disks(queue, {(dir.path() / "Downloads").string(), dir.path().string(),
                                  (disk / "films").string(), (dir.path() / "bound").string()}),
              expected);
    EXPECT_EQ(found_disks(queue, {}), std::vector<std::string>{});
}

// Downloads is a link to a disk that stopped answering, and the kernel no longer has its names:
// finding its disk asks that disk, in that disk's queue only. The caller goes on at once, and the
// jobs of the disk the link is on still run.
TEST(DiskOf, ALinkToAStoppedDiskIsFollowedInThatDisksQueue) {
    TempDir dir("quillmar-diskof-");
    DiskImage disk(DiskKind::ext2_fuse, 8 << 20);
    if (!disk.mounted()) {
        GTEST_SKIP() << disk.why();
    }
    fs::create_directories(disk / "films" / "inner");
    fs::create_directory_symlink(disk / "films" / "inner", dir.path() / "Downloads");
    const std::string home = disk_of(dir.path().string());
    const std::string mounted = disk_of(disk.path().string());
    // Only the names the kernel holds can be looked at without asking the disk.
    if (!run("echo 2 > /proc/sys/vm/drop_caches")) {
        GTEST_SKIP() << "the kernel's caches cannot be dropped here";
    }
    StoppedMount mount(disk);
    ASSERT_TRUE(mount.stopped());

    core::DiskQueue queue(1);
    std::promise<std::vector<std::string>> found;
    auto answer = found.get_future();
    find_disks(queue, {(dir.path() / "Downloads").string()},
               [&](std::vector<std::string> disks) { found.set_value(std::move(disks)); });
    ASSERT_TRUE(mount.await_waiter(10000ms)) << "the walk never asked the stopped disk";
    EXPECT_EQ(answer.wait_for(0s), std::future_status::timeout);

    std::promise<void> ran;
    queue.post(home, [&] { ran.set_value(); });
    EXPECT_EQ(ran.get_future().wait_for(20s), std::future_status::ready)
        << "a job of the link's own disk waited for the disk behind it";
    EXPECT_EQ(found_disks(queue, {dir.path().string()}), std::vector{home});
    EXPECT_FALSE(mount.rescued());

    mount.answer();
    EXPECT_EQ(answer.get(), std::vector{mounted});
    queue.shutdown();
}

}  // namespace
}  // namespace quillmar::engine
