// The state streams (download list, power actions, video-tools installation) opened through the
// bridge's asynchronous dispatcher as the UI opens them, against the real manager on a
// temporary folder; items and close messages are read from the recorded stream ports.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "engine/bridge/functions/stream_functions.hpp"
#include "engine/bridge/tests/functions_harness.hpp"
#include "engine/bridge/tests/holding_server.hpp"
#include "engine/files/digest.hpp"
#include "engine/manager/control.hpp"
#include "engine/manager/run.hpp"

namespace quillmar::engine::bridge::testing {
namespace {

namespace fs = std::filesystem;

constexpr std::int32_t kInstallVideoTools = 13;
constexpr std::int32_t kSetWhenDone = 35;
constexpr std::int32_t kGetWhenDone = 10;
constexpr std::int32_t kWatchDownloads = 41;
constexpr std::int32_t kWatchPowerActions = 43;

const Bytes kClose = {2};
const Bytes kSuccess = {0};

using List = std::vector<api::DownloadItem>;

// Must run before anything fills the manager slot of this process.
TEST(StreamTopicsBeforeInit, EveryStreamClosesAtOnceWithTheError) {
    if (current_manager()) {
        GTEST_SKIP() << "the manager of this process is already running";
    }
    store_post_function(&Ports::post);
    for (std::int32_t id : {kInstallVideoTools, kWatchDownloads, kWatchPowerActions}) {
        SCOPED_TRACE(id);
        auto [reply_port, stream] = open_stream(id);
        auto reply = Ports::instance().wait(reply_port);
        ASSERT_EQ(reply.size(), 1u);
        EXPECT_EQ(error_of(reply[0]), "download manager is not initialized");
        EXPECT_EQ(Ports::instance().now(stream), std::vector<Bytes>{kClose});
    }
}

class StreamTopics : public EngineTest {
  protected:
    // Closes the download-list streams a test opened and waits (at most 5 s) until their
    // pumps have ended, which they do at the next change, so that the next test starts alone.
    void close_list_streams(std::initializer_list<std::int64_t> streams) {
        const std::size_t left = manager_->downloads_changed.receiver_count() - streams.size();
        for (auto stream : streams) {
            Ports::instance().close(stream);
        }
        manager_->notify_downloads_changed();
        for (int i = 0; i < 500 && manager_->downloads_changed.receiver_count() > left; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_EQ(manager_->downloads_changed.receiver_count(), left);
    }

    // A paused download: it changes the list without starting anything.
    std::int64_t add_paused(const std::string& name) {
        DownloadRecord record;
        record.url = "http://127.0.0.1:1/" + name;
        record.file_name = name;
        record.save_dir = downloads_dir().string();
        record.status = DownloadStatus::paused;
        auto id = enter_new_download(*manager_, record, {});
        EXPECT_TRUE(id.has_value());
        return id.value_or(0);
    }
};

TEST_F(StreamTopics, DownloadListAtOnceThenAtMostOneEvery200ms) {
    const std::int64_t first = add_paused("first.bin");
    auto [reply_port, stream] = open_stream(kWatchDownloads);
    EXPECT_EQ(Ports::instance().wait(reply_port), std::vector<Bytes>{kSuccess});
    auto lists = Ports::instance().wait(stream, 1);
    ASSERT_EQ(lists.size(), 1u);
    const List initial = value_of<List>(lists[0]);
    ASSERT_FALSE(initial.empty());
    EXPECT_EQ(initial.back().id, first);

    // Without a change nothing more comes (a second stream's list marks the time that passed).
    auto [other_reply, other] = open_stream(kWatchDownloads);
    Ports::instance().wait(other, 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(Ports::instance().now(stream).size(), 1u);

    // A burst of changes shorter than the pause: one list after it, perhaps one more.
    const auto burst = Clock::now();
    std::vector<std::int64_t> ids;
    for (int i = 0; i < 5; ++i) {
        ids.push_back(add_paused("burst-" + std::to_string(i) + ".bin"));
    }
    // Each change writes a row, so on a busy machine the burst may outlast the pause; every
    // 200 ms it lasted allow one more list.
    const auto burst_length = Clock::now() - burst;
    lists = Ports::instance().wait(stream, 2);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    lists = Ports::instance().now(stream);
    const auto times = Ports::instance().times(stream);
    ASSERT_GE(lists.size(), 2u);
    EXPECT_LE(lists.size(), 3u + static_cast<std::size_t>(burst_length / kDownloadListInterval))
        << "burst of " << std::chrono::duration<double, std::milli>(burst_length).count() << " ms";
    EXPECT_GE(times[1] - burst, std::chrono::milliseconds(199));
    for (std::size_t i = 2; i < times.size(); ++i) {
        EXPECT_GE(times[i] - times[i - 1], std::chrono::milliseconds(199));
    }
    // The last list holds every change of the burst, in id order.
    const List last = value_of<List>(lists.back());
    ASSERT_GE(last.size(), ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i) {
        EXPECT_EQ(last[last.size() - ids.size() + i].id, ids[i]);
    }
    // The other stream saw the same changes on its own port.
    EXPECT_EQ(value_of<List>(Ports::instance().wait(other, 2).back()).size(), last.size());
    close_list_streams({stream, other});
}

TEST_F(StreamTopics, AClosedPortEndsThePumpAtTheNextChange) {
    const std::size_t receivers = manager_->downloads_changed.receiver_count();
    auto [reply_port, stream] = open_stream(kWatchDownloads);
    Ports::instance().wait(reply_port);
    Ports::instance().wait(stream, 1);
    EXPECT_EQ(manager_->downloads_changed.receiver_count(), receivers + 1);

    Ports::instance().close(stream);
    add_paused("after-close.bin");
    // The pump's next post fails 200 ms after the change; then it lets go of its subscription
    // and its manager reference. Bounded wait: at most 5 s.
    for (int i = 0; i < 500 && manager_->downloads_changed.receiver_count() > receivers; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(manager_->downloads_changed.receiver_count(), receivers);
    EXPECT_EQ(Ports::instance().now(stream).size(), 1u);
}

TEST_F(StreamTopics, AFiredActionGoesOnceToEveryStreamOpenAtThatTime) {
    auto arm = [](api::PowerAction action) {
        ASSERT_EQ(call_sync(kSetWhenDone, encode(action)), kSuccess);
    };
    // Fired before any stream is open: lost.
    arm(api::PowerAction::exit_app);
    check_when_done(*manager_);
    EXPECT_EQ(value_of<api::PowerAction>(call_sync(kGetWhenDone)), api::PowerAction::nothing);

    auto [reply_a, stream_a] = open_stream(kWatchPowerActions);
    auto [reply_b, stream_b] = open_stream(kWatchPowerActions);
    EXPECT_EQ(Ports::instance().wait(reply_a), std::vector<Bytes>{kSuccess});
    EXPECT_EQ(Ports::instance().wait(reply_b), std::vector<Bytes>{kSuccess});
    EXPECT_TRUE(Ports::instance().now(stream_a).empty());

    arm(api::PowerAction::sleep);
    check_when_done(*manager_);
    check_when_done(*manager_);  // fired once: the second look finds nothing armed
    const Bytes sleep = {0, 2, 0, 0, 0};
    EXPECT_EQ(Ports::instance().wait(stream_a, 1), std::vector<Bytes>{sleep});
    EXPECT_EQ(Ports::instance().wait(stream_b, 1), std::vector<Bytes>{sleep});
    EXPECT_EQ(value_of<api::PowerAction>(call_sync(kGetWhenDone)), api::PowerAction::nothing);

    // A closed port ends its pump at the next action; the other stream goes on.
    Ports::instance().close(stream_a);
    arm(api::PowerAction::shut_down);
    check_when_done(*manager_);
    const Bytes shut_down = {0, 3, 0, 0, 0};
    EXPECT_EQ(Ports::instance().wait(stream_b, 2), (std::vector<Bytes>{sleep, shut_down}));
    EXPECT_EQ(Ports::instance().now(stream_a), std::vector<Bytes>{sleep});
    Ports::instance().close(stream_b);
}

TEST_F(StreamTopics, APumpThatFallsBehindSkipsTheLostActions) {
    using enum api::PowerAction;
    auto [reply_port, stream] = open_stream(kWatchPowerActions);
    Ports::instance().wait(reply_port);

    // The first value keeps the pump inside its post while five more are sent: the room holds
    // four, so the second is lost.
    Ports::instance().hold(stream);
    manager_->power_actions.send(exit_app);
    ASSERT_TRUE(Ports::instance().wait_blocked(stream));
    for (auto action : {sleep, shut_down, nothing, exit_app, sleep}) {
        manager_->power_actions.send(action);
    }
    Ports::instance().let_go(stream);

    auto item = [](api::PowerAction a) {
        return api::success_message(a);
    };
    EXPECT_EQ(Ports::instance().wait(stream, 5),
              (std::vector<Bytes>{item(exit_app), item(shut_down), item(nothing), item(exit_app),
                                  item(sleep)}));
    Ports::instance().close(stream);
}

std::string sha256_hex(const std::string& body) {
    Digest digest(ChecksumKind::sha256);
    digest.update(std::as_bytes(std::span(body.data(), body.size())));
    return digest.finish_hex();
}

// PATH without the tools for the length of a test, so that the installer has work to do.
class EmptySearchPath {
  public:
    EmptySearchPath() : saved_(std::getenv("PATH") ? std::getenv("PATH") : "") {
        const fs::path empty = TestFolder::root() / "empty-path";
        fs::create_directories(empty);
        ::setenv("PATH", empty.c_str(), 1);
    }
    ~EmptySearchPath() { ::setenv("PATH", saved_.c_str(), 1); }

  private:
    std::string saved_;
};

TEST_F(StreamTopics, OneInstallationAtATimeEndingWithTheDoneItem) {
    EmptySearchPath no_tools;
    const std::string tool(300 * 1024, 'y');
    std::atomic<bool> hold_first{true};
    HoldingServer releases([&](const std::string& head) {
        const std::string path = request_path(head);
        const auto& ytdlp = ytdlp::ytdlp_release();
        Answer answer;
        if (path == ytdlp.checksum_path) {
            answer.hold = hold_first.exchange(false);
            answer.body = sha256_hex(tool) + "  " + ytdlp.asset_name + "\n";
        } else if (path == ytdlp.path) {
            answer.body = tool;
        } else {
            answer.status = 404;
            answer.reason = "Not Found";
        }
        return answer;
    });
    set_installer_options(
        ytdlp::InstallerOptions{.release_host = releases.base_url(), .https_only = false});

    auto [first_reply, first] = open_stream(kInstallVideoTools);
    EXPECT_EQ(Ports::instance().wait(first_reply), std::vector<Bytes>{kSuccess});
    ASSERT_TRUE(releases.wait_held(1));

    // A second call while the first runs: refused, and its own stream closes at once.
    auto [second_reply, second] = open_stream(kInstallVideoTools);
    auto refused = Ports::instance().wait(second_reply);
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(error_of(refused[0]), "the tools are already being installed");
    EXPECT_EQ(Ports::instance().now(second), std::vector<Bytes>{kClose});
    EXPECT_TRUE(Ports::instance().now(first).empty());

    // yt-dlp comes in with progress items; Deno is missing on the server, so the installation
    // fails, and its last item says so before the stream closes.
    releases.release_held();
    const auto items = Ports::instance().wait_closed(first);
    ASSERT_GE(items.size(), 3u);
    EXPECT_EQ(items.back(), kClose);
    std::vector<api::ToolInstallProgress> progress;
    for (std::size_t i = 0; i + 1 < items.size(); ++i) {
        progress.push_back(value_of<api::ToolInstallProgress>(items[i]));
    }
    const auto& last = progress.back();
    EXPECT_TRUE(last.done);
    EXPECT_EQ(last.tool, "");
    EXPECT_EQ(last.received, 0);
    EXPECT_EQ(last.total, std::nullopt);
    ASSERT_TRUE(last.error.has_value());
    EXPECT_FALSE(last.error->empty());
    EXPECT_EQ(last.error->find('\n'), std::string::npos) << *last.error;
    progress.pop_back();
    ASSERT_FALSE(progress.empty());
    for (const auto& p : progress) {
        EXPECT_FALSE(p.done);
        EXPECT_EQ(p.error, std::nullopt);
    }
    EXPECT_EQ(progress.front().tool, "yt-dlp");
    EXPECT_EQ(progress.back().received, static_cast<std::int64_t>(tool.size()));
    EXPECT_TRUE(fs::exists(data_dir() / "tools" / "yt-dlp"));

    // The flag was cleared before the last item: a new installation starts at once.
    auto [again_reply, again] = open_stream(kInstallVideoTools);
    EXPECT_EQ(Ports::instance().wait(again_reply), std::vector<Bytes>{kSuccess});
    const auto again_items = Ports::instance().wait_closed(again);
    ASSERT_GE(again_items.size(), 2u);
    EXPECT_TRUE(value_of<api::ToolInstallProgress>(again_items[again_items.size() - 2]).done);
    set_installer_options(std::nullopt);
}

}  // namespace
}  // namespace quillmar::engine::bridge::testing
