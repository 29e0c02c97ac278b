// A power cut keeps of a download's folder only what was flushed to the disk, plus some of the
// rest in the order it was done. The download process runs with a library that logs every change
// to its folder and every flush; the folder is then rebuilt as cuts at several points of that
// log leave it, and each rebuilt folder must resume into the exact file: a resume record never
// counts bytes that did not reach the disk, and a download that reported completion left its
// final file for good.
#include "download_harness.hpp"
#include "tests/support/disk_log.hpp"

#include <sys/wait.h>

namespace quillmar::core::testing {
namespace {

class PowerCutTest : public DownloadTest {};

TEST_F(PowerCutTest, RebuiltFolderResumesWithTheSourceBytes) {
    const std::uint64_t size = 8 * 1048576;
    const std::uint64_t seed = 91;
    server.serve_generated("/cut.bin", size, seed);
    // About two seconds: the run saves its record a few times on the way.
    server.add_fault("/cut.bin", Fault{.request = 1, .throttle_bytes_per_second = 1048576});

    TempDir logged("quillmar-logged-");
    const auto folder = std::filesystem::canonical(logged.path()) / "downloads";
    std::filesystem::create_directory(folder);
    const auto log = logged / "disk.log";
    const int status = quillmar::test::run_logged(
        {QUILLMAR_FETCH_CHILD, server.url("/cut.bin"), folder.string(), "4", "cut.bin"}, folder,
        log);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the logged run did not complete";
    server.clear_faults("/cut.bin");

    const auto ops = quillmar::test::read_disk_log(log);
    std::size_t flushes = 0, writes = 0;
    for (const auto& op : ops) {
        flushes += op.kind == 'S' ? 1 : 0;
        writes += op.kind == 'W' ? 1 : 0;
    }
    ASSERT_GT(writes, 8u) << "the library logged nothing of the download";
    ASSERT_GT(flushes, 2u);

    const std::size_t n = ops.size();
    const struct {
        std::size_t cut;
        std::size_t kept;
    } cuts[] = {{n / 4, 0}, {n / 2, 0}, {n / 2, n / 4}, {3 * n / 4, n / 2}, {n, 0}, {n, n / 2}};
    for (const auto& c : cuts) {
        SCOPED_TRACE("cut after " + std::to_string(c.cut) + " of " + std::to_string(n) +
                     " calls, the first " + std::to_string(c.kept) + " kept");
        dir = TempDir("quillmar-power-cut-");
        quillmar::test::rebuild_after_cut(ops, c.cut, c.kept, dir.path());
        if (c.cut == n) {
            // The run reported completion: its file is there for good, and nothing beside it.
            ASSERT_TRUE(exists("cut.bin"));
            EXPECT_EQ(sha256_file(dir / "cut.bin"), content_sha256(seed, size));
            EXPECT_FALSE(exists("cut.bin.qmpart"));
            EXPECT_FALSE(exists("cut.bin.qmstate"));
            continue;
        }
        if (exists("cut.bin.qmstate") && exists("cut.bin.qmpart")) {
            EXPECT_TRUE(record_holds_content("cut.bin", seed));
        }
        auto resumed = run("/cut.bin", options(4), "cut.bin");
        ASSERT_TRUE(resumed.completed()) << resumed.error();
        EXPECT_EQ(resumed.path(), dir / "cut.bin");
        EXPECT_EQ(sha256_file(dir / "cut.bin"), content_sha256(seed, size));
    }
}

}  // namespace
}  // namespace quillmar::core::testing
