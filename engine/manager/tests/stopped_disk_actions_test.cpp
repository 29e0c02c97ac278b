// What a person does while one disk stops answering (its FUSE driver stopped) waits for nothing
// but that disk: a start opens every other folder's downloads, a download on one connection
// there holds up no other download, and a download paused there takes a restart at its word.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

#include "core/async/runtime.hpp"
#include "engine/manager/control.hpp"
#include "engine/manager/download_edits.hpp"
#include "engine/manager/manager.hpp"
#include "engine/manager/new_download.hpp"
#include "engine/manager/open_manager.hpp"
#include "engine/manager/tests/manager_fixture.hpp"
#include "tests/support/content.hpp"
#include "tests/support/disk_image.hpp"
#include "tests/support/engine_threads.hpp"
#include "tests/support/test_server.hpp"

namespace quillmar::engine {
namespace {

namespace fs = std::filesystem;
using quillmar::test::DiskImage;
using quillmar::test::DiskKind;
using quillmar::test::StoppedMount;
using quillmar::test::TempDir;
using quillmar::test::TestServer;
using test::new_download;
using test::wait_for_state;

std::int64_t enter(Manager& manager, const DownloadRecord& record) {
    auto added = enter_new_download(manager, record, {});
    EXPECT_TRUE(added.has_value()) << added.error().engine_error_text();
    return added.value_or(0);
}

std::int64_t downloaded(Manager& manager, std::int64_t id) {
    return manager.state.lock()->records.at(id).downloaded;
}

// A start made while the disk of one finished download's folder does not answer: "Download
// again" of a finished download in another folder starts it at once, while the one on the
// stopped disk waits for its folder's look.
TEST(StoppedDiskActions, AStartLooksAtEachFinishedDownloadsFolderOnItsOwn) {
    DiskImage disk(DiskKind::ext2_fuse, 8 << 20);
    if (!disk.mounted()) {
        GTEST_SKIP() << disk.why();
    }
    fs::create_directories(disk / "done");
    TempDir dir("quillmar-stopped-start-");
    TestServer server;
    constexpr std::uint64_t kSize = 64 * 1024;
    server.serve_generated("/again.bin", kSize, 3);
    std::int64_t stuck = 0;
    std::int64_t again = 0;
    {
        OpenedManager opened;
        ASSERT_NO_FATAL_FAILURE(
            test::open_test_manager(opened, dir.path() / "data", dir.path() / "dl"));
        // The stopped disk's folder first, as the start walks the folders by name.
        stuck = enter(*opened.manager, new_download("https://127.0.0.1:1/a.bin", "a.bin",
                                                    disk / "done", DownloadStatus::completed));
        again = enter(*opened.manager, new_download(server.url("/again.bin"), "again.bin",
                                                    dir.path() / "zz", DownloadStatus::completed));
        opened.runtime.reset();
    }
    quillmar::test::write_file(disk / "done" / "a.bin", "finished");
    quillmar::test::write_file(disk / "done" / "a.bin.qmstate", "stale");

    std::optional<StoppedMount> mount(std::in_place, disk);
    ASSERT_TRUE(mount->stopped());
    OpenedManager opened;
    ASSERT_NO_FATAL_FAILURE(
        test::open_test_manager(opened, dir.path() / "data", dir.path() / "dl"));
    Manager& manager = *opened.manager;
    ASSERT_TRUE(mount->await_waiter(std::chrono::seconds(10)))
        << "the start never looked at the stopped disk's folder";

    ASSERT_TRUE(restart_download(manager, again).has_value());
    EXPECT_TRUE(wait_for_state(manager, [&](ManagerState& state) {
        return state.records.at(again).status == DownloadStatus::completed &&
               !state.is_busy(again) && state.records.at(again).downloaded > 0;
    })) << "the download in a healthy folder waited for the stopped disk";
    EXPECT_EQ(quillmar::test::sha256_file(dir.path() / "zz" / "again.bin"),
              quillmar::test::content_sha256(3, kSize));
    EXPECT_TRUE(manager.state.lock()->folders_unchecked.contains(stuck));
    EXPECT_FALSE(mount->rescued()) << "the restart went on only once the mount answered";

    mount.reset();
    ASSERT_TRUE(test::wait_for_start_checks(manager));
    EXPECT_FALSE(manager.state.lock()->folders_unchecked.contains(stuck));
    EXPECT_FALSE(fs::exists(disk / "done" / "a.bin.qmstate"));
    EXPECT_EQ(quillmar::test::read_file(disk / "done" / "a.bin"), "finished");
    opened.runtime.reset();
}

// Downloads on one connection each, one of them into a folder whose disk stops answering: the
// others keep their pace, every engine thread keeps running its tasks, and a new download
// elsewhere gets its bytes. Once the disk answers, the stuck one finishes whole.
TEST(StoppedDiskActions, OneConnectionOnAStoppedDiskHoldsUpNoDownloadElsewhere) {
    DiskImage disk(DiskKind::ext2_fuse, 16 << 20);
    if (!disk.mounted()) {
        GTEST_SKIP() << disk.why();
    }
    fs::create_directories(disk / "films");
    TempDir dir("quillmar-stopped-one-");
    TestServer server;
    constexpr std::uint64_t kSize = 8 << 20;
    constexpr int kElsewhere = 4;
    for (int n = 0; n <= kElsewhere + 1; ++n) {
        const std::string path = "/f" + std::to_string(n) + ".bin";
        server.serve_generated(path, kSize, static_cast<std::uint64_t>(10 + n));
        server.add_fault(path, {.throttle_bytes_per_second = 1 << 20});
    }
    OpenedManager opened;
    ASSERT_NO_FATAL_FAILURE(
        test::open_test_manager(opened, dir.path() / "data", dir.path() / "dl", ManagerOptions{}));
    Manager& manager = *opened.manager;
    {
        auto state = manager.state.lock();
        state->settings.max_connections = 1;
        state->settings.max_parallel = kElsewhere + 2;
    }
    const std::int64_t stuck =
        enter(manager, new_download(server.url("/f0.bin"), "f0.bin", disk / "films"));
    std::vector<std::int64_t> elsewhere;
    for (int n = 1; n <= kElsewhere; ++n) {
        const std::string name = "f" + std::to_string(n) + ".bin";
        elsewhere.push_back(
            enter(manager, new_download(server.url("/" + name), name, dir.path() / "dl")));
    }
    ASSERT_TRUE(wait_for_state(manager, [&](ManagerState& state) {
        return state.records.at(stuck).downloaded > (512 << 10);
    })) << "the download on the FUSE disk never started";

    std::optional<StoppedMount> mount(std::in_place, disk);
    ASSERT_TRUE(mount->stopped());
    ASSERT_TRUE(mount->await_waiter(std::chrono::seconds(10)))
        << "the download never wrote to the stopped disk";
    std::vector<std::int64_t> before;
    for (const std::int64_t id : elsewhere) {
        before.push_back(downloaded(manager, id));
    }
    const auto since = std::chrono::steady_clock::now();
    const std::int64_t added =
        enter(manager, new_download(server.url("/f" + std::to_string(kElsewhere + 1) + ".bin"),
                                    "new.bin", dir.path() / "dl"));
    // Each of the others a whole megabyte further, at its throttled pace of 1 MiB/s.
    EXPECT_TRUE(wait_for_state(
        manager,
        [&](ManagerState& state) {
            for (std::size_t at = 0; at < elsewhere.size(); ++at) {
                if (state.records.at(elsewhere[at]).downloaded < before[at] + (1 << 20)) {
                    return false;
                }
            }
            return state.records.at(added).downloaded > 0;
        },
        std::chrono::seconds(20)))
        << "a download elsewhere stopped with the disk";
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
    double slowest = 1e18;
    for (std::size_t at = 0; at < elsewhere.size(); ++at) {
        slowest =
            std::min(slowest, static_cast<double>(downloaded(manager, elsewhere[at]) - before[at]) /
                                  seconds);
    }
    std::cout << "[ measured ] one download's disk stopped: the slowest of " << kElsewhere
              << " others on one connection took " << slowest / (1 << 20) << " MiB/s\n";
    EXPECT_EQ(quillmar::test::tasks_run_on_every_thread(*opened.runtime, 64), 64)
        << "an engine thread waits for the stopped disk";
    EXPECT_FALSE(mount->rescued()) << "the others went on only once the mount answered";

    mount.reset();
    EXPECT_TRUE(wait_for_state(
        manager,
        [&](ManagerState& state) {
            return state.records.at(stuck).status == DownloadStatus::completed;
        },
        std::chrono::seconds(60)));
    EXPECT_EQ(quillmar::test::sha256_file(disk / "films" / "f0.bin"),
              quillmar::test::content_sha256(10, kSize));
    opened.runtime.reset();
}

// A download paused while its last write waits on a stopped disk shows paused at once. A
// restart then is taken at its word and happens once the run has ended; a rename is refused
// with the true reason, as no pause would help; a new address is kept for the next run.
TEST(StoppedDiskActions, ActionsOnADownloadThatIsStillStopping) {
    DiskImage disk(DiskKind::ext2_fuse, 16 << 20);
    if (!disk.mounted()) {
        GTEST_SKIP() << disk.why();
    }
    fs::create_directories(disk / "films");
    TempDir dir("quillmar-stopped-stopping-");
    TestServer server;
    constexpr std::uint64_t kSize = 4 << 20;
    server.serve_generated("/film.bin", kSize, 21);
    server.add_fault("/film.bin", {.throttle_bytes_per_second = 256 << 10});
    server.serve_generated("/film2.bin", kSize, 21);
    OpenedManager opened;
    ASSERT_NO_FATAL_FAILURE(
        test::open_test_manager(opened, dir.path() / "data", dir.path() / "dl"));
    Manager& manager = *opened.manager;
    manager.state.lock()->settings.max_connections = 2;
    const std::int64_t id =
        enter(manager, new_download(server.url("/film.bin"), "film.bin", disk / "films"));
    ASSERT_TRUE(wait_for_state(manager, [&](ManagerState& state) {
        return state.records.at(id).downloaded > (256 << 10);
    })) << "the download never started";

    std::optional<StoppedMount> mount(std::in_place, disk);
    ASSERT_TRUE(mount->stopped());
    ASSERT_TRUE(mount->await_waiter(std::chrono::seconds(10)))
        << "the download never wrote to the stopped disk";
    ASSERT_TRUE(pause_download(manager, id).has_value());
    {
        auto state = manager.state.lock();
        EXPECT_EQ(state->records.at(id).status, DownloadStatus::paused);
        ASSERT_TRUE(state->is_stopping(id)) << "the run ended while the disk was stopped";
    }
    const auto renamed = rename_download(manager, id, "other.bin");
    ASSERT_FALSE(renamed.has_value());
    EXPECT_EQ(renamed.error().engine_error_text(),
              "the download is still stopping; try again when that ends");
    ASSERT_TRUE(set_download_url(manager, id, server.url("/film2.bin")).has_value());
    ASSERT_TRUE(restart_download(manager, id).has_value());
    {
        auto state = manager.state.lock();
        EXPECT_EQ(state->records.at(id).status, DownloadStatus::paused);
        EXPECT_EQ(state->records.at(id).url, server.url("/film2.bin"));
    }
    EXPECT_FALSE(mount->rescued()) << "an action waited for the stopped disk";

    const auto answered = std::chrono::steady_clock::now();
    mount.reset();
    EXPECT_TRUE(wait_for_state(
        manager,
        [&](ManagerState& state) {
            return state.records.at(id).status == DownloadStatus::completed && !state.is_busy(id) &&
                   !state.leftovers_pending.contains(id);
        },
        std::chrono::seconds(60)))
        << "the restart never happened";
    // From its first byte, at the new address.
    const auto requests = server.requests_for("/film2.bin");
    EXPECT_TRUE(std::ranges::any_of(requests, [&](const auto& request) {
        return request.arrived >= answered && request.range &&
               request.range->starts_with("bytes=0-") && *request.range != "bytes=0-0";
    }));
    EXPECT_EQ(quillmar::test::sha256_file(disk / "films" / "film.bin"),
              quillmar::test::content_sha256(21, kSize));
    EXPECT_FALSE(fs::exists(disk / "films" / "film.bin.qmstate"));
    opened.runtime.reset();
}

}  // namespace
}  // namespace quillmar::engine
