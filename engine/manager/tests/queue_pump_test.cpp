// The queue pump on a real manager: which queued download it starts (a download whose files are
// being moved waits), and the rate it hands a video-site run (a stand-in yt-dlp in the tools
// folder records its command line).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "engine/manager/control.hpp"
#include "engine/manager/manager.hpp"
#include "engine/manager/queue.hpp"
#include "engine/manager/tests/manager_fixture.hpp"
#include "tests/support/content.hpp"
#include "tests/support/test_server.hpp"

namespace quillmar::engine {
namespace {

namespace fs = std::filesystem;
using quillmar::test::TempDir;
using quillmar::test::TestServer;
using test::new_download;
using test::wait_for_state;

class QueuePump : public ::testing::Test {
  protected:
    void SetUp() override { test::open_test_manager(opened_, data(), downloads()); }
    void TearDown() override {
        if (opened_.runtime) {
            opened_.runtime->shutdown();
        }
    }
    Manager& manager() { return *opened_.manager; }
    fs::path data() const { return dir_ / "data"; }
    fs::path downloads() const { return dir_ / "downloads"; }

    std::int64_t add(DownloadRecord record) {
        auto id = enter_new_download(manager(), std::move(record), {});
        EXPECT_TRUE(id.has_value());
        return id.value_or(0);
    }
    DownloadStatus status(std::int64_t id) { return manager().state.lock()->records.at(id).status; }
    bool wait_status(std::int64_t id, DownloadStatus wanted) {
        return wait_for_state(manager(), [&](ManagerState& s) {
            return s.records.at(id).status == wanted && !s.is_running(id);
        });
    }
    void set_max_parallel(std::uint32_t n) {
        Settings s = snapshot_settings(manager());
        s.max_parallel = n;
        ASSERT_TRUE(update_settings(manager(), s).has_value());
    }

    TempDir dir_{"quillmar-pump-"};
    OpenedManager opened_;
};

TEST_F(QueuePump, ADownloadBeingMovedWaitsAndTheNextQueuedOneStarts) {
    TestServer server;
    server.serve_generated("/blocker.bin", 4 * 1024 * 1024, 3);
    server.add_fault("/blocker.bin", {.throttle_bytes_per_second = 64 * 1024});
    server.serve_generated("/moving.bin", 64 * 1024, 1);
    server.serve_generated("/next.bin", 64 * 1024, 2);
    set_max_parallel(1);
    // The one slot is taken while the other two are queued and the first of them is moved.
    const auto blocker = add(new_download(server.url("/blocker.bin"), "blocker.bin", downloads()));
    const auto moving = add(new_download(server.url("/moving.bin"), "moving.bin", downloads()));
    const auto next = add(new_download(server.url("/next.bin"), "next.bin", downloads()));
    manager().state.lock()->work[moving].moving = true;

    // The slot frees: it goes to the later download, and that one's end (which pumps again)
    // does not start the one still being moved.
    ASSERT_TRUE(pause_download(manager(), blocker).has_value());
    ASSERT_TRUE(wait_status(next, DownloadStatus::completed));
    EXPECT_EQ(status(moving), DownloadStatus::queued);
    EXPECT_EQ(server.request_count("/moving.bin"), 0u);

    // Once the move has ended, the next pump starts it.
    manager().state.lock()->work.erase(moving);
    pump_queue(manager());
    ASSERT_TRUE(wait_status(moving, DownloadStatus::completed));
    EXPECT_EQ(quillmar::test::sha256_file(downloads() / "moving.bin"),
              quillmar::test::content_sha256(1, 64 * 1024));
    EXPECT_EQ(status(blocker), DownloadStatus::paused);
}

// The arguments a stand-in yt-dlp was started with for one download, one per line.
std::vector<std::string> lines_of(const fs::path& file) {
    std::vector<std::string> lines;
    std::string text = quillmar::test::read_file(file);
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        lines.push_back(text.substr(start, end - start));
        start = end == std::string::npos ? text.size() : end + 1;
    }
    return lines;
}

// The value after "-r", yt-dlp's rate limit in bytes per second; none without the option.
std::optional<std::string> rate_argument(const std::vector<std::string>& args) {
    for (std::size_t i = 0; i + 1 < args.size(); ++i) {
        if (args[i] == "-r") {
            return args[i + 1];
        }
    }
    return std::nullopt;
}

TEST_F(QueuePump, AVideoRunGetsTheSmallerOfItsOwnAndTheGlobalRate) {
    // yt-dlp in the tools folder: answers the feature probe, writes down its arguments and fails.
    const fs::path arguments = dir_ / "ytdlp-arguments";
    fs::create_directories(data() / "tools");
    quillmar::test::write_file(
        data() / "tools" / "yt-dlp",
        "#!/bin/sh\n[ \"$1\" = --help ] && exit 0\nprintf '%s\\n' \"$@\" > '" + arguments.string() +
            "'\nexit 1\n");
    fs::permissions(data() / "tools" / "yt-dlp", fs::perms::owner_all);

    struct Case {
        std::int64_t own;
        std::uint64_t global;
        std::optional<std::string> rate;
    };
    const Case cases[] = {
        {500000, 0, "500000"},      {0, 1048576, "1048576"}, {300000, 200000, "200000"},
        {200000, 300000, "200000"}, {-5, 0, std::nullopt},  // a negative own limit is none
        {0, 0, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("own " + std::to_string(c.own) + ", global " + std::to_string(c.global));
        fs::remove(arguments);
        manager().limiter->set_rate(c.global);
        DownloadRecord record =
            new_download("https://www.youtube.com/watch?v=aBcDeFgHiJk", "clip.mp4", downloads(),
                         DownloadStatus::queued, DownloadKind::ytdlp);
        record.speed_limit = c.own;
        const auto id = add(std::move(record));
        ASSERT_TRUE(wait_status(id, DownloadStatus::failed));
        ASSERT_TRUE(fs::exists(arguments));
        EXPECT_EQ(rate_argument(lines_of(arguments)), c.rate);
    }
}

}  // namespace
}  // namespace quillmar::engine
