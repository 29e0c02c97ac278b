// The end of the process after a quit: a file job that waits on a disk that stopped answering
// does not hold the process, and the next start finds the download whole where its row says.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>

#include "core/async/runtime.hpp"
#include "engine/manager/tests/manager_fixture.hpp"
#include "engine/manager/tests/move_crash_files.hpp"
#include "platform/child_process.hpp"
#include "tests/support/content.hpp"
#include "tests/support/disk_image.hpp"

namespace quillmar::engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quillmar::test::DiskImage;
using quillmar::test::DiskKind;
using quillmar::test::read_file;
using quillmar::test::StoppedMount;
using quillmar::test::TempDir;

TEST(Quit, TheProcessEndsWhileAMoveWaitsOnAStoppedDiskAndTheNextStartFindsTheDownloadWhole) {
    DiskImage disk(DiskKind::ext2_fuse, 8 << 20);
    if (!disk.mounted()) {
        GTEST_SKIP() << disk.why();
    }
    fs::create_directories(disk / "films");
    TempDir dir("quillmar-quit-");
    const fs::path data = dir.path() / "data";
    const fs::path home = dir.path() / "home";
    fs::create_directories(home);

    StoppedMount mount(disk);
    ASSERT_TRUE(mount.stopped());
    core::Runtime runtime(core::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1});
    std::optional<std::chrono::steady_clock::duration> quit_took;
    runtime.block_on([&]() -> asio::awaitable<void> {
        platform::ChildOptions options;
        options.argv = {QUILLMAR_QUIT_CHILD, data.string(), home.string(),
                        (disk / "films").string()};
        options.stdout_mode = platform::ChildOutput::capture;
        options.stderr_mode = platform::ChildOutput::capture;
        // The leak check at the end of a sanitized build stops every thread by ptrace, which a
        // thread inside a FUSE call cannot heed: the check, not the program, would wait.
        options.extra_env = {{"ASAN_OPTIONS", "detect_leaks=0"}};
        auto child =
            platform::ChildProcess::start(co_await asio::this_coro::executor, std::move(options));
        EXPECT_TRUE(child.has_value());
        if (!child) {
            co_return;
        }
        const auto line = co_await child->read_stdout_line();
        EXPECT_EQ(line, std::optional<std::string>("quitting"));
        const auto quit = std::chrono::steady_clock::now();
        const auto status = co_await child->wait();
        quit_took = std::chrono::steady_clock::now() - quit;
        EXPECT_TRUE(status.success()) << co_await child->read_stderr_all();
    }());
    ASSERT_TRUE(quit_took.has_value());
    std::cout << "the process ended "
              << std::chrono::duration_cast<std::chrono::milliseconds>(*quit_took).count()
              << " ms after the engine's shutdown\n";
    // The disk answers again at the latest after 30 s, which is what a process waiting for it
    // would have needed.
    EXPECT_FALSE(mount.rescued()) << "the process waited for the stopped disk";
    EXPECT_LT(*quit_took, 10s);
    mount.answer();

    OpenedManager opened;
    ASSERT_NO_FATAL_FAILURE(test::open_test_manager(opened, data, home));
    const auto records = opened.manager->state.lock()->records;
    ASSERT_EQ(records.size(), 1U);
    const DownloadRecord& record = records.begin()->second;
    const fs::path part = fs::path(record.save_dir) / (record.file_name + ".qmpart");
    EXPECT_EQ(read_file(part), quillmar::test::move_crash_bytes(0, 4096))
        << "the download's data is not where its row says";
    EXPECT_EQ(record.status, DownloadStatus::paused);
    opened.runtime.reset();
}

}  // namespace
}  // namespace quillmar::engine
