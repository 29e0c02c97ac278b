// Crash safety: the manager's process is killed (SIGKILL) again and again while downloads run
// and rows are being rewritten. Every row must read back, the running ones as paused, and the
// downloads must still finish byte for byte.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>

#include <signal.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <random>
#include <set>
#include <string_view>
#include <thread>

#include "core/async/runtime.hpp"
#include "core/download/task_state.hpp"
#include "core/hls/hls_state.hpp"
#include "engine/manager/post_process.hpp"
#include "engine/manager/settings_control.hpp"
#include "engine/manager/tests/manager_fixture.hpp"
#include "engine/manager/tests/move_crash_files.hpp"
#include "platform/child_process.hpp"
#include "tests/support/disk_image.hpp"
#include "tests/support/test_server.hpp"

namespace quillmar::engine {
namespace {

using test::state_of;

using namespace std::chrono_literals;
using quillmar::test::TempDir;
using quillmar::test::TestServer;
using test::raw_column;

constexpr int kDownloads = 5;
constexpr std::uint64_t kSize = 3 * 1024 * 1024;

// Runs the child until it reports "ready", lets it work for `work` (or until `until` holds),
// then kills it.
void run_and_kill(core::Runtime& runtime, const std::vector<std::string>& argv,
                  std::chrono::milliseconds work, const std::function<bool()>& until = {}) {
    runtime.block_on([&]() -> asio::awaitable<void> {
        platform::ChildOptions options;
        options.argv = argv;
        options.stdout_mode = platform::ChildOutput::capture;
        const auto executor = co_await asio::this_coro::executor;
        auto child = platform::ChildProcess::start(executor, std::move(options));
        EXPECT_TRUE(child.has_value());
        if (!child) {
            co_return;
        }
        auto line = co_await child->read_stdout_line();
        EXPECT_EQ(line, std::optional<std::string>("ready"));
        if (until) {
            const auto limit = std::chrono::steady_clock::now() + work;
            while (!until() && std::chrono::steady_clock::now() < limit) {
                std::this_thread::sleep_for(5ms);
            }
            EXPECT_TRUE(until());
        } else {
            std::this_thread::sleep_for(work);
        }
        child->kill();
        const auto status = co_await child->wait();
        EXPECT_EQ(status.signal, SIGKILL);
    }());
}

TEST(CrashSafety, KilledManagerLosesNoRowAndResumesToCompleteFiles) {
    TempDir dir("quillmar-crash-");
    TestServer server;
    server.serve_generated("/c", kSize, 77);
    server.add_fault("/c", {.throttle_bytes_per_second = 2 * 1024 * 1024});
    const auto data = dir / "data";
    const auto downloads = dir / "dl";
    const auto db = data / "quillmar.db";
    const std::vector<std::string> argv = {QUILLMAR_CRASH_CHILD, data.string(), downloads.string(),
                                           server.url("/c"), std::to_string(kDownloads)};

    core::Runtime runtime(core::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1});
    std::mt19937 random(12345);
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE(round);
        run_and_kill(runtime, argv, std::chrono::milliseconds(20 + random() % 400));
        EXPECT_EQ(raw_column(db, "PRAGMA integrity_check"), "ok");
        EXPECT_EQ(raw_column(db, "SELECT count(*) FROM downloads"), std::to_string(kDownloads));
    }

    // The next start finds every row; what was running or waiting comes back paused.
    server.clear_faults("/c");
    auto opened = open_manager(data.string(), downloads.string(), test::small_runtime());
    ASSERT_TRUE(opened.has_value()) << opened.error().engine_error_text();
    Manager& manager = *opened->manager;
    auto items = snapshot_downloads(manager);
    ASSERT_EQ(items.size(), static_cast<std::size_t>(kDownloads));
    for (const auto& item : items) {
        EXPECT_TRUE(item.status == DownloadStatus::paused ||
                    item.status == DownloadStatus::completed)
            << download_status_text(item.status);
        auto state = manager.state.lock();
        if (item.status != DownloadStatus::completed) {
            EXPECT_EQ(state_of(*state, item.id).headers.value().at(0).value,
                      "c=" + item.file_name.substr(6, 1))
                << "headers survive";
        }
    }
    EXPECT_EQ(raw_column(db,
                         "SELECT count(*) FROM downloads WHERE status IN ('queued', "
                         "'downloading')"),
              "0");

    for (const auto& item : items) {
        ASSERT_TRUE(resume_download(manager, item.id).has_value());
    }
    ASSERT_TRUE(test::wait_for_state(
        manager,
        [](ManagerState& s) {
            return s.running_count() == 0 &&
                   std::all_of(s.records.begin(), s.records.end(), [](const auto& entry) {
                       return entry.second.status == DownloadStatus::completed;
                   });
        },
        60s));
    // A kill between the partial file's creation and its first resume record makes the next
    // run choose a numbered name; the record follows the name the attempt chose.
    for (const auto& item : snapshot_downloads(manager)) {
        EXPECT_EQ(quillmar::test::sha256_file(downloads / item.file_name),
                  quillmar::test::content_sha256(77, kSize))
            << item.file_name;
    }
    opened->runtime->shutdown();
}

// Killed while a download runs, its row last written as it started (0 B): the next start shows
// what its resume state keeps before anything resumes, exactly what a resume goes on from, and
// the resume completes the file.
TEST(CrashSafety, KilledDownloadShowsWhatItKeepsBeforeItResumes) {
    constexpr std::uint64_t kSegment = 512 * 1024;
    constexpr int kSegments = 6;
    for (const bool stream : {false, true}) {
        SCOPED_TRACE(stream ? "stream" : "file");
        TempDir dir("quillmar-crash-kept-");
        TestServer server;
        const auto data = dir / "data";
        const auto downloads = dir / "dl";
        std::vector<std::string> argv = {QUILLMAR_CRASH_CHILD, "--idle", data.string(),
                                         downloads.string()};
        std::string expected;
        if (stream) {
            std::string playlist = "#EXTM3U\n";
            for (int i = 0; i < kSegments; ++i) {
                const std::string path = "/s/seg" + std::to_string(i) + ".ts";
                server.serve_generated(path, kSegment, 40 + i);
                server.add_fault(path, {.throttle_bytes_per_second = 128 * 1024});
                playlist += "#EXTINF:1.0,\nseg" + std::to_string(i) + ".ts\n";
                expected += quillmar::test::content_string(40 + i, 0, kSegment);
            }
            server.serve_body("/s/index.m3u8", playlist + "#EXT-X-ENDLIST\n",
                              "application/vnd.apple.mpegurl");
            argv.insert(argv.end(), {server.url("/s/index.m3u8"), "1", "/bin/true"});
        } else {
            server.serve_generated("/c", kSize, 77);
            server.add_fault("/c", {.throttle_bytes_per_second = 64 * 1024});
            argv.insert(argv.end(), {server.url("/c"), "1"});
            expected = quillmar::test::content_string(77, 0, kSize);
        }
        const std::string name = stream ? "crash-0.ts" : "crash-0.bin";
        // What the resume state on the disk keeps, as a resume reads it.
        const auto kept_on_disk = [&]() -> std::uint64_t {
            const auto state_path = downloads / (name + ".qmstate");
            std::error_code ec;
            const auto part = std::filesystem::file_size(downloads / (name + ".qmpart"), ec);
            if (ec) {
                return 0;
            }
            if (stream) {
                const auto state = core::hls::load_hls_state(state_path);
                return state && part >= state->bytes + state->partial
                           ? state->bytes + state->partial
                           : 0;
            }
            const auto state = core::load_task_state(state_path);
            std::uint64_t sum = 0;
            if (state && *state && part == kSize) {
                for (const auto& segment : (*state)->segments) {
                    sum += std::min(segment.downloaded, segment.length());
                }
            }
            return sum;
        };
        core::Runtime runtime(core::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1});
        run_and_kill(runtime, argv, 60s, [&] { return kept_on_disk() > 0; });
        const auto kept = kept_on_disk();
        ASSERT_GT(kept, 0u);
        ASSERT_LT(kept, expected.size());

        for (const auto& request : server.requests()) {
            server.clear_faults(request.path);
        }
        auto opened = open_manager(data.string(), downloads.string(), test::small_runtime());
        ASSERT_TRUE(opened.has_value()) << opened.error().engine_error_text();
        Manager& manager = *opened->manager;
        ASSERT_TRUE(test::wait_for_start_checks(manager));
        Settings settings = snapshot_settings(manager);
        settings.convert_ts_to_mp4 = false;
        ASSERT_TRUE(update_settings(manager, settings).has_value());
        const auto item = snapshot_downloads(manager).at(0);
        EXPECT_EQ(item.status, DownloadStatus::paused);
        EXPECT_EQ(item.downloaded, static_cast<std::int64_t>(kept));
        // The row, written before the link answered, said no; the resume state says yes.
        EXPECT_TRUE(item.resumable);
        if (!stream) {
            EXPECT_EQ(item.total, std::optional<std::int64_t>(kSize));
        }

        ASSERT_TRUE(resume_download(manager, item.id).has_value());
        ASSERT_TRUE(test::wait_for_state(
            manager,
            [&](ManagerState& s) {
                return !s.is_running(item.id) &&
                       s.records.at(item.id).status == DownloadStatus::completed;
            },
            60s));
        EXPECT_EQ(quillmar::test::read_file(downloads / name), expected);
        opened->runtime->shutdown();
    }
}

// Killed after the finished stream was moved into place but before its row says completed (the
// remux of its .ts file runs in between; here it never ends). The next start completes the
// download from the file on disk: no segment is fetched again and no second copy is made.
TEST(CrashSafety, KilledBeforeTheRowSaysCompletedFetchesNothingAgain) {
    TempDir dir("quillmar-crash-stream-");
    TestServer server;
    server.serve_body("/s/index.m3u8",
                      "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:1\n"
                      "#EXT-X-PLAYLIST-TYPE:VOD\n#EXTINF:1.0,\nseg0.ts\n#EXTINF:1.0,\nseg1.ts\n"
                      "#EXT-X-ENDLIST\n",
                      "application/vnd.apple.mpegurl");
    server.serve_generated("/s/seg0.ts", 188 * 400, 31);
    server.serve_generated("/s/seg1.ts", 188 * 300, 32);
    const auto data = dir / "data";
    const auto downloads = dir / "dl";
    const auto db = data / "quillmar.db";
    // The remux never ends; it tells its process id so that the test can end it.
    const auto pid_file = dir / "remux.pid";
    const auto ffmpeg = dir / "hanging-ffmpeg";
    quillmar::test::write_file(
        ffmpeg, "#!/bin/sh\necho $$ > '" + pid_file.string() + "'\nexec sleep 600\n");
    std::filesystem::permissions(ffmpeg, std::filesystem::perms::owner_all);

    core::Runtime runtime(core::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1});
    run_and_kill(runtime,
                 {QUILLMAR_CRASH_CHILD, data.string(), downloads.string(),
                  server.url("/s/index.m3u8"), "1", ffmpeg.string()},
                 60s, [&] {
                     std::ifstream in(pid_file);
                     int pid = 0;
                     return static_cast<bool>(in >> pid);
                 });
    {
        std::ifstream in(pid_file);
        int pid = 0;
        if (in >> pid && pid > 0) {
            ::kill(pid, SIGKILL);
        }
    }
    const auto finished = downloads / "crash-0.ts";
    const std::uint64_t size = 188 * 700;
    EXPECT_EQ(raw_column(db, "SELECT status || ' ' || file_name FROM downloads"),
              "downloading crash-0.ts");
    ASSERT_EQ(std::filesystem::file_size(finished), size);
    EXPECT_TRUE(std::filesystem::exists(downloads / "crash-0.ts.qmstate"));

    server.reset_records();
    auto opened = open_manager(data.string(), downloads.string(), test::small_runtime());
    ASSERT_TRUE(opened.has_value()) << opened.error().engine_error_text();
    Manager& manager = *opened->manager;
    Settings settings = snapshot_settings(manager);
    settings.convert_ts_to_mp4 = false;
    ASSERT_TRUE(update_settings(manager, settings).has_value());
    const auto id = snapshot_downloads(manager).at(0).id;
    ASSERT_TRUE(resume_download(manager, id).has_value());
    ASSERT_TRUE(test::wait_for_state(manager, [&](ManagerState& s) {
        return !s.is_running(id) && s.records.at(id).status != DownloadStatus::queued &&
               s.records.at(id).status != DownloadStatus::downloading &&
               !s.leftovers_pending.contains(id);
    }));
    EXPECT_EQ(snapshot_downloads(manager).at(0).status, DownloadStatus::completed);
    EXPECT_EQ(server.request_count("/s/seg0.ts") + server.request_count("/s/seg1.ts"), 0u);
    EXPECT_EQ(raw_column(db,
                         "SELECT status || ' ' || file_name || ' ' || downloaded FROM "
                         "downloads"),
              "completed crash-0.ts " + std::to_string(size));
    EXPECT_EQ(quillmar::test::read_file(finished),
              quillmar::test::content_string(31, 0, 188 * 400) +
                  quillmar::test::content_string(32, 0, 188 * 300));
    EXPECT_FALSE(std::filesystem::exists(downloads / "crash-0 (1).ts"));
    EXPECT_FALSE(std::filesystem::exists(downloads / "crash-0.ts.qmstate"));
    opened->runtime->shutdown();
}

// Killed while ffmpeg converts the finished stream (here it wrote the start of its output and
// hangs): no broken .mp4 stays under the name the conversion is for. The next start converts
// the .ts again, to that name.
TEST(CrashSafety, KilledDuringTheConversionLeavesNoBrokenMp4) {
    TempDir dir("quillmar-crash-remux-");
    TestServer server;
    test::make_hls_stream(dir / "stream");
    server.serve_directory("/s", dir / "stream");
    const auto data = dir / "data";
    const auto downloads = dir / "dl";
    const auto pid_file = dir / "remux.pid";
    const auto ffmpeg = dir / "hanging-ffmpeg";
    test::write_script(ffmpeg,
                       "for a; do out=\"$a\"; done\nhead -c 48 /dev/zero > \"$out\"\necho $$ > '" +
                           pid_file.string() + "'\nexec sleep 600");

    core::Runtime runtime(core::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1});
    run_and_kill(runtime,
                 {QUILLMAR_CRASH_CHILD, data.string(), downloads.string(),
                  server.url("/s/index.m3u8"), "1", ffmpeg.string()},
                 60s, [&] {
                     std::ifstream in(pid_file);
                     int pid = 0;
                     return static_cast<bool>(in >> pid);
                 });
    {
        std::ifstream in(pid_file);
        int pid = 0;
        if (in >> pid && pid > 0) {
            ::kill(pid, SIGKILL);
        }
    }
    EXPECT_FALSE(std::filesystem::exists(downloads / "crash-0.mp4"));

    auto opened = open_manager(data.string(), downloads.string(), test::small_runtime());
    ASSERT_TRUE(opened.has_value()) << opened.error().engine_error_text();
    Manager& manager = *opened->manager;
    Settings settings = snapshot_settings(manager);
    settings.ffmpeg_path = "/usr/bin/ffmpeg";
    ASSERT_TRUE(update_settings(manager, settings).has_value());
    const auto id = snapshot_downloads(manager).at(0).id;
    ASSERT_TRUE(resume_download(manager, id).has_value());
    // The .ts goes as a file job after the row names the .mp4.
    ASSERT_TRUE(test::wait_for_state(manager, [&](ManagerState& s) {
        return !s.is_running(id) && s.records.at(id).status != DownloadStatus::queued &&
               s.records.at(id).status != DownloadStatus::downloading &&
               !s.leftovers_pending.contains(id);
    }));
    EXPECT_EQ(raw_column(data / "quillmar.db", "SELECT status || ' ' || file_name FROM downloads"),
              "completed crash-0.mp4");
    EXPECT_TRUE(is_complete_mp4(downloads / "crash-0.mp4"));
    for (const char* gone : {"crash-0 (1).mp4", "crash-0.ts", "crash-0.ts.qmremux"}) {
        EXPECT_FALSE(std::filesystem::exists(downloads / gone)) << gone;
    }
    opened->runtime->shutdown();
}

// Batches of downloads entered, resumed, paused and removed by a process killed at random
// moments: each batch's rows change together, so no kill leaves a batch half written.
TEST(CrashSafety, KilledBatchLeavesEveryRowDoneOrUntouched) {
    TempDir dir("quillmar-bulk-crash-");
    TestServer server;
    server.serve_generated("/b", 64 * 1024 * 1024, 3);
    server.add_fault("/b", {.throttle_bytes_per_second = 64 * 1024});
    const auto data = dir / "data";
    const auto db = data / "quillmar.db";
    constexpr int kBatch = 300;
    const std::vector<std::string> argv = {QUILLMAR_BULK_CRASH_CHILD, data.string(),
                                           (dir / "dl").string(), server.url("/b"),
                                           std::to_string(kBatch)};

    // The runs of each batch write partial files there before the batch is removed.
    std::filesystem::create_directories(dir / "dl");
    const auto partial_files = [&] {
        int found = 0;
        for (const auto& entry : std::filesystem::directory_iterator(dir / "dl")) {
            found += entry.path().filename().string().ends_with(".qmpart") ? 1 : 0;
        }
        return found;
    };
    int partial_seen = 0;
    core::Runtime runtime(core::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1});
    std::mt19937 random(2024);
    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE(round);
        run_and_kill(runtime, argv, std::chrono::milliseconds(random() % 300));
        partial_seen += partial_files();
        EXPECT_EQ(raw_column(db, "PRAGMA integrity_check"), "ok");
        const int rows = std::stoi(raw_column(db, "SELECT count(*) FROM downloads"));
        EXPECT_TRUE(rows == 0 || rows == kBatch) << rows << " rows";
        const int queued =
            std::stoi(raw_column(db, "SELECT count(*) FROM downloads WHERE status = 'queued'"));
        const int paused =
            std::stoi(raw_column(db, "SELECT count(*) FROM downloads WHERE status = 'paused'"));
        EXPECT_TRUE(queued == 0 || paused == 0) << queued << " queued, " << paused << " paused";
        // The note of a removal's files goes with the rows: never one for a listed download.
        EXPECT_EQ(raw_column(db,
                             "SELECT count(*) FROM pending_deletions WHERE id IN "
                             "(SELECT id FROM downloads)"),
                  "0");
    }

    EXPECT_GT(partial_seen, 0) << "no kill left a partial file for the start to judge";

    // The next start finishes every noted deletion, and no partial file is left that no
    // download in the list owns.
    auto opened = open_manager(data.string(), (dir / "dl").string(), test::small_runtime());
    ASSERT_TRUE(opened.has_value()) << opened.error().engine_error_text();
    Manager& manager = *opened->manager;
    EXPECT_TRUE(test::wait_for_state(
        manager, [](ManagerState& s) { return s.reserved_names.empty(); }, 60s));
    std::string noted = raw_column(db, "SELECT count(*) FROM pending_deletions");
    for (int i = 0; i < 3000 && noted != "0"; ++i) {
        std::this_thread::sleep_for(20ms);
        noted = raw_column(db, "SELECT count(*) FROM pending_deletions");
    }
    EXPECT_EQ(noted, "0");
    std::set<std::string> owned;
    for (const auto& item : snapshot_downloads(manager)) {
        owned.insert(item.file_name);
    }
    for (const auto& entry : std::filesystem::directory_iterator(dir / "dl")) {
        const std::string name = entry.path().filename().string();
        for (const std::string_view side : {".qmpart", ".qmstate"}) {
            if (name.ends_with(side)) {
                EXPECT_TRUE(owned.contains(name.substr(0, name.size() - side.size()))) << name;
            }
        }
    }
    opened->runtime->shutdown();
}

// Killed while it deletes the files of many downloads it removed: the files left on disk are
// deleted at the next start, except those of a name a download in the list holds.
TEST(CrashSafety, KilledRemovalWithFilesOrphansNothing) {
    TempDir dir("quillmar-removal-crash-");
    const auto data = dir / "data";
    const auto downloads = dir / "dl";
    const auto db = data / "quillmar.db";
    constexpr int kCount = 10'000;
    const auto first = downloads / "r-00000.bin.qmpart";
    const auto left_on_disk = [&] {
        int left = 0;
        for (const auto& entry : std::filesystem::directory_iterator(downloads)) {
            left += entry.path().filename().string().starts_with("r-") ? 1 : 0;
        }
        return left;
    };

    core::Runtime runtime(core::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1});
    run_and_kill(
        runtime,
        {QUILLMAR_REMOVAL_CRASH_CHILD, data.string(), downloads.string(), std::to_string(kCount)},
        60s, [&] { return !std::filesystem::exists(first); });
    EXPECT_EQ(raw_column(db, "SELECT count(*) FROM downloads"), "1");
    const int left = left_on_disk();
    ASSERT_GT(left, 0) << "killed before the deletion had ended";
    ASSERT_LT(left, 2 * kCount);

    auto opened = open_manager(data.string(), downloads.string(), test::small_runtime());
    ASSERT_TRUE(opened.has_value()) << opened.error().engine_error_text();
    Manager& manager = *opened->manager;
    EXPECT_TRUE(test::wait_for_state(
        manager, [](ManagerState& s) { return s.reserved_names.empty(); }, 60s));
    EXPECT_EQ(left_on_disk(), 0);
    EXPECT_EQ(raw_column(db, "SELECT count(*) FROM pending_deletions"), "0");
    const auto items = snapshot_downloads(manager);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].file_name, "keep.bin");
    EXPECT_EQ(quillmar::test::read_file(downloads / "keep.bin.qmpart"), "partial");
    EXPECT_TRUE(std::filesystem::exists(downloads / "keep.bin.qmstate"));
    opened->runtime->shutdown();
}

// Folders whose files the moving child's downloads own.
struct MoveFolders {
    std::filesystem::path data;
    std::filesystem::path a;
    std::filesystem::path b;
};

// After a kill: the next start (which finishes or undoes what was cut short) lists every
// download with its files whole where its row says, and the two folders hold nothing else: no
// copy under a temporary or final name, no side file that no download owns, no old file left.
void expect_files_where_rows_say(const MoveFolders& folders, int count, std::uint64_t size,
                                 bool completed) {
    auto opened = open_manager(folders.data.string(), folders.a.string(), test::small_runtime());
    ASSERT_TRUE(opened.has_value()) << opened.error().engine_error_text();
    ASSERT_TRUE(test::wait_for_start_checks(*opened->manager));
    const auto items = snapshot_downloads(*opened->manager);
    opened->runtime->shutdown();
    ASSERT_EQ(items.size(), static_cast<std::size_t>(count));
    std::set<std::filesystem::path> expected;
    for (const auto& item : items) {
        const int n = std::stoi(item.file_name.substr(2, 4));
        const auto place = std::filesystem::path(item.save_dir) / item.file_name;
        const auto expect_file = [&](const std::filesystem::path& path, const std::string& bytes) {
            expected.insert(path);
            if (std::filesystem::exists(path)) {  // else the sets below differ
                EXPECT_TRUE(quillmar::test::read_file(path) == bytes) << path << " is not whole";
            }
        };
        if (completed) {
            expect_file(place, quillmar::test::move_crash_bytes(n, size));
        } else {
            expect_file(place.string() + ".qmpart", quillmar::test::move_crash_bytes(n, size));
            expect_file(place.string() + ".qmstate", quillmar::test::move_crash_state(n));
        }
    }
    std::set<std::filesystem::path> found;
    for (const auto& folder : {folders.a, folders.b}) {
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
            if (entry.path().filename() != "lost+found") {
                found.insert(entry.path());
            }
        }
    }
    EXPECT_EQ(found, expected);
    EXPECT_EQ(raw_column(folders.data / "quillmar.db", "SELECT count(*) FROM file_moves"), "0");
}

std::vector<std::string> move_child(const MoveFolders& folders, int count, std::uint64_t size,
                                    const char* mode, bool completed) {
    return {QUILLMAR_MOVE_CRASH_CHILD,
            folders.data.string(),
            folders.a.string(),
            folders.b.string(),
            std::to_string(count),
            std::to_string(size),
            mode,
            completed ? "completed" : "paused"};
}

// Killed at random moments while it moves finished downloads, or the side files of paused
// ones, back and forth between two file systems (every move a copy).
TEST(CrashSafety, KilledWhileMovingAcrossFileSystemsKeepsEveryDownloadWhereItsRowSays) {
    for (const bool completed : {true, false}) {
        SCOPED_TRACE(completed ? "finished downloads" : "paused downloads");
        quillmar::test::DiskImage disk(quillmar::test::DiskKind::ext4, 96 << 20);
        if (!disk.mounted()) {
            GTEST_SKIP() << disk.why();
        }
        TempDir dir("quillmar-move-crash-");
        const MoveFolders folders{.data = dir / "data", .a = dir / "a", .b = disk / "b"};
        std::filesystem::create_directories(folders.b);
        constexpr int kCount = 100;
        constexpr std::uint64_t kSize = 128 * 1024;
        core::Runtime runtime(core::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1});
        std::mt19937 random(completed ? 7 : 8);
        for (int round = 0; round < 5; ++round) {
            SCOPED_TRACE(round);
            run_and_kill(runtime, move_child(folders, kCount, kSize, "move", completed),
                         std::chrono::milliseconds(50 + random() % 1000));
            ASSERT_NO_FATAL_FAILURE(expect_files_where_rows_say(folders, kCount, kSize, completed));
        }
    }
}

// Killed in the middle of copying a big file to the other file system: nothing shows under
// the final name there (a part of the file would look like the finished download), and the
// download stays whole where its row says.
TEST(CrashSafety, KilledMidCopyLeavesNothingUnderTheFinalName) {
    for (const bool completed : {true, false}) {
        SCOPED_TRACE(completed ? "finished download" : "paused download");
        quillmar::test::DiskImage disk(quillmar::test::DiskKind::ext2, 96 << 20);
        if (!disk.mounted()) {
            GTEST_SKIP() << disk.why();
        }
        TempDir dir("quillmar-copy-crash-");
        const MoveFolders folders{.data = dir / "data", .a = dir / "a", .b = disk / "b"};
        std::filesystem::create_directories(folders.b);
        constexpr std::uint64_t kSize = 64 << 20;
        core::Runtime runtime(core::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1});
        // Killed as soon as anything appears in the new folder: the copy has begun.
        run_and_kill(runtime, move_child(folders, 1, kSize, "move", completed), 60s, [&] {
            std::error_code ec;
            return !std::filesystem::is_empty(folders.b, ec) && !ec;
        });
        ASSERT_NO_FATAL_FAILURE(expect_files_where_rows_say(folders, 1, kSize, completed));
    }
}

// Killed at random moments while it renames downloads over and over: each row names the files
// on the disk.
TEST(CrashSafety, KilledWhileRenamingKeepsRowsAndFilesAgreeing) {
    for (const bool completed : {true, false}) {
        SCOPED_TRACE(completed ? "finished downloads" : "paused downloads");
        TempDir dir("quillmar-rename-crash-");
        const MoveFolders folders{.data = dir / "data", .a = dir / "a", .b = dir / "b"};
        std::filesystem::create_directories(folders.b);
        constexpr int kCount = 30;
        core::Runtime runtime(core::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1});
        std::mt19937 random(completed ? 30 : 31);
        for (int round = 0; round < 6; ++round) {
            SCOPED_TRACE(round);
            run_and_kill(runtime, move_child(folders, kCount, 64, "rename", completed),
                         std::chrono::milliseconds(20 + random() % 400));
            ASSERT_NO_FATAL_FAILURE(expect_files_where_rows_say(folders, kCount, 64, completed));
        }
    }
}

}  // namespace
}  // namespace quillmar::engine
