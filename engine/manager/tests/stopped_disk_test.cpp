// A folder on a mount that stopped answering (its FUSE driver stopped) holds up only the call
// that needs it: the start opens the list, and other adds and every look at the list go on.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "engine/manager/download_list.hpp"
#include "engine/manager/manager.hpp"
#include "engine/manager/new_download.hpp"
#include "engine/manager/open_manager.hpp"
#include "engine/manager/run.hpp"
#include "engine/manager/tests/manager_fixture.hpp"
#include "platform/mark_of_web.hpp"
#include "tests/support/content.hpp"
#include "tests/support/disk_image.hpp"
#include "tests/support/test_server.hpp"

namespace quillmar::engine {
namespace {

namespace fs = std::filesystem;
using quillmar::test::DiskImage;
using quillmar::test::DiskKind;
using quillmar::test::StoppedMount;
using quillmar::test::TempDir;
using quillmar::test::TestServer;
using quillmar::test::write_file;

// The mount a finishing run stops (from its task, at the step `stop_at`), for the hook.
struct FinishStop {
    DiskImage* disk = nullptr;
    std::string_view stop_at;
    std::optional<StoppedMount> mount;
    std::atomic<bool> stopped{false};
};
FinishStop* finish_stop = nullptr;

void stop_at_step(std::string_view step) {
    if (finish_stop != nullptr && step == finish_stop->stop_at && !finish_stop->stopped) {
        finish_stop->mount.emplace(*finish_stop->disk);
        finish_stop->stopped = true;
    }
}

TEST(StoppedDisk, AnAddIntoAFolderThatStoppedAnsweringHoldsUpNothingElse) {
    DiskImage disk(DiskKind::ext2_fuse, 8 << 20);
    if (!disk.mounted()) {
        GTEST_SKIP() << disk.why();
    }
    fs::create_directories(disk / "films");
    TempDir dir("quillmar-stopped-");
    OpenedManager opened;
    ASSERT_NO_FATAL_FAILURE(
        test::open_test_manager(opened, dir.path() / "data", dir.path() / "dl"));
    Manager& manager = *opened.manager;

    StoppedMount mount(disk);
    ASSERT_TRUE(mount.stopped());
    auto stuck = std::async(std::launch::async, [&] {
        return enter_new_download(manager,
                                  test::new_download("https://127.0.0.1:1/film.mkv", "film.mkv",
                                                     disk / "films", DownloadStatus::paused),
                                  {});
    });
    // The stuck add has taken its look at the folder by the time the others run, or soon.
    ASSERT_EQ(stuck.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);

    auto other = enter_new_download(manager,
                                    test::new_download("https://127.0.0.1:1/doc.pdf", "doc.pdf",
                                                       dir.path() / "dl", DownloadStatus::paused),
                                    {});
    ASSERT_TRUE(other.has_value()) << other.error().engine_error_text();
    EXPECT_TRUE(manager.state.lock()->records.contains(*other));
    EXPECT_FALSE(snapshot_settings(manager).download_dir.empty());
    EXPECT_FALSE(mount.rescued()) << "the other add waited for the stopped mount";
    EXPECT_EQ(stuck.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

    mount.answer();
    auto added = stuck.get();
    ASSERT_TRUE(added.has_value()) << added.error().engine_error_text();
    EXPECT_EQ(manager.state.lock()->records.at(*added).file_name, "film.mkv");
    opened.runtime.reset();
}

// A download whose folder's mount stops answering as it finishes (before its file is marked, or
// after, while its resume state is to go) holds up only itself: the list is read and another
// download is added meanwhile. Once the mount answers it ends completed and marked from the web,
// its resume state gone.
TEST(StoppedDisk, ADownloadFinishingIntoAFolderThatStoppedAnsweringHoldsUpNothingElse) {
    for (const std::string_view stop_at : {"ended", "marked"}) {
        SCOPED_TRACE(stop_at);
        DiskImage disk(DiskKind::ext2_fuse, 8 << 20);
        if (!disk.mounted()) {
            GTEST_SKIP() << disk.why();
        }
        fs::create_directories(disk / "films");
        TempDir dir("quillmar-stopped-");
        TestServer server;
        constexpr std::uint64_t kSize = 200 * 1024;
        server.serve_generated("/film.bin", kSize, 5);
        OpenedManager opened;
        ASSERT_NO_FATAL_FAILURE(
            test::open_test_manager(opened, dir.path() / "data", dir.path() / "dl"));
        Manager& manager = *opened.manager;

        FinishStop stop{.disk = &disk, .stop_at = stop_at};
        finish_stop = &stop;
        finish_step_hook = stop_at_step;
        auto added = enter_new_download(
            manager, test::new_download(server.url("/film.bin"), "film.bin", disk / "films"), {});
        ASSERT_TRUE(added.has_value()) << added.error().engine_error_text();
        const std::int64_t id = *added;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!stop.stopped && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        ASSERT_TRUE(stop.stopped) << "the download did not finish";
        ASSERT_TRUE(stop.mount->stopped());

        EXPECT_EQ(snapshot_downloads(manager).size(), 1u);
        auto other =
            enter_new_download(manager,
                               test::new_download("https://127.0.0.1:1/doc.pdf", "doc.pdf",
                                                  dir.path() / "dl", DownloadStatus::paused),
                               {});
        ASSERT_TRUE(other.has_value()) << other.error().engine_error_text();
        EXPECT_EQ(snapshot_downloads(manager).size(), 2u);
        EXPECT_FALSE(stop.mount->rescued()) << "an engine call waited for the stopped mount";

        stop.mount->answer();
        EXPECT_TRUE(test::wait_for_state(manager, [&](ManagerState& state) {
            return state.records.at(id).status == DownloadStatus::completed &&
                   !state.is_running(id) && !state.leftovers_pending.contains(id);
        }));
        finish_step_hook = nullptr;
        finish_stop = nullptr;
        EXPECT_EQ(quillmar::test::sha256_file(disk / "films" / "film.bin"),
                  quillmar::test::content_sha256(5, kSize));
        EXPECT_FALSE(fs::exists(disk / "films" / "film.bin.qmstate"));
        const auto origin = platform::read_extended_attribute(disk / "films" / "film.bin",
                                                              platform::origin_url_attribute);
        ASSERT_TRUE(origin.has_value()) << origin.error().what();
        EXPECT_EQ(*origin, server.url("/film.bin"));
        opened.runtime.reset();
    }
}

// The start looks at the folders of finished downloads after the list is open: a stale resume
// state beside a finished file goes once its mount answers, and until then nothing waits.
TEST(StoppedDisk, AStartWithAFinishedDownloadOnAStoppedMountOpensTheList) {
    DiskImage disk(DiskKind::ext2_fuse, 8 << 20);
    if (!disk.mounted()) {
        GTEST_SKIP() << disk.why();
    }
    fs::create_directories(disk / "done");
    TempDir dir("quillmar-stopped-");
    std::int64_t id = 0;
    {
        OpenedManager opened;
        ASSERT_NO_FATAL_FAILURE(
            test::open_test_manager(opened, dir.path() / "data", dir.path() / "dl"));
        auto added =
            enter_new_download(*opened.manager,
                               test::new_download("https://127.0.0.1:1/clip.bin", "clip.bin",
                                                  disk / "done", DownloadStatus::completed),
                               {});
        ASSERT_TRUE(added.has_value()) << added.error().engine_error_text();
        id = *added;
        opened.runtime.reset();
    }
    // Left as a kill after the row said completed leaves them.
    write_file(disk / "done" / "clip.bin", "finished bytes");
    write_file(disk / "done" / "clip.bin.qmstate", "stale");

    StoppedMount mount(disk);
    ASSERT_TRUE(mount.stopped());
    auto start = std::async(std::launch::async, [&] {
        return open_manager((dir.path() / "data").string(), (dir.path() / "dl").string(),
                            test::small_runtime());
    });
    auto opened = start.get();
    ASSERT_TRUE(opened.has_value()) << opened.error().engine_error_text();
    EXPECT_FALSE(mount.rescued()) << "the start waited for the stopped mount";
    EXPECT_EQ(opened->manager->state.lock()->records.at(id).status, DownloadStatus::completed);

    mount.answer();
    ASSERT_TRUE(test::wait_for_start_checks(*opened->manager));
    EXPECT_FALSE(fs::exists(disk / "done" / "clip.bin.qmstate"));
    EXPECT_EQ(quillmar::test::read_file(disk / "done" / "clip.bin"), "finished bytes");
    opened->runtime.reset();
}

}  // namespace
}  // namespace quillmar::engine
