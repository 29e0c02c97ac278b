// The end of a download, when other programs touch its files: a file that appears under its
// name is never replaced, a partial-data file that is emptied or deleted never becomes a
// finished file, and file errors name the file.
#include "base/file_io.hpp"
#include "core/download/finished_file.hpp"
#include "core/download/part_file.hpp"
#include "download_harness.hpp"
#include "tests/support/disk_image.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace quillmar::core::testing {
namespace {

using quillmar::test::read_file;
using quillmar::test::write_file;

class FinishingTest : public DownloadTest {
  protected:
    // Runs the download in the background; once the published progress counts at least
    // `at_bytes`, calls `meddle` (another program's doing) once, and lets the run end.
    RunResult run_meddled(const std::string& path, DownloadOptions o,
                          std::optional<std::string> name, std::uint64_t at_bytes,
                          const std::function<void()>& meddle) {
        auto [tx, rx] = Watch<DownloadProgress>::channel(DownloadProgress{});
        auto future = std::async(std::launch::async, [&, tx = std::move(tx)]() mutable {
            return rt.block_on(start_download(server.url(path), dir.path(), std::move(name),
                                              std::move(o), client, {}, std::move(tx)));
        });
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        bool done = false;
        while (std::chrono::steady_clock::now() < deadline &&
               future.wait_for(std::chrono::milliseconds(2)) != std::future_status::ready) {
            if (!done && rx.borrow().downloaded >= at_bytes) {
                meddle();
                done = true;
            }
        }
        EXPECT_TRUE(done) << "the download ended before the other program acted";
        RunResult r;
        r.result = future.get();
        r.progress = rx.borrow();
        return r;
    }
};

TEST_F(FinishingTest, FileThatAppearsMeanwhileIsNeverReplaced) {
    const std::uint64_t size = 2 * 1048576;
    // What keeps the first numbered name, "report (1).bin", from being used.
    enum class FirstNumbered { file, side_file, refused_by_claim };
    const struct {
        const char* label;
        bool ranges;
        FirstNumbered first;
    } cases[] = {
        {"segmented", true, FirstNumbered::file},
        {"single stream", false, FirstNumbered::file},
        {"segmented, another download's part file", true, FirstNumbered::side_file},
        {"single stream, another download's part file", false, FirstNumbered::side_file},
        {"segmented, claimed by another download", true, FirstNumbered::refused_by_claim},
        {"single stream, claimed by another download", false, FirstNumbered::refused_by_claim},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        dir = TempDir("quillmar-finish-");
        server.serve_generated("/report.bin", size, 41, ResourceOptions{.accept_ranges = c.ranges});
        server.add_fault("/report.bin", Fault{.throttle_bytes_per_second = 2 * 1048576});
        DownloadOptions o = options(4);
        o.owner = 7;
        o.keep_finished_state = true;
        std::mutex asked_mu;
        std::vector<std::string> asked;
        if (c.first == FirstNumbered::refused_by_claim) {
            o.claim_name = [&](const std::string& name) {
                std::lock_guard lock(asked_mu);
                asked.push_back(name);
                return name != "report (1).bin";
            };
        }
        auto r = run_meddled("/report.bin", o, "report.bin", 1, [&] {
            write_file(dir / "report.bin", "another program's report");
            if (c.first == FirstNumbered::file) {
                write_file(dir / "report (1).bin", "and its copy");
            } else if (c.first == FirstNumbered::side_file) {
                write_file(dir / "report (1).bin.qmpart", "another download's partial data");
            }
        });
        ASSERT_TRUE(r.completed()) << r.error();
        EXPECT_EQ(r.path(), dir / "report (2).bin");
        EXPECT_EQ(r.progress.file_name, "report (2).bin");
        EXPECT_EQ(read_file(dir / "report.bin"), "another program's report");
        EXPECT_EQ(sha256_file(dir / "report (2).bin"), content_sha256(41, size));
        EXPECT_FALSE(exists("report.bin.qmpart"));
        // The record that stays until the engine has written its row went along with the file.
        EXPECT_FALSE(exists("report.bin.qmstate"));
        EXPECT_TRUE(exists("report (2).bin.qmstate"));
        switch (c.first) {
            case FirstNumbered::file:
                EXPECT_EQ(read_file(dir / "report (1).bin"), "and its copy");
                break;
            case FirstNumbered::side_file:
                EXPECT_FALSE(exists("report (1).bin"));
                EXPECT_FALSE(exists("report (1).bin.qmstate"));
                EXPECT_EQ(read_file(dir / "report (1).bin.qmpart"),
                          "another download's partial data");
                break;
            case FirstNumbered::refused_by_claim: {
                EXPECT_FALSE(exists("report (1).bin"));
                EXPECT_FALSE(exists("report (1).bin.qmstate"));
                // The claim was asked for the first numbered name, refused it, and granted the
                // next.
                std::lock_guard lock(asked_mu);
                const std::vector<std::string> last_asked(
                    asked.end() -
                        static_cast<std::ptrdiff_t>(std::min<std::size_t>(2, asked.size())),
                    asked.end());
                EXPECT_EQ(last_asked,
                          (std::vector<std::string>{"report (1).bin", "report (2).bin"}));
                break;
            }
        }
    }
}

// A run whose file took its name, cut short before the engine recorded the completion (a crash,
// a completion the database refused until the program quit), is run again on the next start.
// It finds the file finished: nothing is fetched again and no second copy takes a numbered name.
TEST_F(FinishingTest, ARunAgainAfterTheFileTookItsNameFindsItFinished) {
    const std::uint64_t size = 3 * 1048576 + 5;
    const struct {
        const char* label;
        bool ranges;
        bool chunked;
    } cases[] = {{"segmented", true, false},
                 {"single stream", false, false},
                 {"single stream, no length", false, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        dir = TempDir("quillmar-finish-");
        server.serve_generated("/again.bin", size, 43, ResourceOptions{.accept_ranges = c.ranges});
        if (c.chunked) {
            server.add_fault("/again.bin", Fault{.chunked = true});
        }
        DownloadOptions o = options(4);
        o.owner = 9;
        o.keep_finished_state = true;
        const auto first = run("/again.bin", o, "again.bin");
        ASSERT_TRUE(first.completed()) << first.error();
        ASSERT_TRUE(exists("again.bin.qmstate"));
        server.reset_records();

        const auto again = run("/again.bin", o, "again.bin");
        ASSERT_TRUE(again.completed()) << again.error();
        EXPECT_EQ(again.path(), dir / "again.bin");
        EXPECT_EQ(again.progress.downloaded, size);
        EXPECT_EQ(server.request_count("/again.bin"), 0u);
        EXPECT_FALSE(exists("again (1).bin"));
        EXPECT_EQ(sha256_file(dir / "again.bin"), content_sha256(43, size));
    }
}

TEST_F(FinishingTest, PartFileEmptiedOrDeletedNeverCompletes) {
    const std::uint64_t size = 8 * 1048576;
    const struct {
        const char* label;
        bool ranges;
        bool remove;
        // A server that sends no length: the download cannot tell a cut file by the size the
        // answer announced.
        bool chunked = false;
        bool close_delimited = false;
    } cases[] = {
        {"segmented, emptied", true, false},
        {"segmented, deleted", true, true},
        {"single stream, emptied", false, false},
        {"single stream, deleted", false, true},
        {"single stream, chunked, emptied", false, false, true},
        {"single stream, chunked, deleted", false, true, true},
        {"single stream, close-delimited, emptied", false, false, false, true},
        {"single stream, close-delimited, deleted", false, true, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        dir = TempDir("quillmar-finish-");
        server.serve_generated("/lost.bin", size, 42, ResourceOptions{.accept_ranges = c.ranges});
        // 4 MiB/s over all connections: about two seconds.
        server.add_fault("/lost.bin",
                         Fault{.throttle_bytes_per_second = c.ranges ? 1048576 : 4 * 1048576,
                               .chunked = c.chunked,
                               .close_delimited = c.close_delimited});
        const auto part = dir / "lost.bin.qmpart";
        const auto sent_before = server.body_bytes_sent();
        auto r = run_meddled("/lost.bin", options(4), std::nullopt, size / 4, [&] {
            if (c.remove) {
                std::filesystem::remove(part);
            } else {
                std::filesystem::resize_file(part, 0);
            }
        });
        ASSERT_FALSE(r.result) << "completed with the bytes that were lost";
        EXPECT_EQ(r.kind(), DownloadError::Kind::Io);
        EXPECT_FALSE(r.result.error().is_transient());
        // Noticed by the next write, or by the check beside the record's save.
        const std::string error = r.error();
        EXPECT_TRUE(
            error.starts_with("file I/O error: the partial-data file was emptied, cut or "
                              "deleted by another program while "))
            << error;
        EXPECT_TRUE(error.ends_with(" while writing " + part.string()) ||
                    error.ends_with(" while checking " + part.string()))
            << error;
        EXPECT_FALSE(exists("lost.bin"));
        // Noticed at once, not after every byte was fetched.
        EXPECT_LT(server.body_bytes_sent() - sent_before, size);

        if (c.ranges) {
            // The record no longer counts what was lost: the next run fetches it all again.
            server.clear_faults("/lost.bin");
            auto again = run("/lost.bin", options(4));
            ASSERT_TRUE(again.completed()) << again.error();
            EXPECT_EQ(sha256_file(dir / "lost.bin"), content_sha256(42, size));
        }
    }
}

// Another program acting while the last flush waits for a slow disk.
class AfterFinalFlush {
  public:
    explicit AfterFinalFlush(std::function<void(const std::filesystem::path&)> act) {
        set_after_final_flush(std::move(act));
    }
    ~AfterFinalFlush() { set_after_final_flush({}); }
};

TEST_F(FinishingTest, PartFileCutDuringTheLastFlushNeverCompletes) {
    const std::uint64_t size = 1048576;
    for (const bool ranges : {true, false}) {
        SCOPED_TRACE(ranges ? "segmented" : "single stream");
        dir = TempDir("quillmar-finish-");
        server.serve_generated("/cut.bin", size, 44, ResourceOptions{.accept_ranges = ranges});
        std::uint64_t cuts = 0;
        AfterFinalFlush cut([&](const std::filesystem::path& part) {
            std::filesystem::resize_file(part, 1000);
            ++cuts;
        });
        auto r = run("/cut.bin", options(4));
        EXPECT_EQ(cuts, 1u);
        ASSERT_FALSE(r.result) << "completed as a cut file";
        EXPECT_EQ(r.error(),
                  "file I/O error: the partial-data file was emptied, cut or deleted by another "
                  "program while finishing " +
                      (dir / "cut.bin.qmpart").string());
        EXPECT_FALSE(exists("cut.bin"));
    }
}

TEST_F(FinishingTest, FullDiskNamesTheFileWhoseWriteFailed) {
    // ext4 sets the file's space aside when its length is set, so the full disk shows before the
    // transfer; ext2 cannot, so it shows at the first write that finds no room.
    const struct {
        quillmar::test::DiskKind kind;
        const char* step;
        bool reserves;
    } cases[] = {{quillmar::test::DiskKind::ext4, "setting the length of ", true},
                 {quillmar::test::DiskKind::ext2, "writing ", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(quillmar::test::disk_kind_name(c.kind));
        quillmar::test::DiskImage disk(c.kind, 4 << 20);
        if (!disk.mounted()) {
            GTEST_SKIP() << disk.why();
        }
        // Room for the records, not for the data: the data's space runs out first, and the
        // record that the failure saves meets the full disk too.
        disk.fill_until_free(256 << 10);
        const std::uint64_t size = 2 * 1048576;
        server.serve_generated("/full.bin", size, 45);
        const auto folder = disk / "downloads";
        std::filesystem::create_directory(folder);
        const auto free_before = std::filesystem::space(folder).available;
        auto [tx, rx] = Watch<DownloadProgress>::channel(DownloadProgress{});
        auto r = rt.block_on(start_download(server.url("/full.bin"), folder, std::nullopt,
                                            options(4), client, {}, std::move(tx)));
        ASSERT_FALSE(r) << "completed on a full disk";
        if (c.reserves) {
            // The space a reservation took before it ran out is given back.
            EXPECT_GE(std::filesystem::space(folder).available + (16 << 10), free_before);
        }
        // The cause first: the list's row and the details pane cut the text's end.
        EXPECT_EQ(r.error().to_string(),
                  std::string("file I/O error: No space left on device (os error 28) while ") +
                      c.step + (folder / "full.bin.qmpart").string());
        EXPECT_FALSE(std::filesystem::exists(folder / "full.bin"));
    }
}

TEST_F(FinishingTest, FileErrorsNameTheFile) {
    server.serve_generated("/s.bin", 1048576, 43);
    write_file(dir / "plain", "a file where a folder should be");
    std::filesystem::create_directory(dir / "s.bin.qmstate");

    auto folder_error = [&] {
        auto [tx, rx] = Watch<DownloadProgress>::channel(DownloadProgress{});
        return rt.block_on(start_download(server.url("/s.bin"), dir / "plain" / "sub", std::nullopt,
                                          options(4), client, {}, std::move(tx)));
    }();
    ASSERT_FALSE(folder_error);
    EXPECT_EQ(folder_error.error().to_string(),
              "file I/O error: Not a directory (os error 20) while creating folder " +
                  (dir / "plain" / "sub").string());

    // A folder where the record should be is no record of this download's: it takes the name
    // (loading such a record names it: TaskState.FileRoundTripAndErrors).
    auto beside = run("/s.bin", options(4));
    ASSERT_TRUE(beside.completed()) << beside.error();
    EXPECT_EQ(beside.path(), dir / "s (1).bin");
    EXPECT_TRUE(std::filesystem::is_directory(dir / "s.bin.qmstate"));
}

// Every name up to "x (10000).bin" taken when the bytes are all in: the finish fails saying so,
// and the complete file stays under its side name with a record that counts every byte, so the
// run after a name is freed finishes it without fetching it again.
TEST_F(FinishingTest, NoFreeNameKeepsTheCompleteFileForALaterFinish) {
    const std::uint64_t size = 300000;
    for (const bool keep_record : {false, true}) {
        SCOPED_TRACE(keep_record ? "the record is kept beside the finished file"
                                 : "the record goes once the file is in place");
        dir = TempDir("quillmar-finish-");
        server.serve_generated("/x.bin", size, 43);
        server.add_fault("/x.bin", Fault{.throttle_bytes_per_second = 300000});
        for (std::uint64_t n = 1; n <= 10000; ++n) {
            write_file(dir / numbered_file_name("x.bin", n), "taken");
        }
        DownloadOptions o = options(4);
        o.owner = 7;
        o.keep_finished_state = keep_record;
        // The download's own name, free when it started, taken while it runs.
        const auto failed =
            run_meddled("/x.bin", o, "x.bin", 1, [&] { write_file(dir / "x.bin", "taken"); });
        ASSERT_FALSE(failed.completed()) << failed.path();
        EXPECT_NE(failed.error().find("no free name"), std::string::npos) << failed.error();
        EXPECT_NE(failed.error().find("x (10000).bin"), std::string::npos) << failed.error();
        EXPECT_EQ(sha256_file(dir / "x.bin.qmpart"), content_sha256(43, size));
        EXPECT_TRUE(record_holds_content("x.bin", 43));
        EXPECT_FALSE(exists("x (10001).bin"));
        EXPECT_FALSE(exists("x (10001).bin.qmpart"));

        std::filesystem::remove(dir / "x (5).bin");
        const std::size_t fetched_before = server.request_count("/x.bin");
        const auto finished = run("/x.bin", o, "x.bin");
        ASSERT_TRUE(finished.completed()) << finished.error();
        EXPECT_EQ(finished.path(), dir / "x (5).bin");
        EXPECT_EQ(sha256_file(dir / "x (5).bin"), content_sha256(43, size));
        // The probe, and no byte of the body again.
        EXPECT_EQ(server.request_count("/x.bin"), fetched_before + 1);
        EXPECT_EQ(read_file(dir / "x.bin"), "taken");
        EXPECT_FALSE(exists("x.bin.qmpart"));
    }
}

// The same for a download that cannot be resumed: the complete bytes stay under the side name
// the error gives, for the person to take; nothing else is made.
TEST_F(FinishingTest, NoFreeNameKeepsTheBytesOfASingleStreamDownload) {
    const std::uint64_t size = 300000;
    for (const bool keep_record : {false, true}) {
        SCOPED_TRACE(keep_record ? "the record is kept beside the finished file"
                                 : "the record goes once the file is in place");
        dir = TempDir("quillmar-finish-");
        server.serve_generated("/x.bin", size, 44, ResourceOptions{.accept_ranges = false});
        server.add_fault("/x.bin", Fault{.throttle_bytes_per_second = 300000});
        for (std::uint64_t n = 1; n <= 10000; ++n) {
            write_file(dir / numbered_file_name("x.bin", n), "taken");
        }
        DownloadOptions o = options(4);
        o.owner = 7;
        o.keep_finished_state = keep_record;
        const auto failed =
            run_meddled("/x.bin", o, "x.bin", 1, [&] { write_file(dir / "x.bin", "taken"); });
        ASSERT_FALSE(failed.completed()) << failed.path();
        EXPECT_NE(failed.error().find("no free name for " + (dir / "x.bin").string() +
                                      ": every name up to \"x (10000).bin\" is taken; the "
                                      "downloaded data stays in " +
                                      (dir / "x.bin.qmpart").string()),
                  std::string::npos)
            << failed.error();
        ASSERT_TRUE(exists("x.bin.qmpart"));
        EXPECT_EQ(sha256_file(dir / "x.bin.qmpart"), content_sha256(44, size));
        EXPECT_EQ(read_file(dir / "x.bin"), "taken");
        EXPECT_FALSE(exists("x (10001).bin"));
        EXPECT_FALSE(exists("x (10001).bin.qmpart"));
    }
}

}  // namespace
}  // namespace quillmar::core::testing

namespace quillmar::core::testing {
namespace {

// The finish puts the file it wrote under its name, and looks after the rename: another file
// that took the side name in between (another user's hand in a folder they can write) goes back
// to it, untouched, and the finish fails rather than name that file as the download's.
TEST(PlaceFinishedPart, ANameThatTookAnotherFileIsRefusedAndTheFileGoesBack) {
    quillmar::test::TempDir dir("quillmar-place-");
    auto folder = base::HeldFolder::open(dir.path());
    ASSERT_TRUE(folder.has_value());
    // The run's own file, held by descriptor, and another file at its side name.
    quillmar::test::write_file(dir.path() / "written", "the download's bytes");
    const auto written_fd = base::open_file(dir.path() / "written", O_RDONLY);
    ASSERT_TRUE(written_fd.has_value());
    const auto mark = own_file_mark(written_fd->get());
    ASSERT_TRUE(mark.has_value());
    quillmar::test::write_file(dir.path() / "f.bin.qmpart", "another file");

    const auto placed =
        place_finished_part(*folder, "f.bin.qmpart", "f.bin", FinishedRecord::None, {}, mark);
    ASSERT_FALSE(placed.has_value());
    EXPECT_NE(placed.error().to_string().find("placing " + (dir.path() / "f.bin").string()),
              std::string::npos)
        << placed.error().to_string();
    EXPECT_TRUE(is_replaced_at_finish(placed.error()));
    EXPECT_EQ(read_file(dir.path() / "f.bin.qmpart"), "another file");
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "f.bin"));

    // The file written, at the side name, is placed.
    std::filesystem::remove(dir.path() / "f.bin.qmpart");
    std::filesystem::rename(dir.path() / "written", dir.path() / "f.bin.qmpart");
    const auto done =
        place_finished_part(*folder, "f.bin.qmpart", "f.bin", FinishedRecord::None, {}, mark);
    ASSERT_TRUE(done.has_value()) << done.error().to_string();
    EXPECT_EQ(read_file(dir.path() / "f.bin"), "the download's bytes");
}

}  // namespace
}  // namespace quillmar::core::testing
