// Segment bodies on their way to the file: the one being written streams, the ones behind it
// wait in memory within the run's budget, and another attempt or a cut body leaves nothing of
// the failed one behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "core/async/clock.hpp"
#include "core/download/events.hpp"
#include "core/hls/decrypt.hpp"
#include "core/hls/hls_state.hpp"
#include "core/hls/memory_pool.hpp"
#include "core/hls/segment_bodies.hpp"
#include "hls_test_support.hpp"
#include "tests/support/content.hpp"
#include "tests/support/test_server.hpp"

namespace quillmar::core::hls {
namespace {

using namespace std::chrono_literals;
using quillmar::test::content_string;
using quillmar::test::Fault;
using quillmar::test::read_file;
using quillmar::test::TempDir;
using quillmar::test::TestServer;
using test::encrypt;
using test::run_hls_download;
using test::RunArgs;

constexpr std::uint64_t MiB = 1ULL << 20;

std::string playlist(const std::vector<std::string>& segments) {
    std::string text = "#EXTM3U\n";
    for (const auto& segment : segments) text += "#EXTINF:1,\n" + segment + "\n";
    return text + "#EXT-X-ENDLIST\n";
}

std::uint64_t file_size_or_zero(const std::filesystem::path& path) {
    std::error_code error;
    const auto size = std::filesystem::file_size(path, error);
    return error ? 0 : size;
}

class HlsMemoryTest : public ::testing::Test {
  protected:
    DownloadOptions options(std::uint64_t connections) {
        DownloadOptions o;
        o.connections = connections;
        return o;
    }

    Runtime runtime{RuntimeOptions{.worker_threads = 3, .blocking_threads = 2}};
    TestServer server;
    TempDir dir{"quillmar-hls-memory-"};
};

TEST_F(HlsMemoryTest, SegmentBeingWrittenGoesToTheFileAsItArrives) {
    // A large segment without Content-Length whose server pauses half way: what came before
    // the pause is in the partial-data file during the pause, not held in memory to the end.
    constexpr std::uint64_t size = 24 * MiB;
    server.serve_generated("/s/big", size, 31);
    server.add_fault("/s/big", Fault{.stall_for = 20s, .stall_after_bytes = size / 2});
    server.add_fault("/s/big", Fault{.chunked = true});
    server.serve_body("/s/index.m3u8", playlist({"big"}));
    const auto part = dir / "video.ts.qmpart";
    CancellationToken token;
    std::uint64_t seen_in_pause = 0;
    std::thread stopper([&] {
        // Stops once the first half is on the disk, or gives up after 10 s of the pause.
        for (int i = 0; i < 1000 && seen_in_pause < size / 4; ++i) {
            std::this_thread::sleep_for(10ms);
            seen_in_pause = file_size_or_zero(part);
        }
        token.cancel();
    });
    const auto stopped = run_hls_download(
        runtime, RunArgs{server.url("/s/index.m3u8"), dir.path(), std::nullopt, options(4), token});
    stopper.join();
    EXPECT_GE(seen_in_pause, size / 4);
    ASSERT_TRUE(stopped.stopped()) << stopped.error();
    // Stopped within the segment: the record keeps what arrived of it as its first part, which
    // the file holds, and the next run asks only for the rest.
    const auto state = load_hls_state(dir / "video.ts.qmstate");
    ASSERT_TRUE(state);
    EXPECT_EQ(state->done, 0U);
    EXPECT_EQ(state->bytes, 0U);
    EXPECT_GE(state->partial, seen_in_pause);
    EXPECT_EQ(file_size_or_zero(part), state->partial);

    server.clear_faults("/s/big");
    server.add_fault("/s/big", Fault{.chunked = true});
    const auto resumed = run_hls_download(
        runtime, RunArgs{server.url("/s/index.m3u8"), dir.path(), std::nullopt, options(4), {}});
    ASSERT_TRUE(resumed.completed()) << resumed.error();
    EXPECT_EQ(quillmar::test::sha256_file(dir / "video.ts"),
              quillmar::test::content_sha256(31, size));
    const auto asked = server.requests_for("/s/big");
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(asked.back().range, "bytes=" + std::to_string(state->partial) + "-");
}

TEST_F(HlsMemoryTest, BodiesBehindAStalledSegmentStayWithinTheBudget) {
    // The first segment answers late; behind it a segment without Content-Length larger than
    // the budget many times over, and others. They wait within the budget, the transfers
    // paused, and the file comes out whole.
    constexpr std::uint64_t budget = 4 * MiB;
    constexpr std::uint64_t bound = 8;
    std::vector<std::string> names;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> contents;  // seed, size
    for (std::uint64_t i = 0; i < bound; ++i) {
        const std::uint64_t size = i == 1 ? 20 * MiB : 3 * MiB + i * 1000;
        const std::string name = "/b/s" + std::to_string(i);
        server.serve_generated(name, size, 40 + i);
        if (i % 2 == 1)
            server.add_fault(name, Fault{.chunked = true});
        names.push_back(name);
        contents.emplace_back(40 + i, size);
    }
    server.add_fault(names[0], Fault{.stall_for = 2s});
    server.serve_body("/b/index.m3u8", playlist(names));
    std::uint64_t peak = 0;
    const auto run = run_hls_download(runtime, RunArgs{server.url("/b/index.m3u8"),
                                                       dir.path(),
                                                       std::nullopt,
                                                       options(bound),
                                                       {},
                                                       HlsMemory{budget, &peak}});
    ASSERT_TRUE(run.completed()) << run.error();
    std::string expected;
    for (const auto& [seed, size] : contents) expected += content_string(seed, 0, size);
    EXPECT_TRUE(read_file(dir / "video.ts") == expected);
    // Every job may take one more block (256 KiB) after its last look at the budget, and the
    // segment being written may run a quarter of the budget ahead.
    EXPECT_LE(peak, budget + budget / 4 + (bound + 1) * (256 << 10));
}

TEST_F(HlsMemoryTest, DownloadsShareOneBudget) {
    // Two downloads whose first segments answer late, each with more behind them than the
    // whole budget: together they hold what the one budget allows, not one budget each.
    constexpr std::uint64_t budget = 16 * MiB;
    constexpr std::uint64_t bound = 4;
    constexpr std::uint64_t segment = 8 * MiB;
    const auto pool = std::make_shared<HlsMemoryPool>(budget);
    std::string expected[2];
    for (int d = 0; d < 2; ++d) {
        const std::string folder = "/d" + std::to_string(d) + "/";
        std::vector<std::string> names;
        for (std::uint64_t i = 0; i < bound; ++i) {
            const std::uint64_t seed = 70 + 10 * d + i;
            server.serve_generated(folder + "s" + std::to_string(i), segment + i, seed);
            names.push_back("s" + std::to_string(i));
            expected[d] += content_string(seed, 0, segment + i);
        }
        server.add_fault(folder + "s0", Fault{.stall_for = 2s});
        server.serve_body(folder + "index.m3u8", playlist(names));
    }
    TempDir folders[2] = {TempDir("quillmar-hls-pool-"), TempDir("quillmar-hls-pool-")};
    test::Run runs[2];
    std::thread second([&] {
        runs[1] = run_hls_download(runtime, RunArgs{server.url("/d1/index.m3u8"),
                                                    folders[1].path(),
                                                    std::nullopt,
                                                    options(bound),
                                                    {},
                                                    HlsMemory{.pool = pool}});
    });
    runs[0] = run_hls_download(runtime, RunArgs{server.url("/d0/index.m3u8"),
                                                folders[0].path(),
                                                std::nullopt,
                                                options(bound),
                                                {},
                                                HlsMemory{.pool = pool}});
    second.join();
    for (int d = 0; d < 2; ++d) {
        ASSERT_TRUE(runs[d].completed()) << runs[d].error();
        EXPECT_TRUE(read_file(folders[d] / "video.ts") == expected[d]);
    }
    // Beyond the budget, each run's segment being written may run ahead of its writer, and
    // each job may take one more block after its last look.
    const std::uint64_t slack = SegmentBodies::kAheadOfWriter + bound * (256 << 10);
    EXPECT_LE(pool->peak_held(), budget + 2 * slack);
    EXPECT_EQ(pool->held(), 0U);  // everything went back
}

TEST_F(HlsMemoryTest, RetriedSegmentStartsOverInTheFile) {
    ClockOverride clock(10.0);  // the pause before the repetition: a fraction of a second
    // The last segment is cut off after 1.5 MiB were written; its second answer is shorter, so
    // any of the failed attempt left in the file would show at its end.
    server.serve_generated("/r/s0", 100000, 50);
    server.serve_generated("/r/s1", 3 * MiB, 51);
    server.add_fault("/r/s1", Fault{.chunked = true});
    server.add_fault("/r/s1", Fault{.request = 1, .only = true, .close_after_bytes = 3 * MiB / 2});
    server.add_fault("/r/s1", Fault{.request = 2, .new_seed = 52, .new_size = 300000});
    server.serve_body("/r/index.m3u8", playlist({"s0", "s1"}));
    const auto run = run_hls_download(
        runtime, RunArgs{server.url("/r/index.m3u8"), dir.path(), std::nullopt, options(2), {}});
    ASSERT_TRUE(run.completed()) << run.error();
    EXPECT_EQ(server.request_count("/r/s1"), 2U);
    EXPECT_TRUE(read_file(dir / "video.ts") ==
                content_string(50, 0, 100000) + content_string(52, 0, 300000));
}

// The errors after which requests to a path were repeated, while it lives.
class RetryLog {
  public:
    explicit RetryLog(std::string path) : path_(std::move(path)) {
        set_event_sink([this](const Event& event) {
            if (event.message == "retrying" && event.field("url").ends_with(path_)) {
                std::lock_guard lock(mu_);
                errors_.push_back(event.field("error"));
            }
        });
    }
    ~RetryLog() { set_event_sink({}); }
    std::vector<std::string> errors() const {
        std::lock_guard lock(mu_);
        return errors_;
    }
    void clear() {
        std::lock_guard lock(mu_);
        errors_.clear();
    }

  private:
    std::string path_;
    mutable std::mutex mu_;
    std::vector<std::string> errors_;
};

TEST_F(HlsMemoryTest, EncryptedSegmentsDecryptAsTheyStream) {
    ClockOverride clock(10.0);  // the pause before the repetition: a fraction of a second
    // Segments of many pieces each: two byte ranges of one file with IVs from the media
    // sequence, then a key change with an explicit IV on a segment cut off once mid-body.
    const AesKey k1{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    const AesKey k2{16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1};
    const AesIv explicit_iv{0xa0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 0x0f};
    const std::string p0 = content_string(60, 0, 3 * MiB + 5);
    const std::string p1 = content_string(61, 0, MiB + 16);
    const std::string p2 = content_string(62, 0, 2 * MiB + 100);
    const std::string c0 = encrypt(p0, k1, sequence_iv(7));
    const std::string c1 = encrypt(p1, k1, sequence_iv(8));
    server.serve_body("/e/k1", std::string(k1.begin(), k1.end()), "application/octet-stream");
    server.serve_body("/e/k2", std::string(k2.begin(), k2.end()), "application/octet-stream");
    server.serve_body("/e/both", c0 + c1, "video/mp2t");
    server.serve_body("/e/third", encrypt(p2, k2, explicit_iv), "video/mp2t");
    server.add_fault("/e/third", Fault{.chunked = true});
    server.serve_body(
        "/e/index.m3u8",
        "#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:7\n#EXT-X-KEY:METHOD=AES-128,URI=\"k1\"\n"
        "#EXT-X-BYTERANGE:" +
            std::to_string(c0.size()) + "@0\n#EXTINF:1,\nboth\n#EXT-X-BYTERANGE:" +
            std::to_string(c1.size()) + "@" + std::to_string(c0.size()) +
            "\n#EXTINF:1,\nboth\n"
            "#EXT-X-KEY:METHOD=AES-128,URI=\"k2\",IV=0xa00102030405060708090a0b0c0d0e0f\n"
            "#EXTINF:1,\nthird\n#EXT-X-ENDLIST\n");
    // The cut is what this measures: it is repeated exactly once. A loaded machine may also
    // miss the data deadline, which the fast clock makes 3 s; such repetitions are its own.
    RetryLog log("/e/third");
    std::uint32_t asked = 0;  // requests to "/e/third" so far (faults count them)
    for (const std::uint64_t connections : {1U, 3U}) {
        SCOPED_TRACE(connections);
        TempDir folder("quillmar-hls-aes-");
        server.add_fault("/e/third",
                         Fault{.request = asked + 1, .only = true, .close_after_bytes = MiB + 7});
        server.reset_records();
        log.clear();
        const auto run = run_hls_download(runtime, RunArgs{server.url("/e/index.m3u8"),
                                                           folder.path(),
                                                           std::nullopt,
                                                           options(connections),
                                                           {}});
        asked += static_cast<std::uint32_t>(server.request_count("/e/third"));
        ASSERT_TRUE(run.completed()) << run.error();
        EXPECT_TRUE(read_file(folder / "video.ts") == p0 + p1 + p2);
        EXPECT_GE(server.request_count("/e/third"), 2U);
        const auto retried = log.errors();
        const auto cut = std::count_if(retried.begin(), retried.end(), [](const auto& error) {
            return error != DownloadError::timeout().to_string();
        });
        EXPECT_EQ(cut, 1) << testing::PrintToString(retried);
    }
}

TEST_F(HlsMemoryTest, ARunHoldingThePoolGivesBackToAnotherAndFetchesAgain) {
    // Run A (encrypted) has its first segment answer late and fills the shared pool with the
    // segments behind it. Run B then starts on the same pool: A gives back what it holds past
    // its share, B goes through while A still waits, and A fetches the given-back segments
    // again once it moves on. Both files come out whole.
    constexpr std::uint64_t budget = 8 * MiB;
    constexpr std::uint64_t bound = 4;
    const auto pool = std::make_shared<HlsMemoryPool>(budget);
    const AesKey key{3, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5, 8, 9, 7, 9, 3};
    server.serve_body("/ga/key", std::string(key.begin(), key.end()), "application/octet-stream");
    std::string a_playlist = "#EXTM3U\n#EXT-X-KEY:METHOD=AES-128,URI=\"key\"\n";
    std::string a_expected;
    std::vector<std::string> a_later;
    for (std::uint64_t i = 0; i < 5; ++i) {
        const std::string plain = content_string(80 + i, 0, (i == 0 ? MiB : 3 * MiB) + i * 100);
        const std::string name = "s" + std::to_string(i);
        server.serve_body("/ga/" + name, encrypt(plain, key, sequence_iv(i)), "video/mp2t");
        a_playlist += "#EXTINF:1,\n" + name + "\n";
        a_expected += plain;
        if (i > 0)
            a_later.push_back("/ga/" + name);
    }
    a_playlist += "#EXT-X-ENDLIST\n";
    server.serve_body("/ga/index.m3u8", a_playlist);
    server.add_fault("/ga/s0", Fault{.request = 1, .only = true, .stall_for = 4s});
    std::vector<std::string> b_names;
    std::string b_expected;
    for (std::uint64_t i = 0; i < 3; ++i) {
        server.serve_generated("/gb/s" + std::to_string(i), 2 * MiB + i, 90 + i);
        b_names.push_back("s" + std::to_string(i));
        b_expected += content_string(90 + i, 0, 2 * MiB + i);
    }
    server.serve_body("/gb/index.m3u8", playlist(b_names));

    TempDir folders[2] = {TempDir("quillmar-hls-give-"), TempDir("quillmar-hls-give-")};
    test::Run a;
    std::atomic<bool> a_ended = false;
    std::thread first([&] {
        a = run_hls_download(runtime, RunArgs{server.url("/ga/index.m3u8"),
                                              folders[0].path(),
                                              std::nullopt,
                                              options(bound),
                                              {},
                                              HlsMemory{.pool = pool}});
        a_ended = true;
    });
    for (int i = 0; i < 300 && pool->held() < budget; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_GE(pool->held(), budget);
    const auto b = run_hls_download(runtime, RunArgs{server.url("/gb/index.m3u8"),
                                                     folders[1].path(),
                                                     std::nullopt,
                                                     options(bound),
                                                     {},
                                                     HlsMemory{.pool = pool}});
    const bool b_first = !a_ended;
    first.join();
    ASSERT_TRUE(b.completed()) << b.error();
    ASSERT_TRUE(a.completed()) << a.error();
    EXPECT_TRUE(b_first);
    EXPECT_TRUE(read_file(folders[1] / "video.ts") == b_expected);
    EXPECT_TRUE(read_file(folders[0] / "video.ts") == a_expected);
    std::size_t most = 0;
    for (const auto& path : a_later) most = std::max(most, server.request_count(path));
    EXPECT_GE(most, 2U);
    EXPECT_EQ(pool->held(), 0U);
}

}  // namespace
}  // namespace quillmar::core::hls
