// What the next start makes of a move or a rename that a crash cut short, for each point at
// which the files and the row can be found: the note in the store and the row (or a removal's
// pending deletion) decide whether the change is finished or undone. The start settles it after
// the list is open, its download held back until then.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <future>
#include <set>
#include <string>

#include "engine/manager/control.hpp"
#include "engine/manager/download_edits.hpp"
#include "engine/manager/move_download.hpp"
#include "engine/manager/new_download.hpp"
#include "engine/manager/open_manager.hpp"
#include "engine/manager/tests/manager_fixture.hpp"
#include "tests/support/content.hpp"
#include "tests/support/disk_image.hpp"
#include "tests/support/test_server.hpp"

namespace quillmar::engine {
namespace {

namespace fs = std::filesystem;
using quillmar::test::DiskImage;
using quillmar::test::DiskKind;
using quillmar::test::read_file;
using quillmar::test::StoppedMount;
using quillmar::test::TempDir;
using quillmar::test::TestServer;
using quillmar::test::write_file;
using test::raw_column;
using test::raw_sql;

// The files in the download's old and new folders, as "old/<name>" and "new/<name>".
std::set<std::string> files_in_folders(const fs::path& root) {
    std::set<std::string> files;
    for (const char* folder : {"old", "new"}) {
        for (const auto& entry : fs::directory_iterator(root / folder)) {
            files.insert(std::string(folder) + "/" + entry.path().filename().string());
        }
    }
    return files;
}

// A copy as the move makes it: the same bytes and modification time.
void copy_as_moved(const fs::path& from, const fs::path& to) {
    fs::copy_file(from, to);
    fs::last_write_time(to, fs::last_write_time(from));
}

// The mark a move records of the file at `path`: "<inode>:<size>:<mtime_ns>".
std::string mark_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return std::to_string(st.st_ino) + ":" + std::to_string(st.st_size) + ":" +
           std::to_string(st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec);
}

// The move's marks as it records them before any file takes its new name: the old file's, and
// the copy's (`copy` a path, or empty for a rename on one file system).
void mark_move(const fs::path& db, std::int64_t id, const std::string& source,
               const std::string& copy) {
    raw_sql(db, "UPDATE file_moves SET marked = 1, sources = '" + source + " -', copies = '" +
                    (copy.empty() ? "-" : copy) + " -' WHERE id = " + std::to_string(id));
}

// The table as versions before the marks wrote it, with the entry.
void legacy_entry(const fs::path& db, const std::string& values) {
    raw_sql(db,
            "DROP TABLE file_moves; CREATE TABLE file_moves (id INTEGER PRIMARY KEY, from_dir TEXT "
            "NOT NULL, from_name TEXT NOT NULL, to_dir TEXT NOT NULL, to_name TEXT NOT NULL, "
            "whole_file INTEGER NOT NULL, token TEXT NOT NULL); INSERT INTO file_moves VALUES (" +
                values + ")");
}

TEST(MoveRecovery, NextStartFinishesOrUndoesByWhatTheRowSays) {
    const struct {
        const char* label;
        // Leaves the files and rows of download `id` (finished "x.bin" in old/) as the crash did.
        std::function<void(const fs::path& root, const fs::path& db, std::int64_t id)> crash;
        std::set<std::string> after;
        const char* row_dir;  // the folder the row names afterwards, or null for no row
    } cases[] = {
        {"copy half written, noted by an earlier version",
         [](const fs::path& root, const fs::path& db, std::int64_t id) {
             legacy_entry(db, std::to_string(id) + ", '" + (root / "old").string() +
                                  "', 'x.bin', '" + (root / "new").string() +
                                  "', 'x.bin', 1, 't0k3n'");
             write_file(root / "new" / ".qmcopy-t0k3n", "x b");
         },
         {"old/x.bin"},
         "old"},
        {"copy whole under its final name, row not written",
         [](const fs::path& root, const fs::path& db, std::int64_t id) {
             copy_as_moved(root / "old" / "x.bin", root / "new" / ".qmcopy-t0k3n");
             mark_move(db, id, mark_of(root / "old" / "x.bin"),
                       mark_of(root / "new" / ".qmcopy-t0k3n"));
             fs::rename(root / "new" / ".qmcopy-t0k3n", root / "new" / "x.bin");
         },
         {"old/x.bin"},
         "old"},
        {"row written, old file still there",
         [](const fs::path& root, const fs::path& db, std::int64_t id) {
             copy_as_moved(root / "old" / "x.bin", root / "new" / "x.bin");
             mark_move(db, id, mark_of(root / "old" / "x.bin"), mark_of(root / "new" / "x.bin"));
             raw_sql(db, "UPDATE downloads SET save_dir = '" + (root / "new").string() +
                             "' WHERE id = " + std::to_string(id));
         },
         {"new/x.bin"},
         "new"},
        {"row written, copy still under its temporary name",
         [](const fs::path& root, const fs::path& db, std::int64_t id) {
             copy_as_moved(root / "old" / "x.bin", root / "new" / ".qmcopy-t0k3n");
             mark_move(db, id, mark_of(root / "old" / "x.bin"),
                       mark_of(root / "new" / ".qmcopy-t0k3n"));
             raw_sql(db, "UPDATE downloads SET save_dir = '" + (root / "new").string() +
                             "' WHERE id = " + std::to_string(id));
         },
         {"new/x.bin"},
         "new"},
        {"renamed on one file system, row not written",
         [](const fs::path& root, const fs::path& db, std::int64_t id) {
             mark_move(db, id, mark_of(root / "old" / "x.bin"), "");
             fs::rename(root / "old" / "x.bin", root / "new" / "x.bin");
         },
         {"old/x.bin"},
         "old"},
        {"a row write reported failed that landed, the file renamed back",
         [](const fs::path& root, const fs::path& db, std::int64_t id) {
             mark_move(db, id, mark_of(root / "old" / "x.bin"), "");
             raw_sql(db, "UPDATE downloads SET save_dir = '" + (root / "new").string() +
                             "' WHERE id = " + std::to_string(id));
         },
         {"old/x.bin"},
         "old"},
        {"another file took the new name",
         [](const fs::path& root, const fs::path& db, std::int64_t id) {
             mark_move(db, id, mark_of(root / "old" / "x.bin"), "");
             write_file(root / "new" / "x.bin", "someone else's");
         },
         {"old/x.bin", "new/x.bin"},
         "old"},
        {"a person's file as long and as old at the new name, right after the note",
         [](const fs::path& root, const fs::path&, std::int64_t) {
             copy_as_moved(root / "old" / "x.bin", root / "new" / "x.bin");
         },
         {"old/x.bin", "new/x.bin"},
         "old"},
        {"a person's file at the new name, the old one gone, right after the note",
         [](const fs::path& root, const fs::path&, std::int64_t) {
             fs::remove(root / "old" / "x.bin");
             write_file(root / "new" / "x.bin", "notes");
         },
         {"new/x.bin"},
         "old"},
        {"removed with its files after the row was written",
         [](const fs::path& root, const fs::path& db, std::int64_t id) {
             copy_as_moved(root / "old" / "x.bin", root / "new" / "x.bin");
             mark_move(db, id, mark_of(root / "old" / "x.bin"), mark_of(root / "new" / "x.bin"));
             // The note names the finished file it may delete, as a removal writes it.
             struct stat made {};
             ASSERT_EQ(::stat((root / "new" / "x.bin").c_str(), &made), 0);
             raw_sql(db, "DELETE FROM downloads WHERE id = " + std::to_string(id) +
                             "; INSERT INTO pending_deletions (id, save_dir, file_name, kind, "
                             "status, file_device, file_inode, file_size) VALUES (" +
                             std::to_string(id) + ", '" + (root / "new").string() +
                             "', 'x.bin', 'file', 'completed', " + std::to_string(made.st_dev) +
                             ", " + std::to_string(made.st_ino) + ", " +
                             std::to_string(made.st_size) + ")");
         },
         {},
         nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir root("quillmar-move-recovery-");
        const fs::path db = root / "data" / "quillmar.db";
        fs::create_directories(root / "old");
        fs::create_directories(root / "new");
        std::int64_t id = 0;
        {
            OpenedManager opened;
            ASSERT_NO_FATAL_FAILURE(test::open_test_manager(opened, root / "data", root / "old"));
            auto entered =
                enter_new_download(*opened.manager,
                                   test::new_download("http://127.0.0.1:1/x.bin", "x.bin",
                                                      root / "old", DownloadStatus::completed),
                                   {});
            ASSERT_TRUE(entered.has_value());
            id = *entered;
            // The start's look at the folders ends before the test writes to the list.
            ASSERT_TRUE(test::wait_for_start_checks(*opened.manager));
            opened.runtime->shutdown();
        }
        write_file(root / "old" / "x.bin", "x bytes");
        raw_sql(db,
                "INSERT INTO file_moves (id, from_dir, from_name, to_dir, to_name, "
                "whole_file, token) VALUES (" +
                    std::to_string(id) + ", '" + (root / "old").string() + "', 'x.bin', '" +
                    (root / "new").string() + "', 'x.bin', 1, 't0k3n')");
        c.crash(root.path(), db, id);

        OpenedManager reopened;
        ASSERT_NO_FATAL_FAILURE(test::open_test_manager(reopened, root / "data", root / "old"));
        // The move is settled, and a removal's deletion posted, on the start's own thread; the
        // deletion runs on the blocking pool after that.
        ASSERT_TRUE(test::wait_for_start_checks(*reopened.manager));
        ASSERT_TRUE(test::wait_for_state(*reopened.manager,
                                         [](ManagerState& s) { return s.reserved_names.empty(); }));
        reopened.runtime->shutdown();
        EXPECT_EQ(files_in_folders(root.path()), c.after);
        // The download's file where the row names it, unless a person deleted it.
        if (c.row_dir != nullptr && c.after.contains(std::string(c.row_dir) + "/x.bin")) {
            EXPECT_EQ(read_file(root / c.row_dir / "x.bin"), "x bytes");
        }
        EXPECT_EQ(raw_column(db, "SELECT count(*) FROM file_moves"), "0");
        EXPECT_EQ(raw_column(db, "SELECT save_dir FROM downloads"),
                  c.row_dir != nullptr ? (root / c.row_dir).string() : "");
    }
}

// A move cut short whose new folder is on a mount that stopped answering: the start opens the
// list without it, and until the mount answers the download neither runs nor moves, renames or
// restarts. Then the move is settled: the row said the new folder while the files were whole in
// the old one (a row write reported failed that landed), so row and list name the old folder
// again, and the resumed download runs there.
TEST(MoveRecovery, AMoveCutShortIntoAStoppedMountHoldsBackItsDownloadAlone) {
    DiskImage disk(DiskKind::ext2_fuse, 8 << 20);
    if (!disk.mounted()) {
        GTEST_SKIP() << disk.why();
    }
    fs::create_directories(disk / "new");
    TempDir dir("quillmar-stopped-");
    const fs::path old_folder = dir.path() / "old";
    fs::create_directories(old_folder);
    constexpr std::uint64_t kSize = 256 * 1024;
    TestServer server;
    server.serve_generated("/x.bin", kSize, 5);
    const fs::path db = dir.path() / "data" / "quillmar.db";
    std::int64_t id = 0;
    {
        OpenedManager opened;
        ASSERT_NO_FATAL_FAILURE(
            test::open_test_manager(opened, dir.path() / "data", dir.path() / "dl"));
        auto added = enter_new_download(
            *opened.manager,
            test::new_download(server.url("/x.bin"), "x.bin", old_folder, DownloadStatus::paused),
            {});
        ASSERT_TRUE(added.has_value()) << added.error().engine_error_text();
        id = *added;
        opened.runtime->shutdown();
    }
    // As a move leaves it when its row write lands though reported failed and the file it
    // renamed went back: the entry with the file's mark, the row naming the new folder, the
    // partial data in the old one.
    write_file(old_folder / "x.bin.qmpart", "partial");
    raw_sql(db,
            "INSERT INTO file_moves (id, from_dir, from_name, to_dir, to_name, whole_file, "
            "token) VALUES (" +
                std::to_string(id) + ", '" + old_folder.string() + "', 'x.bin', '" +
                (disk / "new").string() +
                "', 'x.bin', 0, ''); UPDATE downloads SET "
                "save_dir = '" +
                (disk / "new").string() + "' WHERE id = " + std::to_string(id));
    mark_move(db, id, mark_of(old_folder / "x.bin.qmpart"), "");

    StoppedMount mount(disk);
    ASSERT_TRUE(mount.stopped());
    auto start = std::async(std::launch::async, [&] {
        return open_manager((dir.path() / "data").string(), (dir.path() / "dl").string(),
                            test::small_runtime());
    });
    auto opened = start.get();
    ASSERT_TRUE(opened.has_value()) << opened.error().engine_error_text();
    Manager& manager = *opened->manager;
    EXPECT_FALSE(mount.rescued()) << "the start waited for the stopped mount";
    EXPECT_TRUE(manager.state.lock()->records.contains(id));

    // Resumed, it waits in the queue; the rest is refused.
    ASSERT_TRUE(resume_download(manager, id).has_value());
    EXPECT_FALSE(manager.state.lock()->is_running(id));
    EXPECT_EQ(server.request_count("/x.bin"), 0u);
    const auto moved =
        opened->runtime->block_on(move_download(opened->manager, id, (dir.path() / "b").string()));
    EXPECT_FALSE(moved.has_value()) << "a held download was moved";
    EXPECT_FALSE(restart_download(manager, id).has_value()) << "a held download was restarted";
    EXPECT_FALSE(rename_download(manager, id, "y.bin").has_value())
        << "a held download was renamed";
    EXPECT_FALSE(mount.rescued()) << "a call waited for the stopped mount";
    EXPECT_FALSE(fs::exists(dir.path() / "b" / "x.bin.qmpart"));

    mount.answer();
    ASSERT_TRUE(test::wait_for_start_checks(manager));
    EXPECT_TRUE(manager.state.lock()->names_in_work.empty());
    EXPECT_EQ(raw_column(db, "SELECT count(*) FROM file_moves"), "0");
    EXPECT_EQ(raw_column(db, "SELECT save_dir FROM downloads WHERE id = " + std::to_string(id)),
              old_folder.string());
    ASSERT_TRUE(test::wait_for_state(manager, [&](ManagerState& st) {
        return st.records.at(id).status == DownloadStatus::completed;
    })) << "the resumed download did not finish once released";
    const DownloadRecord record = manager.state.lock()->records.at(id);
    EXPECT_EQ(record.save_dir, old_folder.string());
    EXPECT_EQ(record.file_name, "x.bin");
    EXPECT_EQ(quillmar::test::sha256_file(old_folder / "x.bin"),
              quillmar::test::content_sha256(5, kSize));
    EXPECT_TRUE(fs::is_empty(disk / "new"));
    opened->runtime->shutdown();
}

}  // namespace
}  // namespace quillmar::engine
