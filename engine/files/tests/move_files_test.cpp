/*
 * Exercises moving one file and moving a download's files, on one file system and, when /dev/shm
 * is a separate file system, across two. ForeignDir supplies the second folder and
 * on_different_file_systems confirms the devices differ; each cross-device test skips unless both
 * hold, since otherwise the move would be a plain rename. The tests pin the exact error texts,
 * check that a refused or failed move leaves source and target as they were, and check that only
 * regular files of the user are copied. They also check that a download's partial-data and state
 * files move together or not at all.
 */
#include "engine/files/move_files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>

#include "tests/support/content.hpp"
#include "tests/support/fifo_guard.hpp"

namespace quillmar::engine {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_content_file;
using test::write_file;

// A folder on a second file system (/dev/shm is a tmpfs where it exists), removed at the end.
class ForeignDir {
  public:
    // Leaves path_ empty when /dev/shm is missing or the folder cannot be made; the tests read an
    // empty path as no second file system and skip.
    ForeignDir() {
        std::error_code ec;
        const fs::path base = "/dev/shm";
        if (!fs::is_directory(base, ec)) {
            return;
        }
        // The process id keeps concurrent test processes apart, and the counter keeps apart the
        // ForeignDir objects made in one process.
        path_ = base /
                ("quillmar-move-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
        // Clears a leftover folder of the same name, for example from an earlier run that reused
        // this pid.
        fs::remove_all(path_, ec);
        fs::create_directories(path_, ec);
        // ec here holds the outcome of create_directories, which sets it on success too; on
        // failure path_ is emptied, so the destructor removes nothing.
        if (ec) {
            path_.clear();
        }
    }
    ~ForeignDir() {
        if (!path_.empty()) {
            std::error_code ec;
            fs::remove_all(path_, ec);
        }
    }
    const fs::path& path() const { return path_; }

  private:
    static inline int counter_ = 0;
    fs::path path_;
};

// Compares st_dev of both paths. A failed stat on either counts as the same file system, so the
// caller skips rather than running a test that may not cross devices.
bool on_different_file_systems(const fs::path& a, const fs::path& b) {
    struct stat sa {};
    struct stat sb {};
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev != sb.st_dev;
}

TEST(MoveFiles, RenameWithinOneFileSystem) {
    TempDir dir;
    write_file(dir / "a.zip", "payload");
    // Both names are in one folder, so the source name must disappear and its content appear under
    // the target.
    ASSERT_TRUE(move_file(dir / "a.zip", dir / "b.zip").has_value());
    EXPECT_FALSE(fs::exists(dir / "a.zip"));
    EXPECT_EQ(read_file(dir / "b.zip"), "payload");
}

TEST(MoveFiles, ExistingTargetIsRefusedAndNothingChanges) {
    TempDir dir;
    write_file(dir / "a.zip", "new");
    write_file(dir / "b.zip", "old");
    const auto result = move_file(dir / "a.zip", dir / "b.zip");
    ASSERT_FALSE(result.has_value());
    // The move refuses to overwrite; the message is the target path followed by already exists,
    // and both files keep their content.
    EXPECT_EQ(result.error().message(), (dir / "b.zip").string() + " already exists");
    EXPECT_EQ(read_file(dir / "a.zip"), "new");
    EXPECT_EQ(read_file(dir / "b.zip"), "old");
}

TEST(MoveFiles, CopiesAcrossFileSystems) {
    TempDir local;
    ForeignDir foreign;
    if (foreign.path().empty() || !on_different_file_systems(local.path(), foreign.path())) {
        GTEST_SKIP() << "no second file system at /dev/shm";
    }
    // 3 MiB plus 17 bytes, not a round size. write_content_file and content_sha256 take the same
    // two arguments, so the expected hash is computed without the source, which the move removes.
    write_content_file(local / "big.bin", 5, 3 * 1024 * 1024 + 17);
    const auto result = move_file(local / "big.bin", foreign.path() / "big.bin");
    // engine_error_text puts the whole failure in the assertion message if the move fails.
    ASSERT_TRUE(result.has_value()) << result.error().engine_error_text();
    EXPECT_FALSE(fs::exists(local / "big.bin"));
    EXPECT_EQ(test::sha256_file(foreign.path() / "big.bin"),
              test::content_sha256(5, 3 * 1024 * 1024 + 17));
}

TEST(MoveFiles, FailedCopyNamesTheTarget) {
    TempDir local;
    ForeignDir foreign;
    if (foreign.path().empty() || !on_different_file_systems(local.path(), foreign.path())) {
        GTEST_SKIP() << "no second file system at /dev/shm";
    }
    // A source that cannot be copied (a folder) and cannot be renamed across devices.
    fs::create_directory(local / "folder");
    write_file(local / "folder" / "x", "x");
    const fs::path target = foreign.path() / "folder";
    const auto result = move_file(local / "folder", target);
    ASSERT_FALSE(result.has_value());
    // The reason on the same line: the window shows an error's first line.
    EXPECT_EQ(result.error().message(),
              "copying to " + target.string() + ": not a regular file of this user");
    EXPECT_TRUE(result.error().causes().empty());
    // The failed copy leaves nothing at the target, and the source folder keeps its file.
    EXPECT_FALSE(fs::exists(target));
    EXPECT_TRUE(fs::exists(local / "folder" / "x"));
}

// What another user put at the download's name in a folder both can write is not copied: a FIFO
// would hold the move until a writer came (the download refusing every action meanwhile), a
// link would copy a file the download never wrote and then remove the link.
TEST(MoveFiles, APipeOrALinkAtTheNameIsNotCopied) {
    TempDir local;
    ForeignDir foreign;
    if (foreign.path().empty() || !on_different_file_systems(local.path(), foreign.path())) {
        GTEST_SKIP() << "no second file system at /dev/shm";
    }
    write_file(local / "private.key", "secret");
    // The FIFO is the pipe case; the symlink to a real file of the user's is the link case.
    ASSERT_EQ(::mkfifo((local / "pipe.iso").c_str(), 0600), 0);
    fs::create_symlink(local / "private.key", local / "link.iso");
    // The pipe is refused by the engine's own text. The link case expects the system's text for
    // ELOOP with its number, passed through as the cause.
    const struct {
        const char* name;
        std::string cause;
    } cases[] = {{"pipe.iso", "not a regular file of this user"},
                 {"link.iso", "Too many levels of symbolic links (os error 40)"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path source = local / c.name;
        const fs::path target = foreign.path() / c.name;
        const auto result =
            test::call_not_held_by_fifo(source, [&] { return move_file(source, target); });
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().message(), "copying to " + target.string() + ": " + c.cause);
        // symlink_status makes a link left at the target count even if it dangles, and checks the
        // source link as itself rather than what it points to.
        EXPECT_FALSE(fs::exists(fs::symlink_status(target)));
        EXPECT_TRUE(fs::exists(fs::symlink_status(source)));
    }
    // The foreign folder must stay fully empty, so no copy is left behind under some other name
    // either.
    EXPECT_EQ(std::distance(fs::directory_iterator(foreign.path()), fs::directory_iterator()), 0);
    // The file the link pointed to keeps its content.
    EXPECT_EQ(read_file(local / "private.key"), "secret");
}

TEST(MoveDownloadFiles, CompletedFileMovesAndMissingFileIsNoError) {
    TempDir dir;
    write_file(dir / "file.zip", "zip");
    // The target's parent folders do not exist yet; with the third argument true only the finished
    // file is moved, and the folders are created.
    const fs::path target = dir / "new" / "deeper" / "file (1).zip";
    ASSERT_TRUE(move_download_files(dir / "file.zip", target, true).has_value());
    EXPECT_EQ(read_file(target), "zip");
    // The user deleted the file: the move succeeds and only creates the folder.
    const fs::path other = dir / "elsewhere" / "gone.zip";
    // A missing source with the third argument true is not an error: the target folder is still
    // made, but no file appears in it.
    ASSERT_TRUE(move_download_files(dir / "gone.zip", other, true).has_value());
    EXPECT_TRUE(fs::is_directory(dir / "elsewhere"));
    EXPECT_FALSE(fs::exists(other));
}

TEST(MoveDownloadFiles, UnfinishedDownloadMovesBothSideFiles) {
    TempDir dir;
    write_file(dir / "a.iso.qmpart", "part");
    write_file(dir / "a.iso.qmstate", "{\"version\": 1}");
    write_file(dir / "a.iso", "a stray file under the final name stays");
    // With the third argument false, the .qmpart and .qmstate files beside the name move, while a
    // file under the bare final name stays in the old folder.
    ASSERT_TRUE(move_download_files(dir / "a.iso", dir / "to" / "a.iso", false).has_value());
    EXPECT_EQ(read_file(dir / "to" / "a.iso.qmpart"), "part");
    EXPECT_EQ(read_file(dir / "to" / "a.iso.qmstate"), "{\"version\": 1}");
    EXPECT_FALSE(fs::exists(dir / "to" / "a.iso"));
    EXPECT_TRUE(fs::exists(dir / "a.iso"));
}

TEST(MoveDownloadFiles, TargetFolderThatCannotBeCreatedFailsBeforeMovingAnything) {
    TempDir dir;
    write_file(dir / "a.iso.qmpart", "part");
    write_file(dir / "blocker", "a file where a folder should be");
    // blocker is a regular file, so blocker/sub cannot be made.
    const auto result =
        move_download_files(dir / "a.iso", dir / "blocker" / "sub" / "a.iso", false);
    ASSERT_FALSE(result.has_value());
    // The message carries the system's os error text, no separate cause is attached, and the
    // partial file has not moved, so the folder is made before any file moves.
    EXPECT_NE(result.error().message().find("(os error "), std::string::npos);
    EXPECT_TRUE(result.error().causes().empty());
    EXPECT_TRUE(fs::exists(dir / "a.iso.qmpart"));
}

// When the state file cannot follow, the partial data comes back, on one file system and
// across two (where the way back is a copy as well).
void expect_side_files_stay_together(const fs::path& from_dir, const fs::path& to_dir) {
    // Over 2 MiB of generated data, so across file systems the partial file is really copied out
    // and must come back byte for byte.
    write_content_file(from_dir / "movie.mkv.qmpart", 11, 2 * 1024 * 1024 + 3);
    write_file(from_dir / "movie.mkv.qmstate", "{\"version\": 1, \"segments\": []}");
    // Something in the way of the state file only: a non-empty folder (fails for root too).
    fs::create_directories(to_dir / "movie.mkv.qmstate" / "inside");
    const auto result = move_download_files(from_dir / "movie.mkv", to_dir / "movie.mkv", false);
    ASSERT_FALSE(result.has_value());
    // A non-empty folder in the way reports the same already exists text as a file at the target
    // would.
    EXPECT_EQ(result.error().message(),
              (to_dir / "movie.mkv.qmstate").string() + " already exists");
    EXPECT_FALSE(fs::exists(to_dir / "movie.mkv.qmpart"));
    EXPECT_EQ(test::sha256_file(from_dir / "movie.mkv.qmpart"),
              test::content_sha256(11, 2 * 1024 * 1024 + 3));
    EXPECT_EQ(read_file(from_dir / "movie.mkv.qmstate"), "{\"version\": 1, \"segments\": []}");
}

TEST(MoveDownloadFiles, FailedStateFileMoveBringsThePartialDataBack) {
    TempDir dir;
    fs::create_directory(dir / "from");
    // to is not created beforehand; the move makes it before it fails on the state file.
    expect_side_files_stay_together(dir / "from", dir / "to");
}

TEST(MoveDownloadFiles, FailedStateFileMoveAcrossFileSystemsBringsThePartialDataBack) {
    TempDir local;
    ForeignDir foreign;
    if (foreign.path().empty() || !on_different_file_systems(local.path(), foreign.path())) {
        GTEST_SKIP() << "no second file system at /dev/shm";
    }
    // Tests both directions: from the local disk to the tmpfs folder, then from the tmpfs back,
    // each needing a copy on the way back.
    expect_side_files_stay_together(local.path(), foreign.path() / "to");
    // And the other way round.
    TempDir back;
    fs::create_directory(foreign.path() / "from");
    expect_side_files_stay_together(foreign.path() / "from", back / "to");
}

}  // namespace
}  // namespace quillmar::engine
