// The download functions while the disk of a download's folder stops answering (its FUSE driver
// stopped): what needs no disk answers.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "engine/bridge/tests/download_functions_fixture.hpp"
#include "tests/support/disk_image.hpp"

namespace quillmar::engine::bridge::testing {
namespace {

using quillmar::test::DiskImage;
using quillmar::test::DiskKind;
using quillmar::test::StoppedMount;

inline constexpr std::int32_t kRemoveMany = 23;

std::int64_t add_paused(const std::string& url, const fs::path& folder) {
    return value_of<std::int64_t>(call_sync(
        kAdd,
        encode(url, std::optional<std::string>(), std::optional<std::string>(folder.string()),
               api::StartMode::paused, api::DownloadKind::file, std::vector<api::HttpHeader>{})));
}

// Two removals with files wait on the stopped disk; one without files answers meanwhile, and
// the list no longer shows it. The waiting ones end once the disk answers.
TEST(StoppedDiskFunctions, ARemovalWithoutFilesAnswersWhileRemovalsWaitOnTheDisk) {
    DiskImage disk(DiskKind::ext2_fuse, 8 << 20);
    if (!disk.mounted()) {
        GTEST_SKIP() << disk.why();
    }
    (void)manager();
    const fs::path folder = disk / "films";
    fs::create_directories(folder);
    std::vector<std::int64_t> ids;
    for (const std::string name : {"a.bin", "b.bin", "c.bin"}) {
        ids.push_back(add_paused("http://example.com/" + name, folder));
        write_file(folder / (name + ".qmpart"));
        write_file(folder / (name + ".qmstate"));
    }

    std::optional<StoppedMount> mount(std::in_place, disk);
    ASSERT_TRUE(mount->stopped());
    const auto first = start_async(kRemoveMany, encode(std::vector{ids[0]}, true));
    const auto second = start_async(kRemoveMany, encode(std::vector{ids[1]}, true));
    ASSERT_TRUE(mount->await_waiter(std::chrono::seconds(10)))
        << "no removal reached the stopped disk";
    EXPECT_EQ(outcome(call_async(kRemoveMany, encode(std::vector{ids[2]}, false))), "ok");
    EXPECT_FALSE(mount->rescued()) << "the removal without files waited for the stopped disk";
    EXPECT_FALSE(listed(ids[2]).has_value());
    EXPECT_EQ(row_column(ids[2], "id"), "<none>");

    mount.reset();
    EXPECT_EQ(outcome(Ports::instance().wait(first).at(0)), "ok");
    EXPECT_EQ(outcome(Ports::instance().wait(second).at(0)), "ok");
    for (const std::string name : {"a.bin", "b.bin"}) {
        EXPECT_FALSE(fs::exists(folder / (name + ".qmpart"))) << name;
    }
    EXPECT_TRUE(fs::exists(folder / "c.bin.qmpart"));
}

}  // namespace
}  // namespace quillmar::engine::bridge::testing
