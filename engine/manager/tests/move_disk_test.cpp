// Moves of downloads onto other file systems, through the manager's move operation, with
// small ext2 and ext4 images mounted for the test: a disk without room for the download, and
// the partial file of a paused download, which is mostly holes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>

#include "engine/manager/move_download.hpp"
#include "engine/manager/new_download.hpp"
#include "engine/manager/open_manager.hpp"
#include "engine/manager/tests/manager_fixture.hpp"
#include "tests/support/content.hpp"
#include "tests/support/disk_image.hpp"

namespace quillmar::engine {
namespace {

namespace fs = std::filesystem;
using quillmar::test::DiskImage;
using quillmar::test::DiskKind;
using quillmar::test::read_file;
using quillmar::test::TempDir;
using quillmar::test::write_file;
using test::new_download;
using test::raw_column;

class MoveAcrossDisks : public ::testing::Test {
  protected:
    void SetUp() override { test::open_test_manager(opened_, dir_ / "data", dir_ / "Downloads"); }
    // Drops the runtime first and then the manager, in that order, before the fixture is destroyed
    // and dir_ with the database is removed.
    void TearDown() override {
        opened_.runtime.reset();
        opened_.manager.reset();
    }

    // On failure this records a non-fatal failure with the error text and returns -1, so the test
    // goes on and later calls with that id fail instead.
    std::int64_t add(DownloadRecord record) {
        auto id = enter_new_download(*opened_.manager, std::move(record), {});
        EXPECT_TRUE(id.has_value()) << id.error().engine_error_text();
        return id.value_or(-1);
    }
    // Blocks on the manager's runtime, so each call returns only once the move has finished or
    // failed.
    Result<void> move(std::int64_t id, const fs::path& folder) {
        return opened_.runtime->block_on(move_download(opened_.manager, id, folder.string()));
    }
    // Reads one column of the download's row straight from quillmar.db, as text, so assertions
    // check what the manager stored on disk rather than its in-memory state.
    std::string row(std::int64_t id, const char* column) {
        return raw_column(
            dir_ / "data" / "quillmar.db",
            std::string("SELECT ") + column + " FROM downloads WHERE id = " + std::to_string(id));
    }
    // The names in a folder, lost+found aside.
    static std::set<std::string> names_in(const fs::path& folder) {
        std::set<std::string> names;
        // With an error code the iterator ends at once on a missing folder, so a folder the move
        // never made gives an empty set instead of throwing.
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(folder, ec)) {
            // ext2 and ext4 keep lost+found at a file system's root, so it is skipped.
            if (entry.path().filename() != "lost+found") {
                names.insert(entry.path().filename().string());
            }
        }
        return names;
    }

    TempDir dir_{"quillmar-disk-move-"};
    OpenedManager opened_;
};

// 1,048,576 bytes, so 48 * kMegabyte is a 50,331,648-byte image.
constexpr std::uint64_t kMegabyte = 1024 * 1024;

// A 30 MB download goes to a disk with 1.5 MB free: the move fails and says where and why, the
// download stays whole where it was, and nothing of it is left on the full disk. With room
// made, the same move goes through.
TEST_F(MoveAcrossDisks, DiskWithoutRoomKeepsTheDownloadWhereItWas) {
    // About 28.6 MiB, far beyond the 1.5 MiB left free below, yet small enough to fit on the 48
    // MiB image once the filler is gone.
    constexpr std::uint64_t kSize = 30'000'000;
    // Four cases in all: each file system with a finished download and with a paused one.
    for (const DiskKind kind : {DiskKind::ext2, DiskKind::ext4}) {
        for (const bool completed : {true, false}) {
            SCOPED_TRACE(std::string(quillmar::test::disk_kind_name(kind)) +
                         (completed ? ", finished" : ", paused"));
            // Each case gets a fresh image, so nothing from the previous case fills it.
            DiskImage disk(kind, 48 * kMegabyte);
            if (!disk.mounted()) {
                GTEST_SKIP() << disk.why();
            }
            // Leaves 3 * 1,048,576 / 2 = 1,572,864 bytes free.
            disk.fill_until_free(3 * kMegabyte / 2);
            const fs::path from = dir_ / (completed ? "finished" : "paused");
            fs::create_directories(from);
            const auto id =
                add(new_download("http://127.0.0.1:1/k.bin", "k.bin", from,
                                 completed ? DownloadStatus::completed : DownloadStatus::paused));
            // A finished download's data sits under its own name; a paused one's sits in a .qmpart
            // file beside a .qmstate file.
            const fs::path data = from / (completed ? "k.bin" : "k.bin.qmpart");
            // The 4 selects the same content that content_sha256(4, kSize) is compared against
            // later.
            quillmar::test::write_content_file(data, 4, kSize);
            if (!completed) {
                write_file(from / "k.bin.qmstate", "{\"version\": 1}");
            }
            // This folder is not created here; names_in copes if the move never made it.
            const fs::path to = disk / "to";

            const auto refused = move(id, to);
            ASSERT_FALSE(refused.has_value());
            const fs::path target = to / data.filename();
            EXPECT_EQ(refused.error().message(),
                      "copying to " + target.string() + ": No space left on device (os error 28)");
            EXPECT_EQ(quillmar::test::sha256_file(data), quillmar::test::content_sha256(4, kSize));
            EXPECT_TRUE(completed || fs::exists(from / "k.bin.qmstate"));
            // A partial copy of the data must not remain on the full disk.
            EXPECT_EQ(names_in(to), std::set<std::string>{}) << "left on the full disk";
            EXPECT_EQ(row(id, "save_dir"), from.string());
            EXPECT_EQ(row(id, "status"), completed ? "completed" : "paused");
            // The failed move leaves no row in file_moves.
            EXPECT_EQ(raw_column(dir_ / "data" / "quillmar.db", "SELECT count(*) FROM file_moves"),
                      "0");

            // Freeing the filler makes room, and the same download is moved again to the same
            // place.
            fs::remove(disk / "filler");
            const auto moved = move(id, to);
            ASSERT_TRUE(moved.has_value()) << moved.error().engine_error_text();
            EXPECT_EQ(quillmar::test::sha256_file(target),
                      quillmar::test::content_sha256(4, kSize));
            EXPECT_FALSE(fs::exists(data));
            // For a paused download, both the .qmpart and the .qmstate files must have left the
            // source folder.
            EXPECT_EQ(names_in(from), std::set<std::string>{});
            EXPECT_EQ(row(id, "save_dir"), to.string());
            // Empties the target so the next case starts without this case's files.
            fs::remove_all(to);
        }
    }
}

// A paused download's partial file of 1 GB with 3 MB fetched moves to a disk of 48 MB: only
// the fetched ranges are written there, and they read back as they were; the rest reads as
// zeros.
TEST_F(MoveAcrossDisks, PartialFileStaysSparse) {
    // 1 GiB, far beyond the 48 MiB image, so the move only fits if the holes stay holes.
    constexpr std::uint64_t kSize = 1024 * kMegabyte;
    // Offset and length pairs: the first 2 MiB, half a MiB at an offset that is not block-aligned,
    // and the last half MiB, which ends exactly at kSize, for 3 MiB of data in all.
    const std::uint64_t ranges[][2] = {{0, 2 * kMegabyte},
                                       {500 * kMegabyte + 77, kMegabyte / 2},
                                       {kSize - kMegabyte / 2, kMegabyte / 2}};
    for (const DiskKind kind : {DiskKind::ext2, DiskKind::ext4}) {
        SCOPED_TRACE(quillmar::test::disk_kind_name(kind));
        DiskImage disk(kind, 48 * kMegabyte);
        if (!disk.mounted()) {
            GTEST_SKIP() << disk.why();
        }
        const fs::path from = dir_ / "partial";
        fs::create_directories(from);
        const auto id = add(
            new_download("http://127.0.0.1:1/big.iso", "big.iso", from, DownloadStatus::paused));
        {
            // Writing only the ranges and then truncating to kSize leaves everything between them
            // unallocated.
            const int fd = ::open((from / "big.iso.qmpart").c_str(), O_CREAT | O_WRONLY, 0644);
            ASSERT_GE(fd, 0);
            for (const auto& [at, length] : ranges) {
                const std::string bytes = quillmar::test::content_string(9, at, length);
                ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(at)),
                          static_cast<ssize_t>(bytes.size()));
            }
            ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kSize)), 0);
            ::close(fd);
        }
        write_file(from / "big.iso.qmstate", "{\"version\": 1}");

        const fs::path to = disk / "to";
        const auto moved = move(id, to);
        ASSERT_TRUE(moved.has_value()) << moved.error().engine_error_text();
        const fs::path part = to / "big.iso.qmpart";
        ASSERT_EQ(fs::file_size(part), kSize);
        struct stat st {};
        ASSERT_EQ(::stat(part.c_str(), &st), 0);
        // st_blocks counts 512-byte units; the 8 MiB bound allows 3 MiB of data plus block
        // rounding, but not any written holes.
        EXPECT_LT(static_cast<std::uint64_t>(st.st_blocks) * 512, 8 * kMegabyte)
            << "the holes were written";
        const int fd = ::open(part.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        for (const auto& [at, length] : ranges) {
            std::string bytes(length, '\0');
            ASSERT_EQ(::pread(fd, bytes.data(), length, static_cast<off_t>(at)),
                      static_cast<ssize_t>(length));
            EXPECT_TRUE(bytes == quillmar::test::content_string(9, at, length)) << at;
        }
        std::string hole(4096, 'x');
        // 100 MiB lies in the hole between the first range, which ends at 2 MiB, and the second,
        // which starts at 500 MiB.
        ASSERT_EQ(::pread(fd, hole.data(), hole.size(), 100 * kMegabyte), 4096);
        EXPECT_EQ(hole, std::string(4096, '\0'));
        ::close(fd);
        EXPECT_EQ(read_file(to / "big.iso.qmstate"), "{\"version\": 1}");
        EXPECT_FALSE(fs::exists(from / "big.iso.qmpart"));
        EXPECT_FALSE(fs::exists(from / "big.iso.qmstate"));
        EXPECT_EQ(row(id, "save_dir"), to.string());
        // Clears the target on the image before the next file system's case; the source folder is
        // reused and is already empty.
        fs::remove_all(to);
    }
}

}  // namespace
}  // namespace quillmar::engine
