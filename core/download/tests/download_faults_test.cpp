#include "download_harness.hpp"

#include "core/async/clock.hpp"
#include "core/download/speed_limiter.hpp"
#include "core/download/task_state.hpp"

#include <future>

namespace quillmar::core::testing {
namespace {

constexpr std::uint64_t MiB = 1048576;

// Back-off waits and the 30 s data deadline run on a fast virtual clock here.
class DownloadFaultTest : public DownloadTest {
  protected:
    ClockOverride clock{20.0};

    // A server whose ranged answers lie (`faults`) makes the run fail as one that does not
    // honour ranges, with nothing but the file's own bytes counted; once it answers honestly,
    // the download resumes into the right file.
    void expect_refused_then_resumed(const std::string& file, std::uint64_t size,
                                     std::uint64_t seed, const std::vector<Fault>& faults,
                                     std::uint64_t connections) {
        server.serve_generated("/" + file, size, seed);
        for (const auto& fault : faults) {
            server.add_fault("/" + file, fault);
        }
        auto r = run("/" + file, options(connections));
        ASSERT_FALSE(r.result) << "completed from bytes that are not the range";
        EXPECT_EQ(r.kind(), DownloadError::Kind::RangeNotHonored);
        EXPECT_FALSE(exists(file));
        EXPECT_TRUE(record_holds_content(file, seed));

        server.clear_faults("/" + file);
        auto again = run("/" + file, options(connections));
        ASSERT_TRUE(again.completed()) << again.error();
        EXPECT_EQ(sha256_file(dir / file), content_sha256(seed, size));
    }
};

// One connection with a resume record, so the test decides where its range starts.
void resume_record(const TempDir& dir, const std::string& file, std::uint64_t size,
                   std::uint64_t kept, std::uint64_t seed) {
    ASSERT_TRUE(write_task_state(
        TaskState{1, "x", size, std::nullopt, std::nullopt, {Segment{0, size - 1, kept}}},
        dir / (file + ".qmstate")));
    auto part = quillmar::test::content_string(seed, 0, kept);
    part.resize(size, '\0');
    quillmar::test::write_file(dir / (file + ".qmpart"), part);
}

TEST_F(DownloadFaultTest, TransientStatusIsRetriedWithBackOff) {
    server.serve_generated("/r.bin", 2 * MiB, 5);
    server.add_fault("/r.bin", Fault{.request = 2, .only = true, .status = 503});
    server.add_fault("/r.bin", Fault{.request = 3, .only = true, .status = 500});
    EventLog events;
    auto r = run("/r.bin", options(1));
    ASSERT_TRUE(r.completed()) << r.error();
    EXPECT_EQ(sha256_file(dir / "r.bin"), content_sha256(5, 2 * MiB));
    EXPECT_EQ(events.count("retrying"), 2u);
    auto requests = server.requests_for("/r.bin");
    ASSERT_EQ(requests.size(), 4u);
    // 2 s, then 4 s of back-off (virtual time, give or take the scheduling).
    const auto gap1 = requests[2].arrived - requests[1].arrived;
    const auto gap2 = requests[3].arrived - requests[2].arrived;
    EXPECT_GE(gap1 * 20, std::chrono::milliseconds(1900));
    EXPECT_GE(gap2 * 20, std::chrono::milliseconds(3900));
}

TEST_F(DownloadFaultTest, LastConnectionGivesUpAfterItsRetries) {
    server.serve_generated("/dead.bin", 2 * MiB, 5);
    server.add_fault("/dead.bin", Fault{.request = 2, .status = 503});
    auto r = run("/dead.bin", options(1));
    ASSERT_FALSE(r.result);
    EXPECT_EQ(r.error(), "server responded with HTTP 503 Service Unavailable");
    EXPECT_EQ(server.request_count("/dead.bin"), 7u);  // probe + first try + 5 retries
    EXPECT_TRUE(exists("dead.bin.qmstate"));
    EXPECT_TRUE(exists("dead.bin.qmpart"));
}

TEST_F(DownloadFaultTest, OneOfTwoRefusedConnectionsGivesUp) {
    server.serve_generated("/two.bin", 4 * MiB, 6);
    server.add_fault("/two.bin", Fault{.request = 2, .only = true, .status = 503});
    server.add_fault("/two.bin", Fault{.request = 3, .only = true, .status = 503});
    EventLog events;
    auto r = run("/two.bin", options(2));
    ASSERT_TRUE(r.completed()) << r.error();
    EXPECT_EQ(sha256_file(dir / "two.bin"), content_sha256(6, 4 * MiB));
    EXPECT_EQ(events.count("connection refused, giving up this connection"), 1u);
    EXPECT_EQ(events.count("dropped a connection, continuing with fewer"), 1u);
}

// Every connection is cut, the server then refuses the new ones (503) until only one is left,
// and serves again: the download takes its connections back and completes exact.
TEST_F(DownloadFaultTest, ConnectionsLostToAnOutageComeBack) {
    constexpr std::uint64_t kSize = 24 * MiB;
    server.serve_generated("/back.bin", kSize, 31);
    // Paced, so that the download lasts long enough to show how many connections it runs.
    server.add_fault("/back.bin", Fault{.request = 2, .throttle_bytes_per_second = MiB});
    for (std::uint32_t n = 2; n <= 9; ++n) {
        server.add_fault("/back.bin",
                         Fault{.request = n, .only = true, .close_after_bytes = 131072});
    }
    for (std::uint32_t n = 10; n <= 17; ++n) {
        server.add_fault("/back.bin", Fault{.request = n, .only = true, .status = 503});
    }
    EventLog events;
    auto [tx, rx] = Watch<DownloadProgress>::channel(DownloadProgress{});
    auto future = std::async(std::launch::async, [&, tx = std::move(tx)]() mutable {
        return rt.block_on(start_download(server.url("/back.bin"), dir.path(), std::nullopt,
                                          options(8), client, CancellationToken(), std::move(tx)));
    });
    // From the last refusal on, the connections that run at once.
    ASSERT_TRUE(server.wait_for_requests("/back.bin", 17, std::chrono::seconds(60)));
    server.reset_records();
    const auto result = future.get();
    ASSERT_TRUE(result && std::holds_alternative<Completed>(*result))
        << (result ? "stopped" : result.error().to_string());
    EXPECT_EQ(sha256_file(dir / "back.bin"), content_sha256(31, kSize));
    // Seven at least: a connection taken back before the last refusal may meet one too.
    EXPECT_GE(events.count("connection refused, giving up this connection"), 7u);
    EXPECT_EQ(server.peak_concurrent_requests("/back.bin"), 8u);
    EXPECT_FALSE(rx.borrow().problem);
}

// While nothing arrives the progress says why: the last failure of a connection, or how long
// nothing came; once bytes come again it says nothing.
TEST_F(DownloadFaultTest, ProgressSaysWhyNothingArrives) {
    const struct {
        const char* what;
        std::vector<Fault> faults;
        std::string said;  // what the progress says, at least at its start
    } cases[] = {
        {"a server that stalls",
         {Fault{.request = 2,
                .only = true,
                .stall_for = std::chrono::milliseconds(1000),
                .stall_after_bytes = 300000}},
         "no data has arrived for "},
        {"a server that refuses after a cut",
         {Fault{.request = 2, .only = true, .close_after_bytes = 300000},
          Fault{.request = 3, .only = true, .status = 503},
          Fault{.request = 4, .only = true, .status = 503}},
         "server responded with HTTP 503 Service Unavailable"},
    };
    std::uint64_t seed = 40;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = "/why" + std::to_string(++seed) + ".bin";
        server.serve_generated(path, 2 * MiB, seed);
        for (const auto& fault : c.faults) {
            server.add_fault(path, fault);
        }
        auto [tx, rx] = Watch<DownloadProgress>::channel(DownloadProgress{});
        auto future = std::async(std::launch::async, [&, tx = std::move(tx)]() mutable {
            return rt.block_on(start_download(server.url(path), dir.path(), std::nullopt,
                                              options(1), client, CancellationToken(),
                                              std::move(tx)));
        });
        bool said = false;
        while (future.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
            const auto problem = rx.borrow().problem;
            said = said || (problem && problem->starts_with(c.said));
        }
        const auto result = future.get();
        ASSERT_TRUE(result && std::holds_alternative<Completed>(*result))
            << (result ? "stopped" : result.error().to_string());
        EXPECT_TRUE(said);
        EXPECT_FALSE(rx.borrow().problem);
        EXPECT_EQ(sha256_file(dir / path.substr(1)), content_sha256(seed, 2 * MiB));
    }
}

TEST_F(DownloadFaultTest, DroppedConnectionContinuesWhereItStopped) {
    server.serve_generated("/drop.bin", 3 * MiB, 9);
    server.add_fault("/drop.bin", Fault{.request = 2, .only = true, .close_after_bytes = 700000});
    auto r = run("/drop.bin", options(1));
    ASSERT_TRUE(r.completed()) << r.error();
    EXPECT_EQ(sha256_file(dir / "drop.bin"), content_sha256(9, 3 * MiB));
    const auto starts = range_starts("/drop.bin");
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_EQ(starts[1], 700000u);  // everything received before the drop was written
}

TEST_F(DownloadFaultTest, StallBeyondTheDeadlineTimesOutAndRetries) {
    server.serve_generated("/stall.bin", 2 * MiB, 10);
    server.add_fault("/stall.bin", Fault{.request = 2,
                                         .only = true,
                                         .stall_for = std::chrono::milliseconds(3000),
                                         .stall_after_bytes = 300000});
    auto r = run("/stall.bin", options(1));
    ASSERT_TRUE(r.completed()) << r.error();
    EXPECT_EQ(sha256_file(dir / "stall.bin"), content_sha256(10, 2 * MiB));
    const auto starts = range_starts("/stall.bin");
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_EQ(starts[1], 300000u);
}

// A 206 that declares more than its range and then keeps the connection open: every byte of the
// range is in at once, and the segment ends there instead of waiting for the rest of a block
// that never comes (until the data deadline, with or without a limit).
TEST_F(DownloadFaultTest, RangeAnswerLongerThanItsRangeEndsWithTheRange) {
    constexpr std::uint64_t kSize = 3 * MiB / 2;  // one segment: a whole block and half of one
    const struct {
        const char* label;
        std::uint64_t limit;
    } cases[] = {{"no limit", 0}, {"a limit", 64 * MiB}};
    std::uint64_t seed = 70;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string name = "longer" + std::to_string(++seed) + ".bin";
        server.serve_generated("/" + name, kSize, seed);
        server.add_fault(
            "/" + name,
            Fault{.request = 2, .headers = {{"Content-Length", std::to_string(kSize + 4096)}}});
        auto o = options(1);
        o.limiters = {SpeedLimiter::create(c.limit), SpeedLimiter::create(0)};
        EventLog events;
        auto r = run("/" + name, o);
        ASSERT_TRUE(r.completed()) << r.error();
        EXPECT_EQ(sha256_file(dir / name), content_sha256(seed, kSize));
        EXPECT_EQ(events.count("retrying"), 0u);
        EXPECT_EQ(server.request_count("/" + name), 2u);
    }
}

TEST_F(DownloadFaultTest, SilentServerHitsTheHeadDeadline) {
    server.serve_generated("/mute.bin", 2 * MiB, 12);
    server.add_fault("/mute.bin", Fault{.request = 2, .only = true, .never_answer = true});
    EventLog events;
    auto r = run("/mute.bin", options(1));
    ASSERT_TRUE(r.completed()) << r.error();
    EXPECT_EQ(sha256_file(dir / "mute.bin"), content_sha256(12, 2 * MiB));
    bool timed_out = false;
    for (const auto& e : events.all()) {
        timed_out |= e.message == "retrying" && e.field("error") == "timed out waiting for data";
    }
    EXPECT_TRUE(timed_out);
}

TEST_F(DownloadFaultTest, SilentPooledConnectionCostsNoDownload) {
    // The first download leaves its connection in the pool; the server then takes the next
    // request on it (the second download's probe) and never answers.
    server.serve_generated("/first.bin", 5000, 20, ResourceOptions{.accept_ranges = false});
    server.serve_generated("/second.bin", 2 * MiB, 21);
    server.add_fault("/second.bin", Fault{.request = 1, .only = true, .never_answer = true});
    auto both =
        [](TestServer& server, std::filesystem::path folder, DownloadOptions o,
           HttpClient client) -> asio::awaitable<std::pair<DownloadResult, DownloadResult>> {
        // One task: both downloads use the same worker's connections.
        auto first = co_await start_download(server.url("/first.bin"), folder, std::nullopt, o,
                                             client, CancellationToken(),
                                             Watch<DownloadProgress>::channel({}).first);
        auto second = co_await start_download(server.url("/second.bin"), folder, std::nullopt, o,
                                              client, CancellationToken(),
                                              Watch<DownloadProgress>::channel({}).first);
        co_return std::make_pair(std::move(first), std::move(second));
    };
    auto [first, second] = rt.block_on(both(server, dir.path(), options(1), client));
    ASSERT_TRUE(first && std::holds_alternative<Completed>(*first));
    ASSERT_TRUE(second && std::holds_alternative<Completed>(*second))
        << (second ? "stopped" : second.error().to_string());
    EXPECT_EQ(sha256_file(dir / "second.bin"), content_sha256(21, 2 * MiB));

    const auto firsts = server.requests_for("/first.bin");
    const auto seconds = server.requests_for("/second.bin");
    ASSERT_GE(seconds.size(), 2u);
    auto used_before = [&](std::uint64_t connection) {
        return std::any_of(firsts.begin(), firsts.end(),
                           [&](const auto& r) { return r.connection_id == connection; });
    };
    EXPECT_TRUE(used_before(seconds[0].connection_id));
    EXPECT_FALSE(used_before(seconds[1].connection_id));  // the probe again, on a new one
}

TEST_F(DownloadFaultTest, RangeAnswersThatDoNotFit) {
    // 200 to a range starting at 0: the body is the segment's start, accepted.
    server.serve_generated("/zero.bin", 2 * MiB, 13);
    server.add_fault("/zero.bin", Fault{.request = 2, .only = true, .ignore_range = true});
    auto ok = run("/zero.bin", options(1));
    ASSERT_TRUE(ok.completed()) << ok.error();
    EXPECT_EQ(sha256_file(dir / "zero.bin"), content_sha256(13, 2 * MiB));

    // 200 to a range starting later, and a 206 for another start: refused, not retried.
    server.serve_generated("/late.bin", 2 * MiB, 14);
    server.add_fault("/late.bin", Fault{.request = 2, .ignore_range = true});
    resume_record(dir, "late.bin", 2 * MiB, 1000, 14);
    auto late = run("/late.bin", options(1));
    ASSERT_FALSE(late.result);
    EXPECT_EQ(late.error(), "server ignored the byte-range request");
    EXPECT_EQ(server.request_count("/late.bin"), 2u);

    server.serve_generated("/shift.bin", 2 * MiB, 15);
    server.add_fault("/shift.bin", Fault{.request = 2, .content_range_shift = 10});
    resume_record(dir, "shift.bin", 2 * MiB, 1000, 15);
    auto shifted = run("/shift.bin", options(1));
    ASSERT_FALSE(shifted.result);
    EXPECT_EQ(shifted.kind(), DownloadError::Kind::RangeNotHonored);
}

TEST_F(DownloadFaultTest, FileChangedDuringTheRunFails) {
    server.serve_generated("/moving.bin", 4 * MiB, 16);
    server.add_fault("/moving.bin", Fault{.request = 3, .new_size = 5 * MiB});
    auto r = run("/moving.bin", options(2));
    ASSERT_FALSE(r.result);
    EXPECT_EQ(r.kind(), DownloadError::Kind::RemoteChanged);
    EXPECT_FALSE(exists("moving.bin"));
    EXPECT_TRUE(exists("moving.bin.qmstate"));
}

// A file replaced on the server by one of the same size: without validators on every range,
// the two versions would be stitched into one "complete" file.
TEST_F(DownloadFaultTest, FileChangedButSameSizeFails) {
    const std::string modified = "Wed, 21 Oct 2015 07:28:00 GMT";
    struct Case {
        std::string name;
        ResourceOptions resource;
        Fault change;                         // from the second segment's request on
        std::optional<std::string> if_range;  // what the ranged requests carry; none: a date
    };
    const std::vector<Case> cases = {
        // New content, new ETag: the server judges If-Range and answers 200.
        {"strong", {}, Fault{.request = 3, .new_seed = 99}, "\"g-1-400000\""},
        // A weak ETag never matches a range: Last-Modified is sent instead.
        {"weak", {.etag = "W/\"w1\""}, Fault{.request = 3, .new_seed = 99}, std::nullopt},
        // A server that ignores If-Range but reports the new validators with its 206.
        {"etag-on-206",
         {.etag = "\"v1\""},
         Fault{.request = 3, .headers = {{"ETag", "\"v2\""}}},
         "\"v1\""},
        {"date-on-206",
         {.last_modified = modified, .headers = {{"ETag", ""}}},
         Fault{.request = 3, .headers = {{"Last-Modified", "Thu, 22 Oct 2015 07:28:00 GMT"}}},
         modified},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = "/" + c.name + ".bin";
        server.serve_generated(path, 4 * MiB, 1, c.resource);
        server.add_fault(path, c.change);
        auto r = run(path, options(2));
        ASSERT_FALSE(r.result);
        EXPECT_EQ(r.kind(), DownloadError::Kind::RemoteChanged);
        EXPECT_FALSE(exists(c.name + ".bin"));
        const auto requests = server.requests_for(path);
        ASSERT_GE(requests.size(), 3u);
        EXPECT_FALSE(requests[0].header("If-Range"));  // the probe
        for (std::size_t i = 1; i < requests.size(); ++i) {
            const auto sent = requests[i].header("If-Range");
            ASSERT_TRUE(sent);
            if (c.if_range) {
                EXPECT_EQ(*sent, *c.if_range);
            } else {
                EXPECT_TRUE(sent->ends_with(" GMT")) << *sent;  // the date, not the weak ETag
            }
        }
    }
}

TEST_F(DownloadFaultTest, PartialAnswerWithoutContentRange) {
    // The length tells a range from a whole file sent with 206: the second segment would be
    // filled with the file's first bytes.
    server.serve_generated("/whole.bin", 4 * MiB, 18);
    server.add_fault("/whole.bin", Fault{.request = 2, .whole_body_as_partial = true});
    auto whole = run("/whole.bin", options(2));
    ASSERT_FALSE(whole.result);
    EXPECT_EQ(whole.kind(), DownloadError::Kind::RangeNotHonored);
    EXPECT_FALSE(exists("whole.bin"));

    // A 206 of the asked length without Content-Range is the range when the range starts at 0.
    server.serve_generated("/bare.bin", 4 * MiB, 19);
    server.add_fault("/bare.bin", Fault{.request = 2, .headers = {{"Content-Range", ""}}});
    auto bare = run("/bare.bin", options(1));
    ASSERT_TRUE(bare.completed()) << bare.error();
    EXPECT_EQ(sha256_file(dir / "bare.bin"), content_sha256(19, 4 * MiB));
    EXPECT_EQ(range_starts("/bare.bin"), std::vector<std::uint64_t>{0});

    // From anywhere else the length proves nothing: a server that ignores where a range starts
    // sends the file's first bytes with the very length asked for. The second of two segments,
    // and a resumed one.
    const Fault first_bytes{
        .request = 2, .headers = {{"Content-Range", ""}}, .range_from_start = true};
    expect_refused_then_resumed("second.bin", 4 * MiB, 48, {first_bytes}, 2);
    resume_record(dir, "resumed.bin", 2 * MiB, 1000, 49);
    expect_refused_then_resumed("resumed.bin", 2 * MiB, 49, {first_bytes}, 1);
    EXPECT_EQ(range_starts("/resumed.bin").front(), 1000u);
}

TEST_F(DownloadFaultTest, PartialAnswerWithoutContentRangeOrLength) {
    // A whole file sent as 206 with neither a readable Content-Range nor a length: nothing tells
    // it from the range, so it is refused, and nothing of it is counted as the second segment.
    // Both segments are 2 MiB long, so a lying length of 2097152 fits whichever asks first.
    const std::vector<std::pair<std::string, Fault>> cases = {
        {"chunked", Fault{.request = 2, .chunked = true, .whole_body_as_partial = true}},
        {"close-delimited",
         Fault{.request = 2, .close_delimited = true, .whole_body_as_partial = true}},
        {"no-start", Fault{.request = 2,
                           .close_delimited = true,
                           .headers = {{"Content-Range", "bytes */4194304"}},
                           .whole_body_as_partial = true}},
        {"unreadable-start", Fault{.request = 2,
                                   .chunked = true,
                                   .headers = {{"Content-Range", "bytes x-y/4194304"}},
                                   .whole_body_as_partial = true}},
        // Chunked framing decides where the body ends; the length beside it means nothing.
        {"chunked-with-length", Fault{.request = 2,
                                      .chunked = true,
                                      .headers = {{"Content-Length", "2097152"}},
                                      .whole_body_as_partial = true}},
    };
    std::uint64_t seed = 40;
    for (const auto& [name, fault] : cases) {
        SCOPED_TRACE(name);
        expect_refused_then_resumed(name + ".bin", 4 * MiB, ++seed, {fault}, 2);
    }
}

TEST_F(DownloadFaultTest, ProbeAnswerWithoutAReadableStartIsNoRange) {
    // The server labels every range so: the probe already tells, and the file comes in one
    // stream instead of being stitched from copies of its start.
    server.serve_generated("/star.bin", 4 * MiB, 47);
    server.add_fault("/star.bin", Fault{.chunked = true,
                                        .headers = {{"Content-Range", "bytes */4194304"}},
                                        .whole_body_as_partial = true});
    auto r = run("/star.bin", options(2));
    ASSERT_TRUE(r.completed()) << r.error();
    EXPECT_FALSE(r.progress.resumable);
    EXPECT_EQ(sha256_file(dir / "star.bin"), content_sha256(47, 4 * MiB));
}

// Compressed bytes written at a range's offset would complete a file of gzip fragments.
TEST_F(DownloadFaultTest, CompressedRangesAreNeverWritten) {
    // Nothing here waits for a back-off, and the server compresses each answer before its head:
    // on the fast clock a busy machine let the data deadline lapse first, and the retries then
    // met other answers. With the clock all but standing, only the answers decide.
    clock.set_scale(1e-6);
    constexpr std::uint64_t kSize = 6 * MiB;
    std::vector<Fault> every_second;
    for (std::uint32_t n = 2; n <= 60; n += 2) {
        every_second.push_back(Fault{.request = n, .only = true, .gzip = true});
    }
    const std::vector<std::pair<std::string, std::vector<Fault>>> cases = {
        {"all", {Fault{.request = 2, .gzip = true}}},
        {"every-second", every_second},
    };
    std::uint64_t seed = 50;
    for (const auto& [name, faults] : cases) {
        SCOPED_TRACE(name);
        expect_refused_then_resumed(name + ".bin", kSize, ++seed, faults, 8);
        for (const auto& request : server.requests_for("/" + name + ".bin")) {
            EXPECT_EQ(request.header("Accept-Encoding"), "identity");
        }
    }

    // Compressed from the probe on: no range is asked, and the whole answer is kept as sent.
    server.serve_generated("/packed.bin", kSize, 59);
    server.add_fault("/packed.bin", Fault{.gzip = true});
    auto packed = run("/packed.bin", options(8));
    ASSERT_TRUE(packed.completed()) << packed.error();
    EXPECT_FALSE(packed.progress.resumable);
    EXPECT_EQ(server.request_count("/packed.bin"), 2u);
    EXPECT_EQ(quillmar::test::read_file(dir / "packed.bin"),
              quillmar::test::gzip_stored(quillmar::test::content_string(59, 0, kSize)));
}

TEST_F(DownloadFaultTest, NotANumberInContentRange) {
    server.serve_generated("/nan.bin", 5000, 17,
                           ResourceOptions{.headers = {{"Content-Range", "bytes 0-0/abc"}}});
    auto r = run("/nan.bin", options(2));
    // No total: the server counts as not resumable and the file comes in one stream.
    ASSERT_TRUE(r.completed()) << r.error();
    EXPECT_FALSE(r.progress.resumable);
    EXPECT_EQ(sha256_file(dir / "nan.bin"), content_sha256(17, 5000));
}

}  // namespace
}  // namespace quillmar::core::testing
