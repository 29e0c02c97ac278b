/*
 * Runs whole HLS stream downloads through run_hls_download against a local TestServer that serves
 * the fixtures directory, then checks the saved file byte for byte, the server's request log and
 * the side files left in the folder (the .qmpart partial data and the .qmstate record). Within one
 * test, the HlsDownload fixture shares one Runtime, one server and one temporary folder. Cases
 * that must not see each other's files make their own TempDir and call reset_records, so that
 * request counts start from zero. Faults added to server paths (status sequences, stalls, gzip
 * answers, never answering) drive the failure paths; a second run in the same folder then resumes
 * from the record the first one left. Process-wide settings that a test changes (file size limit,
 * SIGXFSZ handler, final-flush hook) are put back before the checks that could end the test.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <thread>

#include "core/async/clock.hpp"
#include "core/download/events.hpp"
#include "core/download/part_file.hpp"
#include "core/hls/hls_state.hpp"
#include "hls_test_support.hpp"
#include "tests/support/content.hpp"
#include "tests/support/disk_image.hpp"
#include "tests/support/disk_log.hpp"
#include "tests/support/engine_threads.hpp"
#include "tests/support/test_server.hpp"

namespace quillmar::core::hls {
namespace {

using namespace std::chrono_literals;
using quillmar::test::Fault;
using quillmar::test::read_file;
using quillmar::test::TempDir;
using quillmar::test::TestServer;
using test::fixtures;
using test::run_hls_download;
using test::RunArgs;

class HlsDownload : public ::testing::Test {
  protected:
    // Every test can reach the plain, aes, rotate, fmp4, single and master fixtures under /hls
    // without serving them itself.
    HlsDownload() { server.serve_directory("/hls", fixtures()); }

    // Only the connection count is set; every other DownloadOptions field keeps its default unless
    // a test changes it afterwards.
    DownloadOptions options(std::uint64_t connections = 4) {
        DownloadOptions o;
        o.connections = connections;
        return o;
    }

    // A completed run must leave exactly one entry, the final file, so any .qmpart or .qmstate
    // beside it fails the size check. An empty folder yields an empty path.
    std::filesystem::path only_file() const {
        std::vector<std::filesystem::path> files;
        for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
            files.push_back(entry.path());
        }
        EXPECT_EQ(files.size(), 1U) << "side files left behind";
        return files.empty() ? std::filesystem::path() : files.front();
    }

    // Six names, seg000.ts to seg005.ts, as the plain fixture has. For example,
    // segment_names("plain")[3] is "/hls/plain/seg003.ts", and name.substr(5) drops "/hls/" to
    // give the fixture path.
    std::vector<std::string> segment_names(const std::string& stream) const {
        std::vector<std::string> names;
        for (int i = 0; i < 6; ++i)
            names.push_back("/hls/" + stream + "/seg00" + std::to_string(i) + ".ts");
        return names;
    }

    // Three worker threads; StartingOnAStoppedMount spreads its twelve tasks as four per worker.
    Runtime runtime{RuntimeOptions{.worker_threads = 3, .blocking_threads = 2}};
    TestServer server;
    // Shared by tests that make one run, or chain runs in the same folder so the second run
    // resumes from the first.
    TempDir dir{"quillmar-hls-"};
};

// Each fixture stream is downloaded into its own folder, so the final name is always the plain
// base name and never a numbered one.
TEST_F(HlsDownload, StreamsAreSavedByteForByte) {
    const struct {
        const char* stream;
        const char* playlist;
        const char* expected;
        const char* file_name;
    } cases[] = {
        {"plain", "/hls/plain/index.m3u8", "plain.expected", "video.ts"},
        {"aes", "/hls/aes/index.m3u8", "aes.expected", "video.ts"},
        {"rotate", "/hls/rotate/index.m3u8", "rotate.expected", "video.ts"},
        {"fmp4", "/hls/fmp4/index.m3u8", "fmp4.expected", "video.mp4"},
        {"single", "/hls/single/index.m3u8", "single.expected", "video.ts"},
        {"master", "/hls/master.m3u8", "plain.expected", "video.ts"},
    };
    // Cases run in order within the same server, so request records are reset at the start of each
    // one.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stream);
        TempDir folder("quillmar-hls-case-");
        // Because records are reset per case, the check after the loop sees only the requests of
        // the last (master) case.
        server.reset_records();
        const auto run = run_hls_download(
            runtime, RunArgs{server.url(c.playlist), folder.path(), std::nullopt, options(), {}});
        // completed() is checked before std::get, which would throw on a failed or stopped
        // outcome.
        ASSERT_TRUE(run.completed()) << run.error();
        const auto path = std::get<Completed>(*run.outcome).path;
        EXPECT_EQ(path, folder / c.file_name);
        EXPECT_EQ(read_file(path), read_file(fixtures() / c.expected));
        // Exactly one entry: the final file, with no partial data or record left beside it.
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path()), {}), 1)
            << "side files left behind";
        // At the end, progress must report the whole file as both downloaded and total, with no
        // open connections and the download marked resumable.
        EXPECT_EQ(run.progress.downloaded, std::filesystem::file_size(path));
        EXPECT_EQ(run.progress.total, run.progress.downloaded);
        EXPECT_EQ(run.progress.connections, 0U);
        EXPECT_TRUE(run.progress.resumable);
        EXPECT_EQ(run.progress.file_name, path.filename().string());
    }
    // The master playlist's best variant is the larger picture.
    EXPECT_EQ(server.request_count("/hls/small/index.m3u8"), 0U);
}

// Sixteen connections put many segments in flight at once, yet a key or section they share must be
// requested only once.
TEST_F(HlsDownload, KeysAndSectionsAreFetchedOncePerRun) {
    const struct {
        const char* stream;
        std::vector<std::string> once;
    } cases[] = {
        {"aes", {"/hls/aes/key.bin"}},
        {"rotate", {"/hls/rotate/k1.bin", "/hls/rotate/k2.bin"}},
        {"fmp4", {"/hls/fmp4/init.mp4"}},
    };
    for (const auto& c : cases) {
        // Reset per case so that the count of 1 is for this run alone and not the sum over cases.
        server.reset_records();
        TempDir folder("quillmar-hls-keys-");
        const auto run = run_hls_download(
            runtime, RunArgs{server.url(std::string("/hls/") + c.stream + "/index.m3u8"),
                             folder.path(),
                             std::nullopt,
                             options(16),
                             {}});
        ASSERT_TRUE(run.completed()) << c.stream << ": " << run.error();
        // Rotate has two keys, each counted separately: one request apiece, not one per segment.
        for (const auto& path : c.once) EXPECT_EQ(server.request_count(path), 1U) << path;
    }
}

// A repeated 503 and a mid-body stall are both treated as passing failures: the run completes
// after retrying.
TEST_F(HlsDownload, TransientFailuresAreRepeated) {
    ClockOverride clock(100.0);  // back-off of 2 and 4 s, the 30 s deadline: a fraction of a second
    // Two 503 answers, then the file: three requests in all.
    server.status_sequence("/hls/plain/seg002.ts", {503, 503});
    // A stall mid-body longer than the data deadline, once.
    server.add_fault(
        "/hls/plain/seg004.ts",
        Fault{.request = 1, .only = true, .stall_for = 3000ms, .stall_after_bytes = 1000});
    const auto run = run_hls_download(
        runtime,
        RunArgs{server.url("/hls/plain/index.m3u8"), dir.path(), std::nullopt, options(), {}});
    ASSERT_TRUE(run.completed()) << run.error();
    EXPECT_EQ(read_file(only_file()), read_file(fixtures() / "plain.expected"));
    EXPECT_EQ(server.request_count("/hls/plain/seg002.ts"), 3U);
    // One stalled request and one repeat make two.
    EXPECT_EQ(server.request_count("/hls/plain/seg004.ts"), 2U);
}

// A key of 17 bytes ends the run, but the record made before it stays, with no segment counted.
TEST_F(HlsDownload, KeyOfWrongLengthFailsAndKeepsState) {
    server.serve_body("/bad/index.m3u8",
                      "#EXTM3U\n#EXT-X-KEY:METHOD=AES-128,URI=\"key17\"\n#EXTINF:1,\n"
                      "/hls/aes/seg000.ts\n#EXT-X-ENDLIST\n");
    server.serve_body("/bad/key17", std::string(17, 'k'), "application/octet-stream");
    const auto run = run_hls_download(
        runtime, RunArgs{server.url("/bad/index.m3u8"), dir.path(), std::nullopt, options(), {}});
    EXPECT_EQ(run.error(), "the decryption key is 17 bytes, not 16");
    // The name comes from the default base "video" plus the .ts extension of a transport-stream
    // playlist.
    const auto state = load_hls_state(dir / "video.ts.qmstate");
    ASSERT_TRUE(state);
    EXPECT_EQ(state->done, 0U);
    // One request: a key of the wrong length is not retried.
    EXPECT_EQ(server.request_count("/bad/key17"), 1U);

    // A large key body is refused without being read to its end.
    server.serve_generated("/bad/key17", 64ULL << 20, 3);
    // The key now answers with 64 << 20 = 67108864 bytes. The message reports that full length
    // while less than half of it is sent, so the length check does not wait for the body to end.
    const auto big = run_hls_download(
        runtime, RunArgs{server.url("/bad/index.m3u8"), dir.path(), std::nullopt, options(), {}});
    EXPECT_EQ(big.error(), "the decryption key is 67108864 bytes, not 16");
    EXPECT_LT(server.body_bytes_sent(), 32ULL << 20);
}

// Appending a segment fails after its new initialisation section went in: the record must not
// count the section alone, or a resumed run would write it twice.
TEST_F(HlsDownload, SectionIsCountedOnlyWithItsSegment) {
    // The limit below is built from this size: for example, an 800-byte section gives a 1300-byte
    // limit.
    const auto init_size = std::filesystem::file_size(fixtures() / "fmp4/init.mp4");
    struct rlimit old_limit {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    // By default SIGXFSZ ends the process; ignored, a write past the limit fails with EFBIG
    // instead and reaches the run as an I/O error.
    const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);  // writes past the limit fail EFBIG
    struct rlimit limit = old_limit;
    // Large enough for the section and the state file, too small to also take the first segment
    // after the section.
    limit.rlim_cur = init_size + 500;  // room for the section and the state file, not a segment
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    // One connection, so that the section and the first segment are appended by a single job in
    // order.
    const auto failed = run_hls_download(
        runtime,
        RunArgs{server.url("/hls/fmp4/index.m3u8"), dir.path(), std::nullopt, options(1), {}});
    // Restored before any ASSERT that could leave the test with the small limit and the ignored
    // signal still in force.
    setrlimit(RLIMIT_FSIZE, &old_limit);
    std::signal(SIGXFSZ, old_handler);
    EXPECT_TRUE(failed.error().starts_with("file I/O error: ")) << failed.error();
    const auto state = load_hls_state(dir / "video.mp4.qmstate");
    ASSERT_TRUE(state);
    // Neither a segment nor the section's bytes are counted, although the section may already be
    // in the file.
    EXPECT_EQ(state->done, 0U);
    EXPECT_EQ(state->bytes, 0U);

    // Default options and a normal limit. A byte-exact result means the section was written once,
    // not once from the first run and again on resume.
    const auto resumed = run_hls_download(
        runtime,
        RunArgs{server.url("/hls/fmp4/index.m3u8"), dir.path(), std::nullopt, options(), {}});
    ASSERT_TRUE(resumed.completed()) << resumed.error();
    EXPECT_EQ(read_file(dir / "video.mp4"), read_file(fixtures() / "fmp4.expected"));
}

// The section changes between the second and third segments: the first map is the whole init.bin,
// the second is its first two bytes.
TEST_F(HlsDownload, SectionsAreWrittenWhenTheyChange) {
    server.serve_body("/m/init.bin", "INIT");
    for (int i = 1; i <= 3; ++i)
        server.serve_body("/m/s" + std::to_string(i), std::string(4, char('0' + i)));
    server.serve_body("/m/index.m3u8",
                      "#EXTM3U\n#EXT-X-MAP:URI=\"init.bin\"\n#EXTINF:1,\ns1\n#EXTINF:1,\ns2\n"
                      "#EXT-X-MAP:URI=\"init.bin\",BYTERANGE=\"2@0\"\n#EXTINF:1,\ns3\n"
                      "#EXT-X-ENDLIST\n");
    // INIT (first section) + 1111 + 2222 + IN (the 2@0 section) + 3333 = 4+4+4+2+4 = 18 bytes.
    const std::string expected = "INIT11112222IN3333";
    const auto run = run_hls_download(
        runtime, RunArgs{server.url("/m/index.m3u8"), dir.path(), std::nullopt, options(), {}});
    ASSERT_TRUE(run.completed()) << run.error();
    EXPECT_EQ(read_file(dir / "video.mp4"), expected);
    // Two requests: the whole section, then the two-byte range of the second one.
    EXPECT_EQ(server.request_count("/m/init.bin"), 2U);

    // A resumed run does not repeat the section its earlier segments already carry.
    TempDir folder("quillmar-hls-sections-");
    // The record fields in order here: version 1, link "x", 3 segments, 2 done, 12 bytes. The 12
    // is exactly INIT11112222, the first section and two segments.
    ASSERT_TRUE(write_hls_state({1, "x", 3, 2, 12}, folder / "video.mp4.qmstate"));
    quillmar::test::write_file(folder / "video.mp4.qmpart", expected.substr(0, 12));
    // Reset so that the requests checked below belong to the resumed run only.
    server.reset_records();
    const auto resumed = run_hls_download(
        runtime, RunArgs{server.url("/m/index.m3u8"), folder.path(), std::nullopt, options(), {}});
    ASSERT_TRUE(resumed.completed()) << resumed.error();
    EXPECT_EQ(read_file(folder / "video.mp4"), expected);
    // The first section is not fetched again because the done segments already carry it; only the
    // third segment's new section (bytes=0-1) is requested.
    EXPECT_EQ(server.requests_for("/m/init.bin").size(), 1U);
    EXPECT_EQ(server.requests_for("/m/init.bin").at(0).range, "bytes=0-1");
}

// Segment 3 (zero-based) is missing, and eight connections let later segments finish while the
// error is pending. Yet the record and file hold only the first three, in order.
TEST_F(HlsDownload, FailedSegmentKeepsEarlierOnesOnly) {
    server.serve_body("/f/index.m3u8", [] {
        std::string text = "#EXTM3U\n";
        for (int i = 0; i < 6; ++i)
            text += "#EXTINF:1,\n/hls/plain/seg00" + std::to_string(i) + ".ts\n";
        return text + "#EXT-X-ENDLIST\n";
    }());
    // Added after serve_body, so this one segment answers 404 while its neighbours are served.
    server.add_fault("/hls/plain/seg003.ts", Fault{.status = 404});
    const auto run = run_hls_download(
        runtime, RunArgs{server.url("/f/index.m3u8"), dir.path(), std::nullopt, options(8), {}});
    // Segments are numbered from one in messages, so index 3 appears as "segment 4".
    EXPECT_EQ(run.error(), "segment 4: server responded with HTTP 404 Not Found");
    const auto state = load_hls_state(dir / "video.ts.qmstate");
    ASSERT_TRUE(state);
    EXPECT_EQ(state->done, 3U);
    // The byte count the record must hold is the sum of the first three fixture sizes.
    std::uint64_t three = 0;
    for (int i = 0; i < 3; ++i) {
        three += std::filesystem::file_size(fixtures() / "plain" /
                                            ("seg00" + std::to_string(i) + ".ts"));
    }
    EXPECT_EQ(state->bytes, three);
    EXPECT_EQ(std::filesystem::file_size(dir / "video.ts.qmpart"), three);
}

// Stopping while later segments hang keeps the finished prefix; a resume then requests only the
// missing segments.
TEST_F(HlsDownload, StopWithJobsInFlightThenResume) {
    const auto names = segment_names("plain");
    // Stalled for longer than any wait below: a loaded machine must not see them through.
    for (int i = 3; i < 6; ++i) server.add_fault(names[i], Fault{.stall_for = 120s});
    std::uint64_t first_three = 0;
    for (int i = 0; i < 3; ++i) {
        first_three += std::filesystem::file_size(fixtures() / "plain" /
                                                  ("seg00" + std::to_string(i) + ".ts"));
    }
    CancellationToken token;
    std::thread stopper([&] {
        // Stop once segments 0-2 are in the file and the stalled ones are in flight.
        const auto part = dir / "video.ts.qmpart";
        // The stopper polls until segment 5 has been requested and the partial file holds the
        // first three. If that never happens within 60 s, it cancels anyway and the assertions
        // report what is missing.
        for (int i = 0; i < 6000; ++i) {
            std::error_code error;
            if (server.request_count(names[5]) > 0 &&
                std::filesystem::file_size(part, error) >= first_three) {
                break;
            }
            std::this_thread::sleep_for(10ms);
        }
        // Cancels the token that run_hls_download watches on the main thread.
        token.cancel();
    });
    const auto stopped = run_hls_download(
        runtime,
        RunArgs{server.url("/hls/plain/index.m3u8"), dir.path(), std::nullopt, options(), token});
    stopper.join();
    // A stop is an outcome of its own, distinct from completion and from an error, and it keeps
    // the progress.
    ASSERT_TRUE(stopped.stopped()) << stopped.error();
    EXPECT_TRUE(std::get<Stopped>(*stopped.outcome).keep_progress);
    const auto state = load_hls_state(dir / "video.ts.qmstate");
    ASSERT_TRUE(state);
    // Segments in flight at the stop are not counted, and the file holds exactly the first three.
    EXPECT_EQ(state->done, 3U);
    EXPECT_EQ(state->bytes, first_three);
    EXPECT_EQ(std::filesystem::file_size(dir / "video.ts.qmpart"), first_three);
    EXPECT_EQ(stopped.progress.connections, 0U);

    // Faults are cleared and records reset, so that the counts below belong to the resumed run
    // alone.
    for (const auto& name : names) server.clear_faults(name);
    server.reset_records();
    const auto resumed = run_hls_download(
        runtime,
        RunArgs{server.url("/hls/plain/index.m3u8"), dir.path(), std::nullopt, options(), {}});
    ASSERT_TRUE(resumed.completed()) << resumed.error();
    EXPECT_EQ(read_file(only_file()), read_file(fixtures() / "plain.expected"));
    // Segments 0 to 2 come from the file left behind; only 3 to 5 are fetched, once each.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(server.request_count(names[i]), 0U) << names[i];
    for (int i = 3; i < 6; ++i) EXPECT_EQ(server.request_count(names[i]), 1U) << names[i];
}

// Each case stores a record and a partial file, then runs the same playlist. The number of
// segments that were never requested shows how much of the stored progress was accepted.
TEST_F(HlsDownload, ResumeRuleOnStoredRecords) {
    const auto names = segment_names("plain");
    const std::string expected = read_file(fixtures() / "plain.expected");
    // The plain stream's first two segments, the prefix the resumable cases claim.
    const std::uint64_t two = std::filesystem::file_size(fixtures() / "plain/seg000.ts") +
                              std::filesystem::file_size(fixtures() / "plain/seg001.ts");
    const struct {
        const char* what;
        HlsState state;
        std::string part;  // partial-data file content
        bool fresh;
        std::size_t skipped;  // segments not requested again
    } cases[] = {
        {"valid, longer file is cut back",
         {1, "other link", 6, 2, two},
         expected.substr(0, two) + "junk",
         false,
         2},
        {"all done, only the rename left", {1, "x", 6, 6, expected.size()}, expected, false, 6},
        {"file shorter than the record",
         {1, "x", 6, 2, two},
         expected.substr(0, two - 1),
         false,
         0},
        {"other segment count", {1, "x", 7, 2, two}, expected.substr(0, two), false, 0},
        {"other version", {2, "x", 6, 2, two}, expected.substr(0, two), false, 0},
        {"fresh start asked", {1, "x", 6, 2, two}, expected.substr(0, two), true, 0},
        {"segments counted without bytes", {1, "x", 6, 6, 0}, "", false, 0},
        {"fewer bytes than counted segments", {1, "x", 6, 3, 2}, expected.substr(0, 2), false, 0},
        {"bytes counted without segments", {1, "x", 6, 0, two}, expected.substr(0, two), false, 0},
    };
    // Each case gets its own folder and fresh records, so skipped counts only this run's requests.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir folder("quillmar-hls-resume-");
        ASSERT_TRUE(write_hls_state(c.state, folder / "video.ts.qmstate"));
        quillmar::test::write_file(folder / "video.ts.qmpart", c.part);
        server.reset_records();
        auto o = options();
        // fresh asks for a new start even when the record would resume.
        o.fresh = c.fresh;
        const auto run = run_hls_download(
            runtime,
            RunArgs{server.url("/hls/plain/index.m3u8"), folder.path(), std::nullopt, o, {}});
        ASSERT_TRUE(run.completed()) << run.error();
        EXPECT_EQ(read_file(folder / "video.ts"), expected);
        // A completed run removes its record.
        EXPECT_FALSE(std::filesystem::exists(folder / "video.ts.qmstate"));
        std::size_t skipped = 0;
        // A segment with no request at all is counted as skipped, that is, taken from the stored
        // file.
        for (const auto& name : names) skipped += server.request_count(name) == 0 ? 1 : 0;
        EXPECT_EQ(skipped, c.skipped);
    }
}

// In a folder the group may write, another user exchanged the name of the paused stream's
// partial-data file with the person's finished old.bin: neither a resume nor a fresh start
// writes into or cuts that file; the record's own file, left in place, resumes.
TEST_F(HlsDownload, OnlyThePartialDataFileTheRecordNamesIsTaken) {
    // A record names its partial file by device and inode as well as by path. A file swapped in
    // under that path is refused, and neither file is changed.
    const std::string expected = read_file(fixtures() / "plain.expected");
    const std::uint64_t two = std::filesystem::file_size(fixtures() / "plain/seg000.ts") +
                              std::filesystem::file_size(fixtures() / "plain/seg001.ts");
    // Distinct content and length, so that either file's bytes show which inode ended up under
    // which name.
    const std::string old_bytes(4000, 'O');
    const struct {
        const char* what;
        bool exchanged;
        bool fresh;
    } cases[] = {{"as left", false, false},
                 {"exchanged, resumed", true, false},
                 {"exchanged, fresh start", true, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir top("quillmar-hls-shared-");
        const auto folder = top / "shared";
        std::filesystem::create_directory(folder);
        // Setgid and group-writable, as a folder shared by a group would be.
        ASSERT_EQ(::chmod(folder.c_str(), 02775), 0);
        quillmar::test::write_file(folder / "video.ts.qmpart", expected.substr(0, two));
        quillmar::test::write_file(folder / "old.bin", old_bytes);
        // The record stores the partial file's device and inode, read before any swap.
        struct stat part {};
        ASSERT_EQ(::stat((folder / "video.ts.qmpart").c_str(), &part), 0);
        HlsState state{1, "x", 6, 2, two};
        state.part = base::FileId{part.st_dev, part.st_ino};
        ASSERT_TRUE(write_hls_state(state, folder / "video.ts.qmstate"));
        // RENAME_EXCHANGE swaps the two names in one step: video.ts.qmpart now names the old.bin
        // inode, and old.bin names the partial data.
        if (c.exchanged) {
            ASSERT_EQ(::renameat2(AT_FDCWD, (folder / "video.ts.qmpart").c_str(), AT_FDCWD,
                                  (folder / "old.bin").c_str(), RENAME_EXCHANGE),
                      0);
        }
        auto o = options();
        o.fresh = c.fresh;
        const auto run = run_hls_download(
            runtime, RunArgs{server.url("/hls/plain/index.m3u8"), folder, std::nullopt, o, {}});
        // Untouched, the record's own file resumes to the full stream, and old.bin keeps its 4000
        // bytes.
        if (!c.exchanged) {
            ASSERT_TRUE(run.completed()) << run.error();
            EXPECT_EQ(read_file(folder / "video.ts"), expected);
            EXPECT_EQ(read_file(folder / "old.bin"), old_bytes);
            continue;
        }
        // Exchanged, both a resume and a fresh start refuse to use the file under the partial-data
        // name.
        ASSERT_FALSE(run.completed());
        EXPECT_NE(run.error().find("not the partial-data file this download wrote"),
                  std::string::npos)
            << run.error();
        // Each inode keeps its own bytes under the swapped names, so nothing was written into or
        // cut from old.bin's file.
        EXPECT_EQ(read_file(folder / "video.ts.qmpart"), old_bytes);
        EXPECT_EQ(read_file(folder / "old.bin"), expected.substr(0, two));
        EXPECT_FALSE(std::filesystem::exists(folder / "video.ts"));
    }
}

// Symbolic links at a side file's name are never written through.
TEST_F(HlsDownload, SideFilesThatAreLinksAreNeverFollowed) {
    namespace fs = std::filesystem;
    const std::string expected = read_file(fixtures() / "plain.expected");
    // Nothing exists at this path, so the link below dangles; any write through it would create
    // it.
    const auto outside = dir / "outside";
    const auto victim = dir / "victim";
    quillmar::test::write_file(victim, "victim");
    TempDir folder("quillmar-hls-links-");
    auto download = [&] {
        return run_hls_download(
            runtime,
            RunArgs{
                server.url("/hls/plain/index.m3u8"), folder.path(), std::nullopt, options(), {}});
    };

    // The download's own record beside a partial-data file that is a link: the link is not
    // its file, so it takes the name and the download the next one.
    ASSERT_TRUE(write_hls_state({1, "x", 6, 0, 0}, folder / "video.ts.qmstate"));
    fs::create_symlink(outside, folder / "video.ts.qmpart");
    const auto beside = download();
    ASSERT_TRUE(beside.completed()) << beside.error();
    // The link keeps the video.ts name family, so the download falls back to the next free name,
    // "video (1).ts".
    EXPECT_EQ(read_file(folder / "video (1).ts"), expected);
    EXPECT_FALSE(fs::exists(fs::symlink_status(outside)));

    // A link where the record's temporary copy goes is replaced, its target untouched.
    fs::remove(folder / "video.ts.qmpart");
    fs::create_symlink(victim, folder / "video.ts.qmstate.tmp");
    const auto run = download();
    ASSERT_TRUE(run.completed()) << run.error();
    EXPECT_EQ(read_file(folder / "video.ts"), expected);
    // The link was replaced, not followed: victim still reads "victim".
    EXPECT_EQ(read_file(victim), "victim");
}

// Another program acting on the partial-data file once every segment is in it, while the last
// flush waits for the disk.
TEST_F(HlsDownload, PartFileTouchedByAnotherProgramNeverCompletes) {
    // After every segment is in place, another program acts on the partial file before the rename.
    // The run must notice and must not publish the file as finished.
    const std::string expected = read_file(fixtures() / "plain.expected");
    const struct {
        const char* label;
        bool replace;  // else cut
    } cases[] = {{"moved aside and replaced", true}, {"cut", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir folder("quillmar-hls-touched-");
        const auto part = folder / "video.ts.qmpart";
        const auto moved = folder / "moved.ts";
        // The hook gets the partial file's path right after the final flush, before the run
        // finishes.
        set_after_final_flush([&](const std::filesystem::path& path) {
            if (c.replace) {
                // The full partial data moves to moved.ts, and a 20-byte file takes its name.
                std::filesystem::rename(path, moved);
                quillmar::test::write_file(path, "another program's 20");
            } else {
                // Cut to 1000 bytes, shorter than the stream.
                std::filesystem::resize_file(path, 1000);
            }
        });
        const auto run = run_hls_download(
            runtime,
            RunArgs{server.url("/hls/plain/index.m3u8"), folder.path(), "video.ts", options(), {}});
        // Cleared before the assertions, so that a failing case cannot leave the hook active for
        // later runs.
        set_after_final_flush({});
        ASSERT_FALSE(run.outcome) << "completed with another program's doing";
        EXPECT_EQ(run.error(),
                  "file I/O error: the partial-data file was emptied, cut or deleted by another "
                  "program while finishing " +
                      part.string());
        EXPECT_FALSE(std::filesystem::exists(folder / "video.ts"));
        if (c.replace) {
            // The run leaves the other program's file alone, and the moved data still holds the
            // whole stream.
            EXPECT_EQ(read_file(part), "another program's 20");
            EXPECT_EQ(read_file(moved), expected);
        }
    }
}

// On a filesystem too small for the stream, the run must fail with the OS message and the partial
// file's path.
TEST_F(HlsDownload, FullDiskNamesThePartFile) {
    // A real 4 MiB ext4 image; without a mount, for example no permission to mount, the test is
    // skipped.
    quillmar::test::DiskImage disk(quillmar::test::DiskKind::ext4, 4 << 20);
    if (!disk.mounted()) {
        GTEST_SKIP() << disk.why();
    }
    // Room for the records and a few segments, not for the whole stream.
    disk.fill_until_free(std::filesystem::file_size(fixtures() / "plain.expected") / 3);
    const auto folder = disk / "downloads";
    const auto run = run_hls_download(
        runtime, RunArgs{server.url("/hls/plain/index.m3u8"), folder, std::nullopt, options(), {}});
    ASSERT_FALSE(run.outcome) << "completed on a full disk";
    EXPECT_EQ(run.error(), "file I/O error: No space left on device (os error 28) while writing " +
                               (folder / "video.ts.qmpart").string());
    // A failed run leaves no final file behind.
    EXPECT_FALSE(std::filesystem::exists(folder / "video.ts"));
}

// A stream starts while its folder's mount does not answer: naming its files and reading what
// an earlier run left there wait for the mount off the engine's threads, whose other tasks go
// on meanwhile. Once the mount answers the run ends as it would have: fetched anew, or found
// finished by a run whose completion went unrecorded.
TEST_F(HlsDownload, StartingOnAStoppedMountHoldsUpNoEngineThread) {
    const struct {
        const char* what;
        bool finished_before;
    } cases[] = {{"new", false}, {"finished before", true}};
    // "new" needs every segment fetched; "finished before" completes from the kept record without
    // any segment request.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A FUSE-mounted ext2 image of 8 MiB, which StoppedMount can keep from answering.
        quillmar::test::DiskImage disk(quillmar::test::DiskKind::ext2_fuse, 8 << 20);
        if (!disk.mounted()) {
            GTEST_SKIP() << disk.why();
        }
        const auto folder = disk / "films";
        std::filesystem::create_directories(folder);
        DownloadOptions kept = options();
        // Kept so that the first run leaves its record, which the second run must find and read
        // through the stopped mount.
        kept.keep_finished_state = true;
        const RunArgs args{server.url("/hls/plain/index.m3u8"), folder, "video.ts", kept, {}};
        if (c.finished_before) {
            ASSERT_TRUE(run_hls_download(runtime, args).completed());
        }
        server.reset_records();
        // std::optional with in_place gives the stopped mount a lifetime the test controls.
        std::optional<quillmar::test::StoppedMount> mount(std::in_place, disk);
        ASSERT_TRUE(mount->stopped());
        // The run must start on another thread, because it blocks until the mount answers.
        auto running =
            std::async(std::launch::async, [&] { return run_hls_download(runtime, args); });
        // The run is waiting on the mount at this point; if it never gets there within 20 s, the
        // test stops.
        ASSERT_TRUE(mount->await_waiter(20s)) << "the run never reached the mount";

        // Twelve tasks that must reach every worker thread. If any worker were blocked on the
        // mount, fewer than twelve would run.
        constexpr int kTasks = 12;  // four on each engine thread
        EXPECT_EQ(quillmar::test::tasks_run_on_every_thread(runtime, kTasks), kTasks)
            << "an engine thread waited for the stopped mount";
        // The mount must not have been freed by a timeout or another path; the run is still
        // waiting.
        EXPECT_FALSE(mount->rescued());

        // Once the mount answers, the waiting run goes on as if the mount had never stopped.
        mount->answer();
        const auto run = running.get();
        ASSERT_TRUE(run.completed()) << run.error();
        EXPECT_EQ(std::get<Completed>(*run.outcome).path, folder / "video.ts");
        EXPECT_EQ(read_file(folder / "video.ts"), read_file(fixtures() / "plain.expected"));
        // One request for a new run, none when the finished record was found.
        EXPECT_EQ(server.request_count("/hls/plain/seg000.ts"), c.finished_before ? 0U : 1U);
    }
}

// A power cut keeps only what was flushed, plus some of the rest in order: the folder rebuilt
// as cuts at several points of a logged run leave it must hold a record that counts only bytes
// in the file, resume into the exact stream, and keep the final file of a run that completed.
TEST_F(HlsDownload, PowerCutLeavesRecordsOfFlushedBytesOnly) {
    // Half a second a segment, one at a time: the run saves its record on the way.
    for (const auto& name : segment_names("plain")) {
        // A throttle of twice the segment's size per second makes each segment take about half a
        // second.
        const auto size = std::filesystem::file_size(fixtures() / name.substr(5));
        server.add_fault(name, Fault{.throttle_bytes_per_second = 2 * size});
    }
    const std::string expected = read_file(fixtures() / "plain.expected");
    TempDir logged("quillmar-hls-logged-");
    // Canonical, so the paths in the disk log match the paths the rebuild compares against.
    const auto folder = std::filesystem::canonical(logged.path()) / "downloads";
    std::filesystem::create_directory(folder);
    const auto link = server.url("/hls/plain/index.m3u8");
    // The download runs in a child process whose filesystem calls on the folder are logged to
    // disk.log.
    const int status = quillmar::test::run_logged(
        {QUILLMAR_HLS_FETCH_CHILD, link, folder.string(), "1", "video.ts"}, folder,
        logged / "disk.log");
    // The full logged run must succeed; otherwise the cut points below say nothing.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the logged run did not complete";
    // Throttling was only for the logged run; resumed runs go at full speed.
    for (const auto& name : segment_names("plain")) server.clear_faults(name);

    const auto ops = quillmar::test::read_disk_log(logged / "disk.log");
    std::size_t records = 0;
    for (const auto& op : ops) records += op.kind == 'R' && op.to == "video.ts.qmstate" ? 1 : 0;
    // At least two records were saved in the course of the run, so several cut points land between
    // saves.
    ASSERT_GE(records, 2u) << "no record saved on the way";

    const std::size_t n = ops.size();
    const struct {
        std::size_t cut;
        std::size_t kept;
    } cuts[] = {{n / 3, 0}, {n / 2, 0}, {2 * n / 3, n / 3}, {n - 1, 0}, {n, 0}, {n, n / 2}};
    for (const auto& c : cuts) {
        SCOPED_TRACE("cut after " + std::to_string(c.cut) + " of " + std::to_string(n) +
                     " calls, the first " + std::to_string(c.kept) + " kept");
        TempDir cut("quillmar-hls-cut-");
        quillmar::test::rebuild_after_cut(ops, c.cut, c.kept, cut.path());
        // A cut after every call is a run that finished: only the final file, with the full stream
        // and no side files.
        if (c.cut == n) {
            ASSERT_TRUE(std::filesystem::exists(cut / "video.ts"));
            EXPECT_EQ(read_file(cut / "video.ts"), expected);
            EXPECT_FALSE(std::filesystem::exists(cut / "video.ts.qmpart"));
            EXPECT_FALSE(std::filesystem::exists(cut / "video.ts.qmstate"));
            continue;
        }
        // A record found beside a partial file must count only bytes the file holds, and those
        // bytes must match the stream.
        if (const auto state = load_hls_state(cut / "video.ts.qmstate");
            state && std::filesystem::exists(cut / "video.ts.qmpart")) {
            const std::string part = read_file(cut / "video.ts.qmpart");
            ASSERT_GE(part.size(), state->bytes) << "the record counts bytes past the file";
            EXPECT_EQ(part.substr(0, state->bytes), expected.substr(0, state->bytes))
                << "the record counts bytes the file does not hold";
        }
        // Whatever the cut left, a resume in the same folder under the same name must produce the
        // exact stream.
        const auto resumed =
            run_hls_download(runtime, RunArgs{link, cut.path(), "video.ts", options(), {}});
        ASSERT_TRUE(resumed.completed()) << resumed.error();
        EXPECT_EQ(read_file(cut / "video.ts"), expected);
    }
}

// The number of segments in flight at the server equals the bound for each setting.
TEST_F(HlsDownload, ConcurrencyBoundSeenAtTheServer) {
    // Every segment is held back before its answer, so all jobs the bound allows are in
    // flight together, even on a busy machine.
    for (const auto& [connections, bound] :
         std::vector<std::pair<std::uint64_t, std::size_t>>{{0, 1}, {4, 4}, {40, 16}}) {
        std::string playlist = "#EXTM3U\n";
        // Two more segments than the bound, so jobs queue and the peak cannot come from there
        // being fewer segments.
        for (std::size_t i = 0; i < bound + 2; ++i) {
            const std::string path = "/many/s" + std::to_string(i) + ".ts";
            server.serve_generated(path, 2000, 100 + i);
            // Each answer waits 800 ms, long enough for every allowed job to be in flight
            // together.
            server.add_fault(path, Fault{.stall_for = 800ms});
            playlist += "#EXTINF:1,\n" + path + "\n";
        }
        server.serve_body("/many/index.m3u8", playlist + "#EXT-X-ENDLIST\n");
        server.reset_records();
        TempDir folder("quillmar-hls-bound-");
        const auto run = run_hls_download(runtime, RunArgs{server.url("/many/index.m3u8"),
                                                           folder.path(),
                                                           std::nullopt,
                                                           options(connections),
                                                           {}});
        ASSERT_TRUE(run.completed()) << run.error();
        // The server's peak of simultaneous requests is the bound itself.
        EXPECT_EQ(server.peak_concurrent_requests(), bound) << "connections " << connections;
    }
}

TEST_F(HlsDownload, EdgesOfTheRequests) {
    // A second server on its own port gives a different origin for the header checks.
    auto second = std::make_unique<TestServer>();  // another origin
    second->serve_directory("/hls", fixtures());
    const std::string segment0 = second->url("/hls/plain/seg000.ts");
    // A zero-length byte range sits between two real segments, and the last segment is an absolute
    // link to the other origin.
    server.serve_body("/edge/index.m3u8",
                      "#EXTM3U\n#EXTINF:1,\n/hls/plain/seg001.ts\n"
                      "#EXT-X-BYTERANGE:0@5\n#EXTINF:1,\n/edge/never\n"
                      "#EXTINF:1,\n" +
                          segment0 + "\n#EXT-X-ENDLIST\n");
    auto o = options();
    o.headers = {{"Cookie", "session=1"}, {"Referer", "http://page.test/"}, {"User-Agent", "UA/1"}};
    // "clip" has no extension, so the run adds .ts.
    const auto run = run_hls_download(
        runtime, RunArgs{server.url("/edge/index.m3u8"), dir.path(), "clip", o, {}});
    ASSERT_TRUE(run.completed()) << run.error();
    // The empty range adds nothing: the file is the first segment followed by the other origin's
    // segment.
    EXPECT_EQ(read_file(dir / "clip.ts"), read_file(fixtures() / "plain/seg001.ts") +
                                              read_file(fixtures() / "plain/seg000.ts"));
    // An empty byte range is never requested.
    EXPECT_EQ(server.request_count("/edge/never"), 0U);
    // The browser's site headers stay with the link's origin; the User-Agent goes everywhere.
    const auto own = server.requests_for("/hls/plain/seg001.ts").at(0);
    // Cookie and Referer go only to the playlist's origin.
    EXPECT_EQ(own.header("Cookie"), "session=1");
    EXPECT_EQ(own.header("Referer"), "http://page.test/");
    const auto other = second->requests_for("/hls/plain/seg000.ts").at(0);
    EXPECT_FALSE(other.header("Cookie"));
    EXPECT_FALSE(other.header("Referer"));
    EXPECT_EQ(other.header("User-Agent"), "UA/1");
}

// One resource spelled several ways is still one resource: each sub-range without an offset
// follows the one before it in that resource, so nothing is fetched twice and nothing skipped.
TEST_F(HlsDownload, SubRangesFollowTheResourceHoweverItIsSpelled) {
    // One 1000-byte generated resource, read as four 100-byte sub-ranges.
    server.serve_generated("/v/720/main.ts", 1000, 7);
    const std::string segment = "#EXT-X-BYTERANGE:100\n#EXTINF:1,\n";
    // The same resource is named four ways: relative, root-relative, relative again, and absolute.
    server.serve_body("/v/720/index.m3u8", "#EXTM3U\n" + segment + "main.ts\n" + segment +
                                               "/v/720/main.ts\n" + segment + "main.ts\n" +
                                               segment + server.url("/v/720/main.ts") +
                                               "\n#EXT-X-ENDLIST\n");
    const auto run = run_hls_download(
        runtime, RunArgs{server.url("/v/720/index.m3u8"), dir.path(), std::nullopt, options(), {}});
    ASSERT_TRUE(run.completed()) << run.error();
    // The first 400 bytes of the generated content, in order, with none repeated or skipped.
    EXPECT_EQ(read_file(dir / "video.ts"), quillmar::test::content_string(7, 0, 400));
    std::set<std::string> ranges;
    // A set, because parallel jobs may send the range requests in any order.
    for (const auto& request : server.requests_for("/v/720/main.ts")) ranges.insert(*request.range);
    EXPECT_EQ(ranges, (std::set<std::string>{"bytes=0-99", "bytes=100-199", "bytes=200-299",
                                             "bytes=300-399"}));
}

// Bytes other than the ones asked for never reach the file: a compressed answer, a range
// answered with the whole resource. Every failure names the part of the stream that met it.
TEST_F(HlsDownload, AnswersThatAreNotTheAskedBytesFailNamingThePart) {
    // The first sub-range has an explicit offset of 0; the second follows it, and faulty answers
    // must fail both.
    server.serve_generated("/br/main.ts", 1000, 7);
    server.serve_body("/br/index.m3u8",
                      "#EXTM3U\n#EXT-X-BYTERANGE:100@0\n#EXTINF:1,\nmain.ts\n"
                      "#EXT-X-BYTERANGE:100\n#EXTINF:1,\nmain.ts\n#EXT-X-ENDLIST\n");
    const struct {
        const char* playlist;
        const char* path;
        Fault fault;
        const char* error;
    } cases[] = {
        {"/hls/plain/index.m3u8", "/hls/plain/index.m3u8", Fault{.gzip = true},
         "playlist: the server sent compressed data"},
        {"/hls/master.m3u8", "/hls/plain/index.m3u8", Fault{.status = 404},
         "playlist: server responded with HTTP 404 Not Found"},
        {"/hls/plain/index.m3u8", "/hls/plain/seg002.ts", Fault{.gzip = true},
         "segment 3: the server sent compressed data"},
        {"/hls/aes/index.m3u8", "/hls/aes/key.bin", Fault{.gzip = true},
         "key: the server sent compressed data"},
        {"/hls/aes/index.m3u8", "/hls/aes/key.bin", Fault{.status = 404},
         "key: server responded with HTTP 404 Not Found"},
        {"/hls/fmp4/index.m3u8", "/hls/fmp4/init.mp4", Fault{.gzip = true},
         "initialisation section: the server sent compressed data"},
        {"/br/index.m3u8", "/br/main.ts", Fault{.gzip = true},
         "segment 1: server ignored the byte-range request"},
        {"/br/index.m3u8", "/br/main.ts", Fault{.whole_body_as_partial = true},
         "segment 1: server ignored the byte-range request"},
        {"/br/index.m3u8", "/br/main.ts", Fault{.chunked = true, .whole_body_as_partial = true},
         "segment 1: server ignored the byte-range request"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        TempDir folder("quillmar-hls-answer-");
        // Only this path is faulty, and only during this case; the fault is cleared before the
        // next one.
        server.add_fault(c.path, c.fault);
        const auto run = run_hls_download(
            runtime, RunArgs{server.url(c.playlist), folder.path(), std::nullopt, options(), {}});
        server.clear_faults(c.path);
        EXPECT_EQ(run.error(), c.error);
        // Whatever fails, only side files may remain; no final file and no file of other names.
        for (const auto& entry : std::filesystem::directory_iterator(folder.path())) {
            const auto suffix = entry.path().extension();
            EXPECT_TRUE(suffix == ".qmpart" || suffix == ".qmstate") << entry.path();
        }
    }
}

// Each refusal happens before any file or folder is created.
TEST_F(HlsDownload, RefusalsBeforeAnythingIsWritten) {
    // No ENDLIST tag, so the playlist reads as live.
    server.serve_body("/live.m3u8", "#EXTM3U\n#EXTINF:1,\n/hls/plain/seg000.ts\n");
    server.serve_body("/sample.m3u8",
                      "#EXTM3U\n#EXT-X-KEY:METHOD=SAMPLE-AES,URI=\"k\"\n#EXTINF:1,\ns.ts\n"
                      "#EXT-X-ENDLIST\n");
    // A master that points to another master is refused as nested.
    server.serve_body("/nested.m3u8", "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\n/master2.m3u8\n");
    server.serve_body("/master2.m3u8", "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\n/x.m3u8\n");
    // 16 MiB and one byte, one more than the largest playlist accepted.
    server.serve_generated("/huge.m3u8", (16ULL << 20) + 1, 5);
    const struct {
        const char* path;
        const char* error;
    } cases[] = {
        {"/live.m3u8", "live streams cannot be downloaded yet"},
        {"/sample.m3u8",
         "protected stream (encryption SAMPLE-AES (identity)) cannot be downloaded"},
        {"/nested.m3u8", "nested master playlists"},
        {"/huge.m3u8", "not an HLS playlist (too large)"},
        {"/missing.m3u8", "playlist: server responded with HTTP 404 Not Found"},
    };
    for (const auto& c : cases) {
        const auto run = run_hls_download(
            runtime, RunArgs{server.url(c.path), dir.path(), std::nullopt, options(), {}});
        EXPECT_EQ(run.error(), c.error) << c.path;
    }
    // After all five refusals, the shared folder is still empty.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 0);
}

TEST_F(HlsDownload, SilentPlaylistServerTimesOut) {
    // The clock runs so that the 30 s deadline passes within the test.
    ClockOverride clock(1000.0);  // the 30 s deadline in milliseconds
    server.add_fault("/hls/plain/index.m3u8", Fault{.never_answer = true});
    const auto run = run_hls_download(
        runtime,
        RunArgs{server.url("/hls/plain/index.m3u8"), dir.path(), std::nullopt, options(), {}});
    EXPECT_EQ(run.error(), "playlist: timed out waiting for data");
    // A silent playlist server leaves nothing on disk.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 0);
}

TEST_F(HlsDownload, SilentPooledConnectionCostsNoAttempt) {
    ClockOverride clock(20.0);  // the 30 s head deadline in 1.5 s
    // One worker: every request of the run may go out on the connection the one before left in
    // the pool, where the server takes it and never answers. Without repetitions, only a resend
    // on a new connection saves the download.
    Runtime one_worker{RuntimeOptions{.worker_threads = 1, .blocking_threads = 2}};
    // Served again under /m so that each silent path is first requested in this test, and the
    // fault's first request is the one that hangs.
    server.serve_directory("/m", fixtures());  // each silent path is new to the server
    const struct {
        const char* link;
        const char* silent;  // its first request goes unanswered
        const char* expected;
    } cases[] = {
        {"/m/master.m3u8", "/m/plain/index.m3u8", "plain.expected"},
        {"/hls/aes/index.m3u8", "/hls/aes/key.bin", "aes.expected"},
        {"/hls/plain/index.m3u8", "/hls/plain/seg000.ts", "plain.expected"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.silent);
        TempDir folder("quillmar-hls-pooled-");
        server.reset_records();
        // Only the first request to the silent path is left unanswered.
        server.add_fault(c.silent, Fault{.request = 1, .only = true, .never_answer = true});
        auto o = options(1);
        // No retries, so only a resend on a new connection that does not count as an attempt can
        // complete the run.
        o.retries = 0;
        const auto run = run_hls_download(
            one_worker, RunArgs{server.url(c.link), folder.path(), std::nullopt, o, {}});
        ASSERT_TRUE(run.completed()) << run.error();
        EXPECT_EQ(read_file(std::get<Completed>(*run.outcome).path),
                  read_file(fixtures() / c.expected));
        const auto silent = server.requests_for(c.silent);
        // Exactly two requests: the silent one and its resend.
        ASSERT_EQ(silent.size(), 2U);
        const auto all = server.requests();
        // Some earlier request went out on the same connection, which shows that the silent
        // request used a pooled connection.
        EXPECT_TRUE(std::any_of(all.begin(), all.end(), [&](const auto& r) {
            return r.index < silent[0].index && r.connection_id == silent[0].connection_id;
        })) << "the silent request did not go out on a pooled connection";
        // The resend went out on a different connection.
        EXPECT_NE(silent[1].connection_id, silent[0].connection_id);
        server.clear_faults(c.silent);
    }
}

// Stopping while the playlist is being fetched creates nothing.
TEST_F(HlsDownload, StopWhileResolvingWritesNothing) {
    server.add_fault("/hls/plain/index.m3u8", Fault{.never_answer = true});
    CancellationToken token;
    std::thread stopper([&] {
        // Waits until the playlist request has reached the server, so the stop falls in the
        // resolving step.
        server.wait_for_requests("/hls/plain/index.m3u8", 1);
        token.cancel();
    });
    // A subfolder that does not exist yet; it must still not exist after the stop.
    const auto folder = dir / "sub";
    const auto run = run_hls_download(runtime, RunArgs{server.url("/hls/plain/index.m3u8"), folder,
                                                       std::nullopt, options(), token});
    stopper.join();
    ASSERT_TRUE(run.stopped()) << run.error();
    EXPECT_TRUE(std::get<Stopped>(*run.outcome).keep_progress);
    // A stop before any file is named does not even create the target folder.
    EXPECT_FALSE(std::filesystem::exists(folder));
}

// The other user renames the person's Video folder in their shared download folder (mode 2775,
// the person's group) aside and puts a link to a private folder of the person's in its place:
// the stream download, run by the person, writes nothing through it and fails saying why.
TEST_F(HlsDownload, LinkOfAnotherUserInPlaceOfTheVideoFolderIsNeverFollowed) {
    // Acting as two users needs root to change owners and setpriv to run the child as the person.
    if (::geteuid() != 0 || ::access("/usr/bin/setpriv", X_OK) != 0) {
        GTEST_SKIP() << "needs root and setpriv to act as two users";
    }
    constexpr uid_t kPerson = 65534;
    constexpr uid_t kOther = 4321;  // not root, whose links are trusted
    // Everyone may pass through the test folder, so the person can reach both the private and the
    // shared folder.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    const auto priv = dir / "private";
    std::filesystem::create_directory(priv);
    // A file of the person's under the name the download's partial data would take.
    quillmar::test::write_file(priv / "clip.ts.qmpart", "private");
    ASSERT_EQ(::chown((priv / "clip.ts.qmpart").c_str(), kPerson, kPerson), 0);
    ASSERT_EQ(::chown(priv.c_str(), kPerson, kPerson), 0);
    // Only the person can enter the private folder, where a file of theirs has the name the
    // download would use.
    ASSERT_EQ(::chmod(priv.c_str(), 0700), 0);
    const auto shared = dir / "shared";
    std::filesystem::create_directories(shared / "Video");
    ASSERT_EQ(::chown(shared.c_str(), kPerson, kOther), 0);
    // Setgid and group-writable for the other user's group, so the other user can rename and
    // create entries in it.
    ASSERT_EQ(::chmod(shared.c_str(), 02775), 0);
    ASSERT_EQ(::chown((shared / "Video").c_str(), kPerson, kOther), 0);
    // The other user's swap.
    std::filesystem::rename(shared / "Video", shared / "Video.aside");
    std::filesystem::create_directory_symlink(priv, shared / "Video");
    // The link itself belongs to the other user, not the person.
    ASSERT_EQ(::lchown((shared / "Video").c_str(), kOther, kOther), 0);

    const auto errors = dir / "errors.txt";
    // The child runs as the person, with the other user's group as a supplementary group, and is
    // asked to save as clip.ts into the linked path.
    std::vector<std::string> args = {"/usr/bin/setpriv",
                                     "--reuid=" + std::to_string(kPerson),
                                     "--regid=" + std::to_string(kPerson),
                                     "--groups=" + std::to_string(kOther),
                                     QUILLMAR_HLS_FETCH_CHILD,
                                     server.url("/hls/plain/index.m3u8"),
                                     (shared / "Video").string(),
                                     "2",
                                     "clip.ts"};
    // Exit status 1 marks a failed download; the reason goes to errors.txt.
    EXPECT_EQ(quillmar::test::run_child(std::move(args), errors), 1);

    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(priv)) {
        names.push_back(entry.path().filename().string());
    }
    // The private folder holds only its own file, unchanged.
    EXPECT_EQ(names, std::vector<std::string>{"clip.ts.qmpart"});
    EXPECT_EQ(read_file(priv / "clip.ts.qmpart"), "private");
    EXPECT_TRUE(std::filesystem::is_symlink(shared / "Video"));
    // The link is left as it is, and the renamed real folder got nothing either.
    EXPECT_TRUE(std::filesystem::is_empty(shared / "Video.aside"));
    const std::string said = read_file(errors);
    EXPECT_NE(said.find("a link on the way belongs to another user, who could have put it there "
                        "while creating folder " +
                        (shared / "Video").string()),
              std::string::npos)
        << said;
}

}  // namespace
}  // namespace quillmar::core::hls
