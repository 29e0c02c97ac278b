/*
 * Drives whole downloads through the `DownloadTest` fixture: a local server serving generated
 * content, with optional faults. The tests check the finished file's hash, the
 * `.qmpart`/`.qmstate` side files left or removed, and the Range starts the server saw. They build
 * saved records by hand with `write_task_state` and part files with the content helpers, then
 * check which records resume, restart or fail. They also cover naming rules (numbered, sanitised
 * or server-given names, symlinked side files, leftovers), header validation, a stop during the
 * first request, and splitting of resumed segments.
 */
#include "download_harness.hpp"

#include "core/download/part_file.hpp"
#include "core/download/segment_plan.hpp"
#include "core/download/task_state.hpp"

namespace quillmar::core::testing {
namespace {

constexpr std::uint64_t MiB = 1048576;

// 10 MiB + 123 bytes does not divide by 4, so the last planned segment takes the 3 extra bytes.
TEST_F(DownloadTest, SegmentedDownloadIsByteExact) {
    server.serve_generated("/file.bin", 10 * MiB + 123, 7);
    auto r = run("/file.bin", options(4));
    ASSERT_TRUE(r.completed()) << r.error();
    EXPECT_EQ(r.path(), dir / "file.bin");
    EXPECT_EQ(sha256_file(dir / "file.bin"), content_sha256(7, 10 * MiB + 123));
    EXPECT_FALSE(exists("file.bin.qmpart"));
    EXPECT_FALSE(exists("file.bin.qmstate"));
    EXPECT_EQ(r.progress.downloaded, 10 * MiB + 123);
    // At completion no connection is counted as active.
    EXPECT_EQ(r.progress.connections, 0u);
    EXPECT_EQ(r.progress.total, 10 * MiB + 123);
    EXPECT_TRUE(r.progress.resumable);
    EXPECT_EQ(r.progress.file_name, "file.bin");
    // The four planned segments (a worker that finishes early may add splits).
    const auto starts = range_starts("/file.bin");
    // (10485760 + 123) / 4 = 2621470, the start spacing of the four planned segments.
    const std::uint64_t each = (10 * MiB + 123) / 4;
    for (std::uint64_t start : {std::uint64_t{0}, each, 2 * each, 3 * each}) {
        EXPECT_NE(std::find(starts.begin(), starts.end(), start), starts.end()) << start;
    }
}

TEST_F(DownloadTest, StopKeepsProgressAndResumeFetchesOnlyTheRest) {
    const std::uint64_t size = 8 * MiB;
    server.serve_generated("/big.iso", size, 11);
    // Throttles the second request so the stop condition below is met while data is still moving.
    server.add_fault("/big.iso", Fault{.request = 2, .throttle_bytes_per_second = 2 * MiB});
    auto stopped = run_and_stop("/big.iso", options(4),
                                [](const DownloadProgress& p) { return p.downloaded >= 3 * MiB; });
    ASSERT_EQ(stopped.stopped_keeping(), true) << stopped.error();
    ASSERT_TRUE(exists("big.iso.qmpart"));
    ASSERT_TRUE(exists("big.iso.qmstate"));
    // The part file already has the full size, not just the bytes written so far.
    EXPECT_EQ(std::filesystem::file_size(dir / "big.iso.qmpart"), size);

    auto state = load_task_state(dir / "big.iso.qmstate");
    ASSERT_TRUE(state && *state);
    std::vector<std::uint64_t> expected;
    std::uint64_t kept = 0;
    for (const auto& seg : (*state)->segments) {
        // The min keeps an over-counted segment from adding more than its length.
        kept += std::min(seg.downloaded, seg.length());
        if (!seg.complete())
            expected.push_back(seg.start + seg.downloaded);
    }
    EXPECT_GT(kept, 0u);
    EXPECT_EQ(kept, stopped.progress.downloaded);  // a stop saves after the last write

    server.clear_faults("/big.iso");
    server.reset_records();
    // The byte counter is read before resuming, so only the resumed run's traffic is compared.
    const auto sent_before = server.body_bytes_sent();
    auto resumed = run("/big.iso", options(4));
    ASSERT_TRUE(resumed.completed()) << resumed.error();
    EXPECT_EQ(sha256_file(dir / "big.iso"), content_sha256(11, size));
    auto starts = range_starts("/big.iso");
    std::sort(starts.begin(), starts.end());
    std::sort(expected.begin(), expected.end());
    // Each unfinished segment is asked for from where it stopped (splits may add more).
    for (auto start : expected) {
        EXPECT_TRUE(std::find(starts.begin(), starts.end(), start) != starts.end()) << start;
    }
    // Only what was missing travels again (plus the probe's byte).
    EXPECT_LE(server.body_bytes_sent() - sent_before, size - kept + 1);
}

// One saved-record scenario: the record written, whether and how long a part file is made, the
// error expected, and whether the kept segment is reused.
struct ResumeCase {
    std::string name;
    TaskState record;
    bool make_part = true;
    std::optional<std::uint64_t> part_size;  // default: the record's size
    std::optional<DownloadError::Kind> error;
    bool resumes = false;  // the kept segment is not fetched again
};

TEST_F(DownloadTest, ResumeDecisions) {
    const std::uint64_t size = 3 * MiB;
    const std::string etag = "\"v1\"";
    const std::string modified = "Wed, 21 Oct 2015 07:28:00 GMT";
    // Each record has segment 0 fully written and segment 1 empty. The version, size and
    // validators vary per case against the server's 3 MiB, etag "v1" and fixed Last-Modified.
    auto record = [&](std::uint32_t version, std::uint64_t record_size,
                      std::optional<std::string> e, std::optional<std::string> lm) {
        return TaskState{
            version,       "x",
            record_size,   std::move(e),
            std::move(lm), {Segment{0, size / 2 - 1, size / 2}, Segment{size / 2, size - 1, 0}}};
    };
    auto listing = [&](std::vector<Segment> segments) {
        return TaskState{1, "x", size, etag, modified, std::move(segments)};
    };
    // A wrong version, size or etag fails with RemoteChanged. A missing etag with an equal
    // Last-Modified still resumes. A missing or short part file, and the four lists that do not
    // cover the file, make the run start over from byte 0.
    const std::vector<ResumeCase> cases = {
        {"version2", record(2, size, etag, modified), true, {}, DownloadError::Kind::RemoteChanged},
        {"size", record(1, size + 1, etag, modified), true, size + 1,
         DownloadError::Kind::RemoteChanged},
        {"etag", record(1, size, "\"v0\"", modified), true, {}, DownloadError::Kind::RemoteChanged},
        {"etag-absent-lm-equal", record(1, size, std::nullopt, modified), true, {}, {}, true},
        {"no-part-file", record(1, size, etag, modified), false, {}, {}, false},
        {"short-part-file", record(1, size, etag, modified), true, size / 2, {}, false},
        // Lists that do not describe the file would complete it with unwritten holes.
        {"no-segments", listing({}), true, {}, {}, false},
        {"gap",
         listing({Segment{0, size / 2 - 1, size / 2}, Segment{size / 2 + 10, size - 1, 0}}),
         true,
         {},
         {},
         false},
        {"overlap",
         listing({Segment{0, size / 2 - 1, size / 2}, Segment{size / 4, size - 1, size / 4}}),
         true,
         {},
         {},
         false},
        {"over-counted",
         listing({Segment{0, size / 2 - 1, size}, Segment{size / 2, size - 1, 0}}),
         true,
         {},
         {},
         false},
    };
    EventLog events;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = "/" + c.name + ".bin";
        const std::string file = c.name + ".bin";
        server.serve_generated(path, size, 21,
                               ResourceOptions{.etag = etag, .last_modified = modified});
        ASSERT_TRUE(write_task_state(c.record, dir / (file + ".qmstate")));
        if (c.make_part) {
            // The kept half holds the right bytes; the rest is garbage to be overwritten.
            auto part = quillmar::test::content_string(21, 0, size / 2);
            // The part file is padded with 'x' to part_size, or to the record's size; only the
            // first half holds real content.
            part.resize(c.part_size.value_or(c.record.size), 'x');
            quillmar::test::write_file(dir / (file + ".qmpart"), part);
        }
        const auto state_before = quillmar::test::read_file(dir / (file + ".qmstate"));
        auto r = run(path, options(1));
        if (c.error) {
            ASSERT_FALSE(r.result);
            EXPECT_EQ(r.kind(), *c.error);
            // On RemoteChanged the record is left byte-for-byte as it was and the part file stays.
            EXPECT_EQ(quillmar::test::read_file(dir / (file + ".qmstate")), state_before);
            EXPECT_TRUE(exists(file + ".qmpart"));
            continue;
        }
        ASSERT_TRUE(r.completed()) << r.error();
        EXPECT_EQ(sha256_file(dir / file), content_sha256(21, size));
        const auto starts = range_starts(path);
        ASSERT_FALSE(starts.empty());
        // With one connection, a request starting at 0 means the kept half was fetched again.
        EXPECT_EQ(starts.front() == 0, !c.resumes);
    }
    // One start-over message each for no-segments, gap, overlap and over-counted.
    EXPECT_EQ(events.count("saved segments do not cover the file, starting over"), 4u);
}

TEST_F(DownloadTest, SavedRecordNeverCountsPastASegmentsEnd) {
    // A split that landed during a write leaves the first segment over-counted in memory; the
    // saved record must still be one that a resume accepts.
    SegmentJob job;
    // Segment 0 is 10 bytes long but counts 12, the in-memory state after a split shortened its
    // end.
    job.segments = {Segment{0, 9, 12}, Segment{10, 99, 3}};
    auto file = open_part_file(dir / "s.qmpart", true);
    ASSERT_TRUE(file) << file.error().to_string();
    job.file = std::move(*file);
    const TaskState state_template{1, "x", 100, std::nullopt, std::nullopt, {}};
    // The saved record takes the template's fields and the job's segments.
    ASSERT_TRUE(rt.block_on(save_task_state(state_template, dir / "s.qmstate", job)));
    auto saved = load_task_state(dir / "s.qmstate");
    ASSERT_TRUE(saved && *saved);
    // The 12 is clamped to the segment's length of 10, so the saved list covers the file.
    EXPECT_EQ((*saved)->segments, (std::vector<Segment>{{0, 9, 10}, {10, 99, 3}}));
    EXPECT_TRUE(segments_cover((*saved)->segments, 100));
}

TEST_F(DownloadTest, NoValidatorsResumeWhenTheSizeMatches) {
    const std::uint64_t size = 2 * MiB;
    // Blank ETag and Last-Modified values give the resource no validators.
    server.serve_generated("/plain.bin", size, 4,
                           ResourceOptions{.headers = {{"ETag", ""}, {"Last-Modified", ""}}});
    ASSERT_TRUE(write_task_state(
        TaskState{1, "x", size, std::nullopt, std::nullopt, {Segment{0, size - 1, 4096}}},
        dir / "plain.bin.qmstate"));
    auto part = quillmar::test::content_string(4, 0, size);
    quillmar::test::write_file(dir / "plain.bin.qmpart", part);
    auto r = run("/plain.bin", options(1));
    ASSERT_TRUE(r.completed()) << r.error();
    // The single Range request starts at the 4096 bytes the record counts as written.
    EXPECT_EQ(range_starts("/plain.bin"), std::vector<std::uint64_t>{4096});
    for (const auto& request : server.requests_for("/plain.bin")) {
        EXPECT_FALSE(request.header("If-Range"));  // nothing to send
    }
}

TEST_F(DownloadTest, CorruptStateFailsAndTouchesNothing) {
    server.serve_generated("/c.bin", 2 * MiB, 3);
    // The record is not valid JSON: the run fails with a State error and leaves both files exactly
    // as found.
    quillmar::test::write_file(dir / "c.bin.qmstate", "{ not json");
    quillmar::test::write_file(dir / "c.bin.qmpart", "partial");
    auto r = run("/c.bin", options(2));
    ASSERT_FALSE(r.result);
    EXPECT_EQ(r.kind(), DownloadError::Kind::State);
    EXPECT_TRUE(r.error().starts_with("state file is corrupt: ")) << r.error();
    EXPECT_EQ(quillmar::test::read_file(dir / "c.bin.qmstate"), "{ not json");
    EXPECT_EQ(quillmar::test::read_file(dir / "c.bin.qmpart"), "partial");
}

TEST_F(DownloadTest, TakenNameGetsANumber) {
    server.serve_generated("/dir/report.pdf", 100000, 2);
    quillmar::test::write_file(dir / "report.pdf", "older");
    auto r = run("/dir/report.pdf", options(2));
    ASSERT_TRUE(r.completed()) << r.error();
    // The number goes before the extension, and the existing file keeps its content.
    EXPECT_EQ(r.path(), dir / "report (1).pdf");
    EXPECT_EQ(r.progress.file_name, "report (1).pdf");
    EXPECT_EQ(quillmar::test::read_file(dir / "report.pdf"), "older");

    // A requested name is sanitised and can never leave the folder.
    auto named = run("/dir/report.pdf", options(2), std::string("../../escape.pdf"));
    ASSERT_TRUE(named.completed()) << named.error();
    EXPECT_EQ(named.path(), dir / "escape.pdf");
}

TEST_F(DownloadTest, SideFilesThatAreLinksAreNeverFollowed) {
    namespace fs = std::filesystem;
    const std::uint64_t size = 2 * MiB;
    struct Case {
        std::string name;
        std::string link;    // a side file of "<name>.bin" that is a link
        bool to_victim;      // to an existing file (else to a missing one)
        bool ranges = true;  // else the single-stream path
        bool own_state = false;
        std::string saved_as;  // empty: the run fails
    };
    // `.qmpart` links and a `.qmstate` link make the run pick a numbered name, on both the
    // segmented and the single-stream path, even when a valid record of its own exists. A
    // `.qmstate.tmp` link to an existing file still allows the plain name.
    const std::vector<Case> cases = {
        {"a", ".qmpart", false, true, false, "a (1).bin"},
        {"b", ".qmpart", false, false, false, "b (1).bin"},
        {"c", ".qmstate.tmp", true, true, false, "c.bin"},
        {"d", ".qmstate", true, true, false, "d (1).bin"},
        {"e", ".qmpart", false, true, true, "e (1).bin"},  // its own record, but not its file
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + c.link);
        const std::string file = c.name + ".bin";
        server.serve_generated("/" + file, size, 40, ResourceOptions{.accept_ranges = c.ranges});
        const auto target = dir / ("outside-" + c.name);
        if (c.to_victim) {
            quillmar::test::write_file(target, "victim");
        }
        // Links to a victim file, or to a path that does not exist, in case c.to_victim is false.
        fs::create_symlink(target, dir / (file + c.link));
        if (c.own_state) {
            ASSERT_TRUE(write_task_state(
                TaskState{1, "x", size, std::nullopt, std::nullopt, {Segment{0, size - 1, 0}}},
                dir / (file + ".qmstate")));
        }
        auto r = run("/" + file, options(2));
        if (c.saved_as.empty()) {
            ASSERT_FALSE(r.result);
            EXPECT_EQ(r.kind(), DownloadError::Kind::Io);
        } else {
            ASSERT_TRUE(r.completed()) << r.error();
            EXPECT_EQ(r.path(), dir / c.saved_as);
            EXPECT_EQ(sha256_file(r.path()), content_sha256(40, size));
        }
        // Other links must still be links afterwards; only the `.qmstate.tmp` one may have been
        // replaced.
        EXPECT_TRUE(fs::is_symlink(dir / (file + c.link)) || c.link == ".qmstate.tmp");
        if (c.to_victim) {
            EXPECT_EQ(quillmar::test::read_file(target), "victim");
        } else {
            // The missing target stays missing: nothing was created through the link.
            EXPECT_FALSE(fs::exists(fs::symlink_status(target)));
        }
    }
}

TEST_F(DownloadTest, OwnLeftoversWithoutARecordAreDiscarded) {
    namespace fs = std::filesystem;
    const std::uint64_t size = 2 * MiB;
    // What a run leaves when it ends before its first record is written: a crash on the
    // single-stream path, or a first save that failed.
    struct Case {
        std::string name;
        bool ranges;
        std::vector<std::string> leftovers;
    };
    // Each case leaves side files as a run that ended before writing its first record would: a
    // plain part file, a part file with a temporary record, or part-file links.
    const std::vector<Case> cases = {
        {"stream", false, {".qmpart"}},
        {"segmented", true, {".qmpart", ".qmstate.tmp"}},
        {"linked", true, {".qmpart"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = c.name + ".bin";
        server.serve_generated("/" + file, size, 41, ResourceOptions{.accept_ranges = c.ranges});
        for (const auto& suffix : c.leftovers) {
            if (c.name == "linked") {
                fs::create_symlink(dir / "outside", dir / (file + suffix));
            } else {
                quillmar::test::write_file(dir / (file + suffix), "left over");
            }
        }
        // The download carries this name: it keeps it and starts over.
        auto own = run("/" + file, options(2), file);
        ASSERT_TRUE(own.completed()) << own.error();
        EXPECT_EQ(own.path(), dir / file);
        EXPECT_EQ(sha256_file(own.path()), content_sha256(41, size));
        for (const auto& suffix : c.leftovers) {
            // symlink_status checks the link itself, so a dangling link counts as still there.
            EXPECT_FALSE(fs::exists(fs::symlink_status(dir / (file + suffix)))) << suffix;
        }
        EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "outside")));

        // Under a name from the server the same leftovers are someone else's.
        fs::remove(dir / file);
        quillmar::test::write_file(dir / (file + ".qmpart"), "left over");
        // Without a requested name the URL's name is used, the leftovers are left alone and the
        // file takes " (1)".
        auto foreign = run("/" + file, options(2));
        ASSERT_TRUE(foreign.completed()) << foreign.error();
        EXPECT_EQ(foreign.path(), dir / (c.name + " (1).bin"));
        EXPECT_EQ(quillmar::test::read_file(dir / (file + ".qmpart")), "left over");
    }
}

TEST_F(DownloadTest, LongNamesInWideScriptsAreSaved) {
    // 80 three-byte characters and ".bin" fit 200 characters but not the 255 bytes one name may
    // take once ".qmstate.tmp" is added.
    std::string name;
    // 80 × 3 + 4 = 244 bytes; adding ".qmstate.tmp" makes 256, one byte over 255.
    for (int i = 0; i < 80; ++i) name += "\xe6\xbc\xa2";
    name += ".bin";
    for (const bool ranges : {true, false}) {
        SCOPED_TRACE(ranges);
        const std::string path = ranges ? "/wide.bin" : "/wide-stream.bin";
        server.serve_generated(path, 2 * MiB, 42, ResourceOptions{.accept_ranges = ranges});
        // The second run finds the first one's file and takes a numbered name.
        for (const char* numbered : {"", " (1)"}) {
            auto r = run(path, options(2), name);
            ASSERT_TRUE(r.completed()) << r.error();
            const std::string saved = r.path().filename().string();
            EXPECT_TRUE(saved.ends_with(std::string(numbered) + ".bin")) << saved;
            EXPECT_EQ(sha256_file(r.path()), content_sha256(42, 2 * MiB));
            EXPECT_FALSE(exists(saved + ".qmpart"));
        }
        // Emptying the folder lets the single-stream pass start from the unnumbered name again.
        for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
            std::filesystem::remove(entry.path());
        }
    }
}

TEST_F(DownloadTest, NameFromContentDisposition) {
    server.serve_generated(
        "/get", 5000, 2,
        ResourceOptions{.content_disposition = "attachment; filename=\"../evil/..\\\\notes.txt\""});
    auto r = run("/get?id=1", options(2));
    ASSERT_TRUE(r.completed()) << r.error();
    EXPECT_EQ(r.path().parent_path(), dir.path());
    EXPECT_EQ(r.path().filename(), "notes.txt");
}

// A server may name its file like another download's partial-data file. Saved under that
// name, it would be removed as a leftover when the download of that other name starts.
TEST_F(DownloadTest, ANameLikeASideFileNeverCostsAFinishedFile) {
    server.serve_generated("/first", 3000, 3,
                           ResourceOptions{.content_disposition = "attachment; filename=x.qmpart"});
    server.serve_generated("/second", 5000, 4);
    auto first = run("/first", options(2));
    ASSERT_TRUE(first.completed()) << first.error();
    // The dot before "qmpart" becomes an underscore, so the saved name can no longer look like a
    // side file of "x".
    EXPECT_EQ(first.path(), dir / "x_qmpart");
    EXPECT_EQ(first.progress.file_name, "x_qmpart");

    // Had the first file kept the name x.qmpart, this download of "x" would have found it as its
    // own leftover.
    auto second = run("/second", options(2), "x");
    ASSERT_TRUE(second.completed()) << second.error();
    EXPECT_EQ(second.path(), dir / "x");
    EXPECT_EQ(sha256_file(dir / "x"), content_sha256(4, 5000));
    EXPECT_EQ(sha256_file(first.path()), content_sha256(3, 3000));
}

TEST_F(DownloadTest, InvalidHeaderStopsBeforeAnyRequest) {
    server.serve_generated("/h.bin", 1000, 1);
    // A value with CR LF, a name with a space, and an empty name each fail with InvalidHeader, and
    // the message gives the header's name.
    for (const auto& header : {HttpHeader{"Cookie", "a=1\r\nX-Injected: 1"},
                               HttpHeader{"Bad Name", "v"}, HttpHeader{"", "v"}}) {
        auto o = options(2);
        o.headers = {HttpHeader{"Referer", "http://x/"}, header};
        auto r = run("/h.bin", o);
        ASSERT_FALSE(r.result);
        EXPECT_EQ(r.kind(), DownloadError::Kind::InvalidHeader);
        EXPECT_EQ(r.error(), "invalid header: " + header.name);
    }
    // Checked after all three cases: none of them sent a request.
    EXPECT_EQ(server.request_count("/h.bin"), 0u);

    // A header with an empty value is sent.
    auto o = options(1);
    // Surrounding spaces are trimmed from name and value, so " Cookie " / " a=1 " is sent as
    // "Cookie: a=1".
    o.headers = {HttpHeader{"X-Empty", ""}, HttpHeader{" Cookie ", " a=1 "}};
    auto ok = run("/h.bin", o);
    ASSERT_TRUE(ok.completed()) << ok.error();
    EXPECT_EQ(server.requests_for("/h.bin").back().header("Cookie"), "a=1");
}

TEST_F(DownloadTest, StopDuringProbeCreatesNothing) {
    server.serve_generated("/slow", 1000, 1);
    // The first request never gets an answer, so the run stays in its probe until cancelled.
    server.add_fault("/slow", Fault{.request = 1, .never_answer = true});
    auto [tx, rx] = Watch<DownloadProgress>::channel(DownloadProgress{});
    CancellationToken token;
    auto folder = dir / "not-yet";
    // block_on blocks its thread, so the download runs on another thread while this one waits for
    // the request and cancels.
    auto future = std::async(std::launch::async, [&, tx = std::move(tx)]() mutable {
        return rt.block_on(start_download(server.url("/slow"), folder, std::nullopt, options(2),
                                          client, token, std::move(tx)));
    });
    ASSERT_TRUE(server.wait_for_requests("/slow", 1));
    token.cancel();
    auto result = future.get();
    ASSERT_TRUE(result);
    ASSERT_TRUE(std::holds_alternative<Stopped>(*result));
    EXPECT_FALSE(std::get<Stopped>(*result).keep_progress);
    // Stopped without keeping progress, and the missing folder was never created.
    EXPECT_FALSE(std::filesystem::exists(folder));
}

TEST_F(DownloadTest, ResumedStateIsSplitToFillConnections) {
    const std::uint64_t size = 16 * MiB;
    server.serve_generated("/split.bin", size, 8);
    // The record has the first 8 MiB written and the second 8 MiB untouched, one segment for four
    // connections.
    ASSERT_TRUE(write_task_state(
        TaskState{1,
                  "x",
                  size,
                  std::nullopt,
                  std::nullopt,
                  {Segment{0, 8 * MiB - 1, 8 * MiB}, Segment{8 * MiB, size - 1, 0}}},
        dir / "split.bin.qmstate"));
    auto part = quillmar::test::content_string(8, 0, 8 * MiB);
    part.resize(size, '\0');
    quillmar::test::write_file(dir / "split.bin.qmpart", part);
    EventLog events;
    auto r = run("/split.bin", options(4));
    ASSERT_TRUE(r.completed()) << r.error();
    EXPECT_EQ(sha256_file(dir / "split.bin"), content_sha256(8, size));
    // At least two splits must happen for the four connections to get work.
    EXPECT_GE(events.count("split segment"), 2u);
    // No request goes below 8 MiB, so the written half is reused.
    for (auto start : range_starts("/split.bin")) {
        EXPECT_GE(start, 8 * MiB);
    }
}

}  // namespace
}  // namespace quillmar::core::testing
