// Whole runs of the manager against the loopback test server: queue, completion, pause and
// resume, removal, the when-done action, and the remux of HLS .ts files with the real ffmpeg.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "engine/manager/manager.hpp"
#include "engine/manager/post_process.hpp"
#include "engine/manager/tests/manager_fixture.hpp"
#include "platform/mark_of_web.hpp"
#include "tests/support/test_server.hpp"

namespace quillmar::engine {
namespace {

using test::make_hls_stream;
using test::state_of;
using test::work_of;
using test::write_script;

using namespace std::chrono_literals;
using quillmar::test::TempDir;
using quillmar::test::TestServer;
using test::new_download;
using test::raw_column;
using test::wait_for_state;

class ManagerRunTest : public ::testing::Test {
  protected:
    void SetUp() override { test::open_test_manager(opened_, dir_ / "data", downloads()); }
    void TearDown() override {
        if (opened_.runtime) {
            opened_.runtime->shutdown();
        }
    }
    Manager& manager() { return *opened_.manager; }
    std::filesystem::path downloads() const { return dir_ / "downloads"; }
    std::filesystem::path db_path() const { return dir_ / "data" / "quillmar.db"; }

    std::int64_t add(std::string path, std::string name,
                     DownloadStatus status = DownloadStatus::queued,
                     DownloadKind kind = DownloadKind::file, std::vector<HttpHeader> headers = {}) {
        auto id = enter_new_download(
            manager(), new_download(server_.url(path), std::move(name), downloads(), status, kind),
            std::move(headers));
        EXPECT_TRUE(id.has_value());
        return id.value_or(0);
    }
    bool wait_status(std::int64_t id, DownloadStatus status,
                     std::chrono::milliseconds limit = 20s) {
        return wait_for_state(
            manager(),
            [&](ManagerState& s) {
                // A finished run's resume state goes after its row.
                return s.records.at(id).status == status && !s.is_running(id) &&
                       !s.leftovers_pending.contains(id);
            },
            limit);
    }
    std::string file_name_of(std::int64_t id) {
        auto state = manager().state.lock();
        return state->records.at(id).file_name;
    }
    void set_max_parallel(std::uint32_t n) {
        Settings s = snapshot_settings(manager());
        s.max_parallel = n;
        ASSERT_TRUE(update_settings(manager(), s).has_value());
    }

    TempDir dir_{"quillmar-run-"};
    TestServer server_;
    OpenedManager opened_;
};

TEST_F(ManagerRunTest, CompletesAFileForgetsItsHeadersAndMarksItFromTheWeb) {
    constexpr std::uint64_t kSize = 300 * 1024;
    server_.serve_generated("/a.bin", kSize, 7);
    const std::int64_t id =
        add("/a.bin", "a.bin", DownloadStatus::queued, DownloadKind::file,
            {{"Referer", "https://user:pw@Example.com/page#top"}, {"Cookie", "k=v"}});
    EXPECT_TRUE(raw_column(db_path(), "SELECT headers FROM downloads").starts_with("dpapi:"));
    ASSERT_TRUE(wait_status(id, DownloadStatus::completed));

    const auto file = downloads() / "a.bin";
    EXPECT_EQ(quillmar::test::sha256_file(file), quillmar::test::content_sha256(7, kSize));
    EXPECT_FALSE(std::filesystem::exists(downloads() / "a.bin.qmpart"));
    EXPECT_FALSE(std::filesystem::exists(downloads() / "a.bin.qmstate"));
    EXPECT_EQ(raw_column(db_path(),
                         "SELECT status || ' ' || downloaded || ' ' || total || ' ' || "
                         "(completed_at > 0) || ' ' || ifnull(headers, 'none') FROM "
                         "downloads"),
              "completed 307200 307200 1 none");
    {
        auto state = manager().state.lock();
        EXPECT_FALSE(state_of(*state, id).headers.has_value());
        EXPECT_TRUE(state->work.empty());
        EXPECT_EQ(state->records.at(id).connections, 0u);
    }
    // The request carried the stored headers.
    const auto requests = server_.requests_for("/a.bin");
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back().header("Cookie"), "k=v");

    auto origin = platform::read_extended_attribute(file, platform::origin_url_attribute);
    ASSERT_TRUE(origin.has_value());
    EXPECT_EQ(*origin, server_.url("/a.bin"));
    auto referrer = platform::read_extended_attribute(file, platform::referrer_url_attribute);
    ASSERT_TRUE(referrer.has_value());
    EXPECT_EQ(*referrer, "https://example.com/page#top") << "credentials removed, fragment kept";
}

// The row must say completed before the headers go: a crash between the two writes (here: a
// refused row write) would leave an unfinished download without the headers its resume needs.
TEST_F(ManagerRunTest, HeadersStayStoredUntilTheRowSaysCompleted) {
    server_.serve_generated("/a.bin", 64 * 1024, 7);
    test::raw_sql(db_path(),
                  "CREATE TRIGGER refuse_completed BEFORE UPDATE ON downloads "
                  "WHEN NEW.status = 'completed' BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    const std::int64_t id =
        add("/a.bin", "a.bin", DownloadStatus::queued, DownloadKind::file, {{"Cookie", "k=v"}});
    ASSERT_TRUE(wait_status(id, DownloadStatus::completed));
    EXPECT_EQ(raw_column(db_path(), "SELECT status FROM downloads"), "downloading");
    EXPECT_TRUE(raw_column(db_path(), "SELECT headers FROM downloads").starts_with("dpapi:"));
}

TEST_F(ManagerRunTest, FolderWrittenWithTrailingSlashes) {
    constexpr std::uint64_t kSize = 64 * 1024;
    server_.serve_generated("/a.bin", kSize, 7);
    for (const std::string suffix : {"/", "//"}) {
        SCOPED_TRACE(suffix);
        const std::string name = "a" + std::to_string(suffix.size()) + ".bin";
        auto record = new_download(server_.url("/a.bin"), name, downloads());
        record.save_dir = downloads().string() + suffix;  // as the add dialog may pass it
        const auto id = enter_new_download(manager(), std::move(record), {});
        ASSERT_TRUE(id.has_value());
        ASSERT_TRUE(wait_for_state(manager(), [&](ManagerState& s) {
            const auto status = s.records.at(*id).status;
            return !s.is_running(*id) &&
                   (status == DownloadStatus::completed || status == DownloadStatus::failed);
        }));
        {
            auto state = manager().state.lock();
            EXPECT_EQ(state->records.at(*id).status, DownloadStatus::completed)
                << state->records.at(*id).error.value_or("");
        }
        ASSERT_TRUE(std::filesystem::exists(downloads() / name));
        EXPECT_EQ(quillmar::test::sha256_file(downloads() / name),
                  quillmar::test::content_sha256(7, kSize));
    }
}

// With a proxy set, curl connects only to the proxy: a refusal is the proxy's, and the download's
// error says so instead of leaving the person to look at the download's host.
TEST_F(ManagerRunTest, ProxyThatRefusesIsNamedInTheDownloadsError) {
    server_.serve_generated("/p.bin", 1000, 1);
    int n = 0;
    for (const std::string proxy : {"http://127.0.0.1:1", "socks5h://127.0.0.1:1"}) {
        SCOPED_TRACE(proxy);
        Settings s = snapshot_settings(manager());
        s.proxy = proxy;
        s.auto_retry = false;
        ASSERT_TRUE(update_settings(manager(), s).has_value());
        const auto id = add("/p.bin", "p" + std::to_string(++n) + ".bin");
        ASSERT_TRUE(wait_status(id, DownloadStatus::failed));
        auto state = manager().state.lock();
        const std::string error = state->records.at(id).error.value_or("");
        EXPECT_NE(error.find("the proxy " + proxy + " refused the connection"), std::string::npos)
            << error;
    }
    EXPECT_EQ(server_.request_count("/p.bin"), 0u);
}

TEST_F(ManagerRunTest, QueueRunsWithinMaxParallelInIdOrder) {
    set_max_parallel(2);
    constexpr std::uint64_t kSize = 64 * 1024;
    std::vector<std::int64_t> ids;
    for (int i = 0; i < 4; ++i) {
        const std::string path = "/q" + std::to_string(i);
        server_.serve_generated(path, kSize, 100 + i);
        server_.add_fault(path, {.throttle_bytes_per_second = 128 * 1024});
    }
    std::size_t peak = 0;
    for (int i = 0; i < 4; ++i) {
        ids.push_back(add("/q" + std::to_string(i), "q" + std::to_string(i)));
    }
    {
        auto state = manager().state.lock();
        EXPECT_TRUE(state->is_running(ids[0]) && state->is_running(ids[1]));
        EXPECT_EQ(state->records.at(ids[2]).status, DownloadStatus::queued);
        EXPECT_EQ(state->records.at(ids[3]).status, DownloadStatus::queued);
    }
    ASSERT_TRUE(wait_for_state(manager(), [&](ManagerState& s) {
        peak = std::max(peak, s.running_count());
        return std::all_of(
                   ids.begin(), ids.end(),
                   [&](auto id) { return s.records.at(id).status == DownloadStatus::completed; }) &&
               s.running_count() == 0;
    }));
    EXPECT_EQ(peak, 2u);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(quillmar::test::sha256_file(downloads() / ("q" + std::to_string(i))),
                  quillmar::test::content_sha256(100 + i, kSize));
    }
}

TEST_F(ManagerRunTest, PauseKeepsProgressAndResumeFinishes) {
    constexpr std::uint64_t kSize = 3 * 1024 * 1024;
    server_.serve_generated("/big", kSize, 11);
    server_.add_fault("/big", {.throttle_bytes_per_second = 512 * 1024});
    const auto id = add("/big", "big.bin");
    ASSERT_TRUE(wait_for_state(
        manager(), [&](ManagerState& s) { return s.records.at(id).downloaded > 256 * 1024; }));
    ASSERT_TRUE(pause_download(manager(), id).has_value());
    ASSERT_TRUE(wait_status(id, DownloadStatus::paused));
    EXPECT_TRUE(std::filesystem::exists(downloads() / "big.bin.qmpart"));
    EXPECT_GT(std::stoll(raw_column(db_path(), "SELECT downloaded FROM downloads")), 0);

    server_.clear_faults("/big");
    ASSERT_TRUE(resume_download(manager(), id).has_value());
    ASSERT_TRUE(wait_status(id, DownloadStatus::completed));
    EXPECT_EQ(quillmar::test::sha256_file(downloads() / "big.bin"),
              quillmar::test::content_sha256(11, kSize));
}

// The bytes kept from before a pause are no new arrivals: after the resume the list neither
// drops to nothing nor shows them as speed.
TEST_F(ManagerRunTest, ResumedDownloadShowsTheSpeedOfWhatArrivesNow) {
    constexpr std::uint64_t kSize = 8 * 1024 * 1024;
    constexpr std::int64_t kSlow = 32 * 1024;  // a connection's pace after the resume
    Settings settings = snapshot_settings(manager());
    settings.max_connections = 2;
    ASSERT_TRUE(update_settings(manager(), settings).has_value());
    server_.serve_generated("/resumed", kSize, 12);
    server_.add_fault("/resumed", {.throttle_bytes_per_second = 2 * 1024 * 1024});
    const auto id = add("/resumed", "resumed.bin");
    ASSERT_TRUE(wait_for_state(
        manager(), [&](ManagerState& s) { return s.records.at(id).downloaded > 2 * 1024 * 1024; }));
    ASSERT_TRUE(pause_download(manager(), id).has_value());
    ASSERT_TRUE(wait_status(id, DownloadStatus::paused));
    const auto kept = manager().state.lock()->records.at(id).downloaded;

    server_.clear_faults("/resumed");
    server_.add_fault("/resumed", {.throttle_bytes_per_second = kSlow});
    ASSERT_TRUE(resume_download(manager(), id).has_value());
    std::int64_t lowest = kept;
    std::int64_t fastest = 0;
    const auto until = std::chrono::steady_clock::now() + 3s;
    while (std::chrono::steady_clock::now() < until) {
        for (const auto& item : snapshot_downloads(manager())) {
            if (item.id == id) {
                lowest = std::min(lowest, item.downloaded);
                fastest = std::max(fastest, item.speed);
            }
        }
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(pause_download(manager(), id).has_value());
    ASSERT_TRUE(wait_status(id, DownloadStatus::paused));
    EXPECT_EQ(lowest, kept);
    EXPECT_GT(fastest, 0) << "no speed within 3 s";
    EXPECT_LT(fastest, 2 * 2 * kSlow) << "two connections of " << kSlow << " B/s";
}

TEST_F(ManagerRunTest, RemovedWhileRunningDeletesItsFilesWhenItsTaskEnds) {
    server_.serve_generated("/gone", 4 * 1024 * 1024, 3);
    server_.add_fault("/gone", {.throttle_bytes_per_second = 256 * 1024});
    const auto id = add("/gone", "gone.bin");
    ASSERT_TRUE(wait_for_state(manager(),
                               [&](ManagerState& s) { return s.records.at(id).downloaded > 0; }));
    ASSERT_TRUE(remove_download(manager(), id, true).has_value());
    // The files go on the blocking pool after the task has ended; the name is free once they
    // are gone.
    ASSERT_TRUE(wait_for_state(manager(), [&](ManagerState& s) {
        return s.running_count() == 0 && s.reserved_names.empty();
    }));
    EXPECT_FALSE(std::filesystem::exists(downloads() / "gone.bin.qmpart"));
    EXPECT_FALSE(std::filesystem::exists(downloads() / "gone.bin.qmstate"));
    EXPECT_EQ(raw_column(db_path(), "SELECT count(*) FROM downloads"), "0");
    EXPECT_TRUE(snapshot_downloads(manager()).empty());
}

TEST_F(ManagerRunTest, WhenDoneFiresOnceAfterTheLastRunEndsButNotAfterAStop) {
    auto listener = manager().power_actions.subscribe();
    server_.serve_generated("/w", 10 * 1024, 5);
    server_.serve_generated("/slow", 4 * 1024 * 1024, 6);
    server_.add_fault("/slow", {.throttle_bytes_per_second = 256 * 1024});

    set_when_done(manager(), PowerAction::sleep);
    const auto slow = add("/slow", "slow.bin");
    ASSERT_TRUE(wait_for_state(manager(), [&](ManagerState& s) { return s.is_running(slow); }));
    ASSERT_TRUE(pause_download(manager(), slow).has_value());
    ASSERT_TRUE(wait_status(slow, DownloadStatus::paused));
    EXPECT_FALSE(listener.try_recv().has_value()) << "a stop never fires the action";
    EXPECT_EQ(get_when_done(manager()), PowerAction::sleep);

    const auto quick = add("/w", "w.bin");
    ASSERT_TRUE(wait_for_state(manager(), [&](ManagerState& s) {
        return s.records.at(quick).status == DownloadStatus::completed &&
               s.when_done_action == PowerAction::nothing;
    }));
    std::optional<std::expected<PowerAction, core::BroadcastRecvError>> fired;
    for (int i = 0; i < 400 && !fired; ++i) {  // sent right after the action is disarmed
        fired = listener.try_recv();
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(fired.has_value() && fired->has_value());
    EXPECT_EQ(**fired, PowerAction::sleep);
    EXPECT_EQ(get_when_done(manager()), PowerAction::nothing);

    ASSERT_TRUE(restart_download(manager(), quick).has_value());
    ASSERT_TRUE(wait_status(quick, DownloadStatus::completed));
    EXPECT_FALSE(listener.try_recv().has_value()) << "fired once, then disarmed";
}

// --- side files that belong to one download --------------------------------------------------

// An fMP4 stream: its saved file is an .mp4, whatever name the download was added with.
void serve_fmp4_stream(TestServer& server, const std::string& prefix) {
    server.serve_body(prefix + "/index.m3u8",
                      "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-TARGETDURATION:1\n"
                      "#EXT-X-PLAYLIST-TYPE:VOD\n#EXT-X-MAP:URI=\"init.mp4\"\n"
                      "#EXTINF:1.0,\nseg0.m4s\n#EXTINF:1.0,\nseg1.m4s\n#EXT-X-ENDLIST\n",
                      "application/vnd.apple.mpegurl");
    server.serve_generated(prefix + "/init.mp4", 700, 40);
    server.serve_generated(prefix + "/seg0.m4s", 30000, 41);
    server.serve_generated(prefix + "/seg1.m4s", 30000, 42);
}

// The HLS download added as video.ts turns into video.mp4 while it runs; a paused download
// already carries that name. The stream takes a free name and the paused download resumes
// from its own bytes under its own name.
TEST_F(ManagerRunTest, StreamWhoseNameChangesLeavesAnotherDownloadsFilesAlone) {
    constexpr std::uint64_t kSize = 4 * 1024 * 1024;
    server_.serve_generated("/v.bin", kSize, 11);
    server_.add_fault("/v.bin", {.throttle_bytes_per_second = 64 * 1024});
    const auto paused = add("/v.bin", "video.mp4");
    ASSERT_TRUE(wait_for_state(
        manager(), [&](ManagerState& s) { return s.records.at(paused).downloaded > 256 * 1024; }));
    ASSERT_TRUE(pause_download(manager(), paused).has_value());
    ASSERT_TRUE(wait_status(paused, DownloadStatus::paused));
    const auto state_file = downloads() / "video.mp4.qmstate";
    const std::string saved = quillmar::test::read_file(state_file);

    serve_fmp4_stream(server_, "/fmp4");
    const auto stream =
        add("/fmp4/index.m3u8", "video.ts", DownloadStatus::queued, DownloadKind::hls);
    ASSERT_TRUE(wait_status(stream, DownloadStatus::completed));
    {
        auto state = manager().state.lock();
        EXPECT_EQ(state->records.at(stream).file_name, "video (1).mp4");
        EXPECT_EQ(state->records.at(paused).file_name, "video.mp4");
    }
    EXPECT_EQ(std::filesystem::file_size(downloads() / "video (1).mp4"), 700u + 2 * 30000u);
    EXPECT_EQ(quillmar::test::read_file(state_file), saved);
    EXPECT_EQ(std::filesystem::file_size(downloads() / "video.mp4.qmpart"), kSize);
    EXPECT_FALSE(std::filesystem::exists(downloads() / "video.mp4"));

    server_.clear_faults("/v.bin");
    const std::uint64_t sent_before = server_.body_bytes_sent();
    ASSERT_TRUE(resume_download(manager(), paused).has_value());
    ASSERT_TRUE(wait_status(paused, DownloadStatus::completed));
    EXPECT_EQ(manager().state.lock()->records.at(paused).file_name, "video.mp4");
    EXPECT_EQ(quillmar::test::sha256_file(downloads() / "video.mp4"),
              quillmar::test::content_sha256(11, kSize));
    EXPECT_LT(server_.body_bytes_sent() - sent_before, kSize - 256 * 1024)
        << "the resumed download fetched what it already had";
}

// A state file that records another download is never taken for the own one, even under the
// download's own name; one without an owner (an earlier version's) still resumes there.
TEST_F(ManagerRunTest, StateFileOfAnotherOwnerIsNotResumed) {
    constexpr std::uint64_t kSize = 2 * 1024 * 1024;
    server_.serve_generated("/o.bin", kSize, 5);
    const std::string half = std::to_string(kSize / 2);
    auto record = [&](const std::string& owner) {
        return R"({"version":1,"url":")" + server_.url("/o.bin") + R"(","size":)" +
               std::to_string(kSize) + R"(,"etag":null,"last_modified":null,"segments":[)" +
               R"({"start":0,"end":)" + std::to_string(kSize - 1) + R"(,"downloaded":)" + half +
               "}]" + owner + "}";
    };
    std::filesystem::create_directories(downloads());
    // Half of the file, of which the foreign record claims to hold the first half already.
    quillmar::test::write_file(downloads() / "mine.bin.qmpart", std::string(kSize, 'x'));
    quillmar::test::write_file(downloads() / "mine.bin.qmstate", record(R"(,"owner":999999)"));
    const auto id = add("/o.bin", "mine.bin");
    ASSERT_TRUE(wait_status(id, DownloadStatus::completed));
    const auto name = manager().state.lock()->records.at(id).file_name;
    EXPECT_EQ(name, "mine (1).bin");
    EXPECT_EQ(quillmar::test::sha256_file(downloads() / name),
              quillmar::test::content_sha256(5, kSize));
    EXPECT_TRUE(std::filesystem::exists(downloads() / "mine.bin.qmstate")) << "left to its owner";

    // Without an owner: the download's own earlier record, used as before.
    quillmar::test::write_file(
        downloads() / "old.bin.qmpart",
        quillmar::test::content_string(5, 0, kSize / 2) + std::string(kSize / 2, 'x'));
    quillmar::test::write_file(downloads() / "old.bin.qmstate", record(""));
    const std::uint64_t sent_before = server_.body_bytes_sent();
    const auto old = add("/o.bin", "old.bin");
    ASSERT_TRUE(wait_status(old, DownloadStatus::completed));
    EXPECT_EQ(manager().state.lock()->records.at(old).file_name, "old.bin");
    EXPECT_EQ(quillmar::test::sha256_file(downloads() / "old.bin"),
              quillmar::test::content_sha256(5, kSize));
    EXPECT_LE(server_.body_bytes_sent() - sent_before, kSize / 2 + 4096);
}

// Partial data that no state file describes is not the new download's: it keeps its bytes and
// its name, and the download completes under the next free one.
TEST_F(ManagerRunTest, StrayPartialDataHoldsItsName) {
    constexpr std::uint64_t kSize = 64 * 1024;
    server_.serve_generated("/s.bin", kSize, 3);
    std::filesystem::create_directories(downloads());
    quillmar::test::write_file(downloads() / "stray.bin.qmpart", "0123456789");
    const auto id = add("/s.bin", "stray.bin");
    ASSERT_TRUE(wait_status(id, DownloadStatus::completed));
    EXPECT_EQ(file_name_of(id), "stray (1).bin");
    EXPECT_EQ(quillmar::test::sha256_file(downloads() / "stray (1).bin"),
              quillmar::test::content_sha256(3, kSize));
    EXPECT_EQ(quillmar::test::read_file(downloads() / "stray.bin.qmpart"), "0123456789");
    EXPECT_FALSE(std::filesystem::exists(downloads() / "stray.bin"));
}

// A crash between the finished file's rename and its row saying completed (here: the row
// write refused, then the engine closed) leaves the row "downloading" with the finished file
// in place. The next start completes it from the disk: nothing is fetched, no second copy.
TEST_F(ManagerRunTest, FinishedFileWhoseRowWasNotWrittenCompletesWithoutFetching) {
    constexpr std::uint64_t kSize = 512 * 1024;
    server_.serve_generated("/done.bin", kSize, 9);
    test::raw_sql(db_path(),
                  "CREATE TRIGGER refuse_completed BEFORE UPDATE ON downloads "
                  "WHEN NEW.status = 'completed' BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    const auto id = add("/done.bin", "done.bin");
    ASSERT_TRUE(wait_status(id, DownloadStatus::completed));
    EXPECT_EQ(raw_column(db_path(), "SELECT status FROM downloads"), "downloading");
    EXPECT_TRUE(std::filesystem::exists(downloads() / "done.bin.qmstate"))
        << "kept until the row says completed";

    opened_.runtime->shutdown();
    opened_ = {};
    test::raw_sql(db_path(), "DROP TRIGGER refuse_completed;");
    server_.reset_records();
    ASSERT_NO_FATAL_FAILURE(test::open_test_manager(opened_, dir_ / "data", downloads()));
    ASSERT_TRUE(resume_download(manager(), id).has_value());
    ASSERT_TRUE(wait_status(id, DownloadStatus::completed));

    EXPECT_EQ(server_.request_count("/done.bin"), 0u);
    EXPECT_EQ(manager().state.lock()->records.at(id).file_name, "done.bin");
    EXPECT_EQ(raw_column(db_path(),
                         "SELECT status || ' ' || file_name || ' ' || downloaded FROM "
                         "downloads"),
              "completed done.bin " + std::to_string(kSize));
    EXPECT_EQ(quillmar::test::sha256_file(downloads() / "done.bin"),
              quillmar::test::content_sha256(9, kSize));
    EXPECT_FALSE(std::filesystem::exists(downloads() / "done (1).bin"));
    EXPECT_FALSE(std::filesystem::exists(downloads() / "done.bin.qmstate"));
}

// Another program saves a file under the download's name while it runs: that file stays, and the
// download is finished under the next free name, which its row records. Its resume record goes
// along, so a crash before the completed row (here: a refused row write) still finds it finished.
TEST_F(ManagerRunTest, FileThatAppearsMeanwhileStaysAndTheRowNamesTheNewOne) {
    constexpr std::uint64_t kSize = 1024 * 1024;
    server_.serve_generated("/report.bin", kSize, 10);
    server_.add_fault("/report.bin", {.throttle_bytes_per_second = 1024 * 1024});
    test::raw_sql(db_path(),
                  "CREATE TRIGGER refuse_completed BEFORE UPDATE ON downloads "
                  "WHEN NEW.status = 'completed' BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    const auto id = add("/report.bin", "report.bin");
    ASSERT_TRUE(wait_for_state(manager(),
                               [&](ManagerState& s) { return s.records.at(id).downloaded > 0; }));
    quillmar::test::write_file(downloads() / "report.bin", "another program's report");
    ASSERT_TRUE(wait_status(id, DownloadStatus::completed));
    EXPECT_EQ(raw_column(db_path(), "SELECT status || ' ' || file_name FROM downloads"),
              "downloading report (1).bin");
    EXPECT_TRUE(std::filesystem::exists(downloads() / "report (1).bin.qmstate"));
    EXPECT_FALSE(std::filesystem::exists(downloads() / "report.bin.qmstate"));

    opened_.runtime->shutdown();
    opened_ = {};
    test::raw_sql(db_path(), "DROP TRIGGER refuse_completed;");
    server_.reset_records();
    ASSERT_NO_FATAL_FAILURE(test::open_test_manager(opened_, dir_ / "data", downloads()));
    ASSERT_TRUE(resume_download(manager(), id).has_value());
    ASSERT_TRUE(wait_status(id, DownloadStatus::completed));

    EXPECT_EQ(server_.request_count("/report.bin"), 0u);
    EXPECT_EQ(manager().state.lock()->records.at(id).file_name, "report (1).bin");
    EXPECT_EQ(raw_column(db_path(), "SELECT status || ' ' || file_name FROM downloads"),
              "completed report (1).bin");
    EXPECT_EQ(quillmar::test::read_file(downloads() / "report.bin"), "another program's report");
    EXPECT_EQ(quillmar::test::sha256_file(downloads() / "report (1).bin"),
              quillmar::test::content_sha256(10, kSize));
    for (const char* side : {"report.bin.qmpart", "report.bin.qmstate", "report (1).bin.qmpart",
                             "report (1).bin.qmstate"}) {
        EXPECT_FALSE(std::filesystem::exists(downloads() / side)) << side;
    }
}

// An earlier version wrote the name a stream turned to (video.ts becoming video.mp4) to the row
// only at the end: after a kill, video.mp4.qmpart and a state file without an owner stay beside
// a row that says video.ts. The next run goes on from them under video.mp4, unless another
// download holds that name.
TEST_F(ManagerRunTest, HlsProgressOfAnEarlierVersionGoesOnUnderTheNameItTurnedTo) {
    std::string playlist = "#EXTM3U\n#EXT-X-MAP:URI=\"init.mp4\"\n";
    server_.serve_generated("/f/init.mp4", 100, 60);
    std::string expected = quillmar::test::content_string(60, 0, 100);
    for (int i = 0; i < 4; ++i) {
        const std::string name = "s" + std::to_string(i) + ".m4s";
        server_.serve_generated("/f/" + name, 1000, 61 + i);
        expected += quillmar::test::content_string(61 + i, 0, 1000);
        playlist += "#EXTINF:1,\n" + name + "\n";
    }
    server_.serve_body("/f/index.m3u8", playlist + "#EXT-X-ENDLIST\n");
    // The init section and two segments, as the earlier version left them.
    const std::string old_state = quillmar::test::read_file(
        std::filesystem::path(QUILLMAR_MANAGER_FIXTURES) / "hls_state_without_owner.qmstate");
    auto leave_old_run = [&](const std::filesystem::path& folder) {
        std::filesystem::create_directories(folder);
        quillmar::test::write_file(folder / "video.mp4.qmpart", expected.substr(0, 2100));
        quillmar::test::write_file(folder / "video.mp4.qmstate", old_state);
    };

    leave_old_run(downloads());
    const auto id = add("/f/index.m3u8", "video.ts", DownloadStatus::paused, DownloadKind::hls);
    ASSERT_TRUE(resume_download(manager(), id).has_value());
    ASSERT_TRUE(wait_status(id, DownloadStatus::completed));
    EXPECT_EQ(file_name_of(id), "video.mp4");
    EXPECT_EQ(quillmar::test::read_file(downloads() / "video.mp4"), expected);
    EXPECT_FALSE(std::filesystem::exists(downloads() / "video (1).mp4"));
    EXPECT_FALSE(std::filesystem::exists(downloads() / "video.mp4.qmpart"));
    EXPECT_FALSE(std::filesystem::exists(downloads() / "video.mp4.qmstate"));
    for (const char* fetched_before : {"/f/init.mp4", "/f/s0.m4s", "/f/s1.m4s"}) {
        EXPECT_EQ(server_.request_count(fetched_before), 0U) << fetched_before;
    }

    // Another download holds video.mp4 in that folder: the leftovers may be its own.
    const auto folder = downloads() / "taken";
    leave_old_run(folder);
    auto holder =
        new_download(server_.url("/elsewhere.bin"), "video.mp4", folder, DownloadStatus::paused);
    ASSERT_TRUE(enter_new_download(manager(), holder, {}).has_value());
    const auto second =
        enter_new_download(manager(),
                           new_download(server_.url("/f/index.m3u8"), "video.ts", folder,
                                        DownloadStatus::queued, DownloadKind::hls),
                           {});
    ASSERT_TRUE(second.has_value());
    ASSERT_TRUE(wait_status(*second, DownloadStatus::completed));
    EXPECT_EQ(file_name_of(*second), "video (1).mp4");
    EXPECT_EQ(quillmar::test::read_file(folder / "video (1).mp4"), expected);
    EXPECT_EQ(quillmar::test::read_file(folder / "video.mp4.qmstate"), old_state);
    EXPECT_EQ(std::filesystem::file_size(folder / "video.mp4.qmpart"), 2100U);
}

// A download whose segment stalls fills the engine's memory for segment bodies with the ones
// behind it. One started after it gets its share: the first gives back what lies past the
// segment it must write next (fetched again later), and the second fetches several segments
// at once, not one after the other.
TEST_F(ManagerRunTest, HlsDownloadsShareTheMemoryForSegmentBodies) {
    constexpr std::uint64_t MiB = 1ULL << 20;
    const std::uint64_t budget = manager().hls_memory->budget();
    std::string first = "#EXTM3U\n";
    for (int i = 0; i < 8; ++i) {
        const std::string name = "s" + std::to_string(i);
        server_.serve_generated("/a/" + name, budget / 5, 80 + i);
        first += "#EXTINF:1,\n" + name + "\n";
    }
    // The first segment never comes: every attempt at it waits out its deadline and the next
    // one is not answered either, so the first download holds its memory until the test pauses
    // it, however long the second takes.
    server_.add_fault("/a/s0", quillmar::test::Fault{.never_answer = true});
    server_.serve_body("/a/index.m3u8", first + "#EXT-X-ENDLIST\n");
    // The second download's own server shows how many of its segments are fetched at once.
    TestServer other;
    std::string second = "#EXTM3U\n";
    std::string expected;
    for (int i = 0; i < 8; ++i) {
        const std::string name = "s" + std::to_string(i);
        other.serve_generated("/b/" + name, 2 * MiB, 90 + i);
        expected += quillmar::test::content_string(90 + i, 0, 2 * MiB);
        second += "#EXTINF:1,\n" + name + "\n";
    }
    other.serve_body("/b/index.m3u8", second + "#EXT-X-ENDLIST\n");

    const auto stalled = add("/a/index.m3u8", "a.ts", DownloadStatus::queued, DownloadKind::hls);
    // Everything behind the stalled segment waits in memory, as much as the budget allows.
    ASSERT_TRUE(wait_for_state(manager(), [&](ManagerState&) {
        return manager().hls_memory->held() >= budget - budget / 5;
    }));
    const auto id = enter_new_download(manager(),
                                       new_download(other.url("/b/index.m3u8"), "b.ts", downloads(),
                                                    DownloadStatus::queued, DownloadKind::hls),
                                       {});
    ASSERT_TRUE(id.has_value());
    ASSERT_TRUE(wait_status(*id, DownloadStatus::completed));
    EXPECT_EQ(quillmar::test::read_file(downloads() / "b.ts"), expected);
    EXPECT_GE(other.peak_concurrent_requests(), 3U);
    ASSERT_TRUE(pause_download(manager(), stalled).has_value());
    ASSERT_TRUE(wait_status(stalled, DownloadStatus::paused));
}

// --- remux of finished HLS .ts files -----------------------------------------------------------

class RemuxRunTest : public ManagerRunTest {
  protected:
    void SetUp() override {
        ManagerRunTest::SetUp();
        make_hls_stream(dir_ / "stream");
        server_.serve_directory("/hls", dir_ / "stream");
    }
    void use_ffmpeg(const std::string& path) {
        Settings s = snapshot_settings(manager());
        s.ffmpeg_path = path;
        ASSERT_TRUE(update_settings(manager(), s).has_value());
    }
};

TEST_F(RemuxRunTest, FinishedHlsTsBecomesMp4WithTheMark) {
    use_ffmpeg("/usr/bin/ffmpeg");
    const auto id = add("/hls/index.m3u8", "clip.TS", DownloadStatus::queued, DownloadKind::hls);
    ASSERT_TRUE(wait_status(id, DownloadStatus::completed));
    const auto mp4 = downloads() / "clip.mp4";
    ASSERT_TRUE(std::filesystem::exists(mp4));
    EXPECT_FALSE(std::filesystem::exists(downloads() / "clip.TS"));
    EXPECT_EQ(raw_column(db_path(),
                         "SELECT file_name || ' ' || (total = downloaded) || ' ' || "
                         "ifnull(error, 'none') FROM downloads"),
              "clip.mp4 1 none");
    EXPECT_EQ(std::filesystem::file_size(mp4),
              static_cast<std::uintmax_t>(snapshot_downloads(manager())[0].total.value_or(0)));
    const std::string probe = "ffprobe -v error -show_entries format=format_name -of csv=p=0 '" +
                              mp4.string() + "' | grep -q mp4";
    EXPECT_EQ(std::system(probe.c_str()), 0) << "ffprobe reads an mp4";
    EXPECT_TRUE(platform::read_extended_attribute(mp4, platform::origin_url_attribute).has_value());
}

TEST_F(RemuxRunTest, FailedOrEmptyRemuxLeavesTheTsCompleted) {
    for (const std::string body : {"exit 1", "for a; do out=\"$a\"; done; : > \"$out\"; exit 0"}) {
        SCOPED_TRACE(body);
        write_script(dir_ / "fake-ffmpeg", body);
        use_ffmpeg((dir_ / "fake-ffmpeg").string());
        const auto id =
            add("/hls/index.m3u8", "fail.ts", DownloadStatus::queued, DownloadKind::hls);
        ASSERT_TRUE(wait_status(id, DownloadStatus::completed));
        auto state = manager().state.lock();
        const auto& record = state->records.at(id);
        EXPECT_EQ(record.file_name, "fail.ts");
        EXPECT_FALSE(record.error.has_value());
        EXPECT_TRUE(std::filesystem::exists(downloads() / "fail.ts"));
        EXPECT_FALSE(std::filesystem::exists(downloads() / "fail.mp4"));
        state.unlock();
        ASSERT_TRUE(remove_download(manager(), id, true).has_value());
    }
}

// The disk fills while ffmpeg writes the .mp4: ffmpeg still exits 0, and what it wrote cannot
// play. The download stays completed with its .ts, and no .mp4 is left.
TEST_F(RemuxRunTest, ConversionThatRanOutOfDiskKeepsTheTs) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "mounting a small file system needs root";
    }
    make_hls_stream(dir_ / "big", 4, "320x240");
    server_.serve_directory("/big", dir_ / "big");
    std::uint64_t ts_size = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir_ / "big")) {
        if (entry.path().extension() == ".ts") {
            ts_size += entry.file_size();
        }
    }
    // Room for the stream and its state file (and the state file's replacement), and two pages
    // more: less than the .mp4 needs.
    const std::uint64_t pages = (ts_size + 4095) / 4096 + 4;
    const auto disk = dir_ / "small-disk";
    std::filesystem::create_directories(disk);
    const std::string mount =
        "mount -t tmpfs -o size=" + std::to_string(pages * 4) + "k tmpfs '" + disk.string() + "'";
    ASSERT_EQ(std::system(mount.c_str()), 0);
    struct Unmount {
        std::filesystem::path disk;
        ~Unmount() { (void)std::system(("umount '" + disk.string() + "'").c_str()); }
    } unmount{disk};

    use_ffmpeg("/usr/bin/ffmpeg");
    const auto id = enter_new_download(manager(),
                                       new_download(server_.url("/big/index.m3u8"), "clip.ts", disk,
                                                    DownloadStatus::queued, DownloadKind::hls),
                                       {});
    ASSERT_TRUE(id.has_value());
    ASSERT_TRUE(wait_status(*id, DownloadStatus::completed));
    {
        auto state = manager().state.lock();
        EXPECT_EQ(state->records.at(*id).file_name, "clip.ts");
        // The person is told the .mp4 was not made.
        EXPECT_EQ(state->records.at(*id).error.value_or(""),
                  "the .mp4 was not made: no space left on the disk; the .ts is kept");
    }
    EXPECT_EQ(std::filesystem::file_size(disk / "clip.ts"), ts_size);
    EXPECT_FALSE(std::filesystem::exists(disk / "clip.mp4"));
    EXPECT_FALSE(std::filesystem::exists(disk / "clip.ts.qmremux"));
}

TEST_F(RemuxRunTest, PauseDuringTheRemuxKillsFfmpegAndKeepsTheTs) {
    write_script(dir_ / "slow-ffmpeg", "for a; do out=\"$a\"; done; echo x > \"$out\"; sleep 60");
    use_ffmpeg((dir_ / "slow-ffmpeg").string());
    const auto id = add("/hls/index.m3u8", "slow.ts", DownloadStatus::queued, DownloadKind::hls);
    ASSERT_TRUE(
        wait_for_state(manager(), [&](ManagerState& s) { return work_of(s, id).converting; }));
    EXPECT_EQ(snapshot_downloads(manager())[0].converting, true);
    ASSERT_TRUE(pause_download(manager(), id).has_value());
    ASSERT_TRUE(wait_status(id, DownloadStatus::completed, 5s)) << "not paused: it had finished";
    EXPECT_TRUE(std::filesystem::exists(downloads() / "slow.ts"));
    EXPECT_FALSE(std::filesystem::exists(downloads() / "slow.mp4"));
}

// Files already at the .mp4 names, and another download's partial data at the next one, stay
// as they are: the conversion takes the first name free of all of them.
TEST_F(RemuxRunTest, ConvertedVideoTakesTheFirstFreeName) {
    use_ffmpeg("/usr/bin/ffmpeg");
    std::filesystem::create_directories(downloads());
    quillmar::test::write_file(downloads() / "clip.mp4", "x");
    quillmar::test::write_file(downloads() / "clip (1).mp4", "y");
    quillmar::test::write_file(downloads() / "clip (2).mp4.qmpart", "z");
    const auto id = add("/hls/index.m3u8", "clip.ts", DownloadStatus::queued, DownloadKind::hls);
    ASSERT_TRUE(wait_status(id, DownloadStatus::completed));
    EXPECT_EQ(file_name_of(id), "clip (3).mp4");
    EXPECT_TRUE(std::filesystem::exists(downloads() / "clip (3).mp4"));
    EXPECT_FALSE(std::filesystem::exists(downloads() / "clip.ts"));
    EXPECT_EQ(quillmar::test::read_file(downloads() / "clip.mp4"), "x");
    EXPECT_EQ(quillmar::test::read_file(downloads() / "clip (1).mp4"), "y");
    EXPECT_EQ(quillmar::test::read_file(downloads() / "clip (2).mp4.qmpart"), "z");
    EXPECT_FALSE(std::filesystem::exists(downloads() / "clip (2).mp4"));
}

TEST_F(RemuxRunTest, OnlyHlsDownloadsAreRemuxed) {
    use_ffmpeg("/usr/bin/ffmpeg");
    const auto id = add("/hls/seg0.ts", "plain.ts");  // kind file
    ASSERT_TRUE(wait_status(id, DownloadStatus::completed));
    EXPECT_TRUE(std::filesystem::exists(downloads() / "plain.ts"));
    EXPECT_FALSE(std::filesystem::exists(downloads() / "plain.mp4"));
}

TEST(RemuxNames, ExtensionAndFreeOutputNames) {
    EXPECT_TRUE(has_ts_extension("/d/clip.TS"));
    EXPECT_TRUE(has_ts_extension("/d/a.b.ts"));
    EXPECT_FALSE(has_ts_extension("/d/.ts"));
    EXPECT_FALSE(has_ts_extension("/d/clip.tsx"));
    EXPECT_FALSE(has_ts_extension("/d/clip"));

    EXPECT_EQ(remux_arguments("/usr/bin/ffmpeg", "/d/in.ts", "/d/in.mp4"),
              (std::vector<std::string>{"/usr/bin/ffmpeg", "-hide_banner", "-loglevel", "error",
                                        "-nostdin", "-y", "-i", "/d/in.ts", "-map", "0", "-c",
                                        "copy", "-bsf:a", "aac_adtstoasc", "-movflags",
                                        "+faststart", "-f", "mp4", "/d/in.mp4"}));
}

TEST(MarkOfTheWeb, OnlyHttpLinksWithoutCredentials) {
    DownloadRecord record;
    struct Case {
        std::string link;
        std::string expected;
    };
    const Case cases[] = {
        {"  HTTPS://User:Secret@Example.COM:443/a b?q=1#frag ",
         "https://example.com/a%20b?q=1#frag"},
        {"http://example.com", "http://example.com/"},
        {"http://example.com:8080/x", "http://example.com:8080/x"},
        {"ftp://example.com/file", ""},
        {"not a link", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(zone_identifier_url(c.link), c.expected) << c.link;
    }
    record.url = "http://h/f";
    EXPECT_EQ(mark_of_the_web_for(record, {}).referrer_url, "");
    EXPECT_EQ(mark_of_the_web_for(record, {{"REFERER", "file:///etc"}, {"Referer", "http://r/"}})
                  .referrer_url,
              "")
        << "only the first Referer counts";
    EXPECT_EQ(mark_of_the_web_for(record, {{"referer", "http://r/"}}).referrer_url, "http://r/");
}

}  // namespace
}  // namespace quillmar::engine
