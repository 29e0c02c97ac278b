// A volume whose file system keeps no owners (exFAT mounted with uid=, gid=, umask=000, as a
// shared data partition often is): every file shows the owner the mount gave, here another user
// than the person (the test runs as root, the person; the mount gives every file uid 65534).
// The files the program makes there are its own all the same.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "engine/manager/checksum.hpp"
#include "engine/manager/control.hpp"
#include "engine/manager/download_edits.hpp"
#include "engine/manager/move_download.hpp"
#include "engine/manager/new_download.hpp"
#include "engine/manager/removal.hpp"
#include "engine/manager/tests/manager_fixture.hpp"
#include "tests/support/content.hpp"
#include "tests/support/disk_image.hpp"
#include "tests/support/test_server.hpp"

namespace quillmar::engine {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kSize = 3 << 20;
constexpr std::uint64_t kSeed = 11;

// Download, pause, resume, finish, checksum, rename, move there and back, remove with files.
TEST(OwnerlessVolume, EveryStepWorksOnAVolumeWhoseFilesAllShowOneOtherOwner) {
    quillmar::test::DiskImage disk(quillmar::test::DiskKind::exfat_fuse, 32 << 20,
                                   "uid=65534,gid=65534,umask=000");
    if (!disk.mounted()) {
        GTEST_SKIP() << disk.why();
    }
    struct stat root {};
    ASSERT_EQ(::stat(disk.path().c_str(), &root), 0);
    ASSERT_NE(root.st_uid, ::geteuid()) << "the mount must show another owner";

    quillmar::test::TempDir dir("quillmar-ownerless-");
    quillmar::test::TestServer server;
    server.serve_generated("/m.bin", kSize, kSeed);
    // Slow enough to be paused part way.
    server.add_fault("/m.bin", {.request = 2, .throttle_bytes_per_second = 1 << 20});
    OpenedManager opened;
    ASSERT_NO_FATAL_FAILURE(test::open_test_manager(opened, dir.path() / "data", dir.path()));
    Manager& manager = *opened.manager;
    const fs::path folder = disk / "shared";

    auto added =
        enter_new_download(manager, test::new_download(server.url("/m.bin"), "m.bin", folder), {});
    ASSERT_TRUE(added.has_value()) << added.error().engine_error_text();
    const std::int64_t id = *added;
    ASSERT_TRUE(test::wait_for_state(manager, [&](ManagerState& state) {
        const auto& record = state.records.at(id);
        return record.downloaded > 0 || record.status != DownloadStatus::downloading;
    }));
    ASSERT_TRUE(pause_download(manager, id).has_value());
    ASSERT_TRUE(test::wait_for_state(manager, [&](ManagerState& state) {
        return state.records.at(id).status != DownloadStatus::downloading && !state.is_busy(id);
    }));
    {
        const auto record = manager.state.lock()->records.at(id);
        ASSERT_EQ(record.status, DownloadStatus::paused) << record.error.value_or("");
    }
    EXPECT_TRUE(fs::exists(folder / "m.bin.qmpart"));
    server.clear_faults("/m.bin");
    ASSERT_TRUE(resume_download(manager, id).has_value());
    ASSERT_TRUE(test::wait_for_state(manager, [&](ManagerState& state) {
        const auto& record = state.records.at(id);
        return (record.status == DownloadStatus::completed ||
                record.status == DownloadStatus::failed) &&
               !state.is_busy(id) && !state.leftovers_pending.contains(id);
    }));
    {
        const auto record = manager.state.lock()->records.at(id);
        ASSERT_EQ(record.status, DownloadStatus::completed) << record.error.value_or("");
        EXPECT_EQ(record.file_name, "m.bin");
    }
    const std::string content = quillmar::test::content_sha256(kSeed, kSize);
    EXPECT_EQ(quillmar::test::sha256_file(folder / "m.bin"), content);
    EXPECT_FALSE(fs::exists(folder / "m.bin.qmpart"));

    const auto digest =
        opened.runtime->block_on(file_checksum(opened.manager, id, ChecksumKind::sha256));
    ASSERT_TRUE(digest.has_value()) << digest.error().engine_error_text();
    EXPECT_EQ(*digest, content);

    const auto renamed = rename_download(manager, id, "n.bin");
    ASSERT_TRUE(renamed.has_value()) << renamed.error().engine_error_text();
    EXPECT_EQ(quillmar::test::sha256_file(folder / "n.bin"), content);

    // Off the volume and back onto it: copies both ways.
    const fs::path away = dir.path() / "away";
    auto moved = opened.runtime->block_on(move_download(opened.manager, id, away.string()));
    ASSERT_TRUE(moved.has_value()) << moved.error().engine_error_text();
    EXPECT_EQ(quillmar::test::sha256_file(away / "n.bin"), content);
    EXPECT_FALSE(fs::exists(folder / "n.bin"));
    moved = opened.runtime->block_on(move_download(opened.manager, id, folder.string()));
    ASSERT_TRUE(moved.has_value()) << moved.error().engine_error_text();
    EXPECT_EQ(quillmar::test::sha256_file(folder / "n.bin"), content);

    const auto removed = remove_download(manager, id, true);
    ASSERT_TRUE(removed.has_value()) << removed.error().engine_error_text();
    // The deletion runs as a file job: its end releases the name.
    EXPECT_TRUE(test::wait_for_state(
        manager, [&](ManagerState& state) { return state.reserved_names.empty(); }));
    EXPECT_FALSE(fs::exists(folder / "n.bin"));
    opened.runtime.reset();
    opened.manager.reset();
}

}  // namespace
}  // namespace quillmar::engine
