// Moves in a folder other users share, and moves whose row write fails in a way that leaves its
// outcome unknown: what the move takes, where it puts it, and what the next start finds.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "engine/manager/move_download.hpp"
#include "engine/manager/new_download.hpp"
#include "engine/manager/open_manager.hpp"
#include "engine/manager/tests/manager_fixture.hpp"
#include "tests/support/content.hpp"

namespace quillmar::engine {
namespace {

namespace fs = std::filesystem;
using quillmar::test::read_file;
using quillmar::test::TempDir;
using quillmar::test::write_file;
using test::new_download;
using test::raw_column;

constexpr uid_t kOtherUser = 4242;

// The file is written once the download holds its name: one already there would give the
// download another.
std::int64_t add_finished(Manager& manager, const fs::path& folder, const std::string& name,
                          const std::string& bytes) {
    auto record =
        new_download("http://127.0.0.1:1/" + name, name, folder, DownloadStatus::completed);
    record.total = static_cast<std::int64_t>(bytes.size());
    record.downloaded = record.total.value_or(0);
    auto id = enter_new_download(manager, std::move(record), {});
    EXPECT_TRUE(id.has_value()) << id.error().engine_error_text();
    if (!id) {
        return -1;
    }
    EXPECT_EQ(manager.state.lock()->records.at(*id).file_name, name);
    write_file(folder / name, bytes);
    return *id;
}

// Another user of a shared folder (writable by all, as a group download folder is to its
// group) puts a link of theirs in place of a folder on the way of a move, pointing at the
// person's private folder: the move must neither take the private file nor put the download
// there.
TEST(MoveInSharedFolder, ALinkAnotherUserPutInTheWayIsRefused) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "giving a link to another user needs root";
    }
    const struct {
        const char* label;
        bool swap_download_folder;  // else the folder moved to
    } cases[] = {{"the download's folder", true}, {"the folder moved to", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir root("quillmar-move-shared-");
        const fs::path shared = root / "shared";
        const fs::path mine = root / "private";
        fs::create_directories(shared / "dl");
        fs::create_directories(mine);
        ::chmod(shared.c_str(), 0777);
        ::chmod(mine.c_str(), 0700);
        write_file(mine / "x.bin", "private");

        OpenedManager opened;
        ASSERT_NO_FATAL_FAILURE(test::open_test_manager(opened, root / "data", shared / "dl"));
        const auto id = add_finished(*opened.manager, shared / "dl", "x.bin", "x bytes");
        fs::path target = root / "out";
        const fs::path link = c.swap_download_folder ? shared / "dl" : shared / "out";
        if (c.swap_download_folder) {
            fs::rename(shared / "dl", shared / "dl-aside");
        } else {
            target = shared / "out";
        }
        fs::create_directory_symlink(mine, link);
        ASSERT_EQ(::lchown(link.c_str(), kOtherUser, kOtherUser), 0) << std::strerror(errno);

        const auto moved =
            opened.runtime->block_on(move_download(opened.manager, id, target.string()));
        ASSERT_FALSE(moved.has_value()) << "the move went through the other user's link";
        EXPECT_NE(moved.error().one_line().find("a link on the way belongs to another user"),
                  std::string::npos)
            << moved.error().one_line();
        EXPECT_EQ(read_file(mine / "x.bin"), "private");
        EXPECT_FALSE(fs::exists(root / "out" / "x.bin"));
        if (!c.swap_download_folder) {
            EXPECT_EQ(read_file(shared / "dl" / "x.bin"), "x bytes");
        }
        EXPECT_EQ(opened.manager->state.lock()->records.at(id).save_dir, (shared / "dl").string());
        opened.runtime->shutdown();
    }
}

// A VFS in front of the default one that, once `lie_when` holds, lets the next commit's last
// frame reach the write-ahead log whole and then reports its write as failed: the commit is on
// the disk (the log replays it at the next open), the writer hears an I/O error and rolls back.
// The frame is known by its header, which SQLite writes alone right before the frame's page:
// 24 bytes whose second word is the database's size after the commit, zero in other frames.
struct LyingWalCommit {
    static constexpr int kFrameHeader = 24;
    static constexpr sqlite3_int64 kLogHeader = 32;
    struct File {
        sqlite3_file base;
        bool wal;
        // The commit frame's header went through: its page is the write to fail.
        bool commit_page_next;
        // The default VFS's file follows.
        sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
    };
    static inline sqlite3_vfs* inner = nullptr;
    static inline sqlite3_vfs vfs{};
    static inline sqlite3_io_methods methods{};
    static inline std::function<bool()> lie_when;
    static inline std::atomic<int> lies{0};

    static File* of(sqlite3_file* f) { return reinterpret_cast<File*>(f); }

    static int open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags,
                    int* out_flags) {
        File* wrapped = of(file);
        wrapped->wal = (flags & SQLITE_OPEN_WAL) != 0;
        wrapped->commit_page_next = false;
        wrapped->base.pMethods = nullptr;
        const int rc = inner->xOpen(inner, name, wrapped->real(), flags, out_flags);
        if (wrapped->real()->pMethods != nullptr) {
            wrapped->base.pMethods = &methods;
        }
        return rc;
    }
    static int write(sqlite3_file* file, const void* bytes, int n, sqlite3_int64 at) {
        File* wrapped = of(file);
        const int rc = wrapped->real()->pMethods->xWrite(wrapped->real(), bytes, n, at);
        if (rc != SQLITE_OK || !wrapped->wal || lies != 0) {
            return rc;
        }
        if (wrapped->commit_page_next) {
            wrapped->commit_page_next = false;
            ++lies;
            return SQLITE_IOERR_WRITE;
        }
        if (n == kFrameHeader && at >= kLogHeader && lie_when && lie_when()) {
            const auto* header = static_cast<const unsigned char*>(bytes);
            wrapped->commit_page_next = (header[4] | header[5] | header[6] | header[7]) != 0;
        }
        return rc;
    }

    static void install(std::function<bool()> when) {
        inner = sqlite3_vfs_find(nullptr);
        vfs = *inner;
        vfs.zName = "quillmar-lying-wal-commit";
        vfs.szOsFile = static_cast<int>(sizeof(File)) + inner->szOsFile;
        vfs.xOpen = open;
        methods.iVersion = 3;
        methods.xClose = [](sqlite3_file* f) {
            return of(f)->real()->pMethods->xClose(of(f)->real());
        };
        methods.xRead = [](sqlite3_file* f, void* b, int n, sqlite3_int64 at) {
            return of(f)->real()->pMethods->xRead(of(f)->real(), b, n, at);
        };
        methods.xWrite = write;
        methods.xTruncate = [](sqlite3_file* f, sqlite3_int64 size) {
            return of(f)->real()->pMethods->xTruncate(of(f)->real(), size);
        };
        methods.xSync = [](sqlite3_file* f, int flags) {
            return of(f)->real()->pMethods->xSync(of(f)->real(), flags);
        };
        methods.xFileSize = [](sqlite3_file* f, sqlite3_int64* size) {
            return of(f)->real()->pMethods->xFileSize(of(f)->real(), size);
        };
        methods.xLock = [](sqlite3_file* f, int level) {
            return of(f)->real()->pMethods->xLock(of(f)->real(), level);
        };
        methods.xUnlock = [](sqlite3_file* f, int level) {
            return of(f)->real()->pMethods->xUnlock(of(f)->real(), level);
        };
        methods.xCheckReservedLock = [](sqlite3_file* f, int* out) {
            return of(f)->real()->pMethods->xCheckReservedLock(of(f)->real(), out);
        };
        methods.xFileControl = [](sqlite3_file* f, int op, void* arg) {
            return of(f)->real()->pMethods->xFileControl(of(f)->real(), op, arg);
        };
        methods.xSectorSize = [](sqlite3_file* f) {
            return of(f)->real()->pMethods->xSectorSize(of(f)->real());
        };
        methods.xDeviceCharacteristics = [](sqlite3_file* f) {
            return of(f)->real()->pMethods->xDeviceCharacteristics(of(f)->real());
        };
        methods.xShmMap = [](sqlite3_file* f, int page, int size, int extend, void volatile** out) {
            return of(f)->real()->pMethods->xShmMap(of(f)->real(), page, size, extend, out);
        };
        methods.xShmLock = [](sqlite3_file* f, int offset, int n, int flags) {
            return of(f)->real()->pMethods->xShmLock(of(f)->real(), offset, n, flags);
        };
        methods.xShmBarrier = [](sqlite3_file* f) {
            of(f)->real()->pMethods->xShmBarrier(of(f)->real());
        };
        methods.xShmUnmap = [](sqlite3_file* f, int remove) {
            return of(f)->real()->pMethods->xShmUnmap(of(f)->real(), remove);
        };
        methods.xFetch = [](sqlite3_file* f, sqlite3_int64 at, int n, void** out) {
            return of(f)->real()->pMethods->xFetch(of(f)->real(), at, n, out);
        };
        methods.xUnfetch = [](sqlite3_file* f, sqlite3_int64 at, void* p) {
            return of(f)->real()->pMethods->xUnfetch(of(f)->real(), at, p);
        };
        lie_when = std::move(when);
        lies = 0;
        sqlite3_vfs_register(&vfs, 1);
    }
    static void remove() {
        sqlite3_vfs_unregister(&vfs);
        sqlite3_vfs_register(inner, 1);
        lie_when = {};
    }
};

// The file's bytes, or "(none)" when there is no file.
std::string bytes_or_none(const fs::path& path) {
    return fs::exists(path) ? read_file(path) : "(none)";
}

// A folder on another file system than `beside` (tmpfs at /dev/shm), when there is one; removed
// with what it holds at the end.
class OtherFileSystemDir {
  public:
    explicit OtherFileSystemDir(const fs::path& beside) {
        std::string pattern = "/dev/shm/quillmar-move-unknown-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) {
            return;
        }
        path_ = pattern;
        struct stat here {
        }, there{};
        if (::stat(beside.c_str(), &here) != 0 || ::stat(path_.c_str(), &there) != 0 ||
            here.st_dev == there.st_dev) {
            remove();
        }
    }
    ~OtherFileSystemDir() { remove(); }
    OtherFileSystemDir(const OtherFileSystemDir&) = delete;
    OtherFileSystemDir& operator=(const OtherFileSystemDir&) = delete;
    // Empty when there is no other file system.
    const fs::path& path() const { return path_; }

  private:
    void remove() {
        std::error_code ignored;
        if (!path_.empty()) {
            fs::remove_all(path_, ignored);
        }
        path_.clear();
    }
    fs::path path_;
};

// The row write of a move lands but reports a failure, and the power goes right after. The move
// keeps the download's files whole where either answer of the row would look: a file renamed
// goes back, a copy stays beside its original, and the journal's entry stays. The next start
// then finds the download's file where its row says, and nothing of the move noted.
TEST(MoveWithUnknownRowOutcome, NextStartFindsTheRowNamingWholeFiles) {
    const struct {
        const char* label;
        bool across;  // the new folder on another file system: the move copies
    } cases[] = {{"one file system", false}, {"across file systems", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir root("quillmar-move-unknown-");
        fs::create_directories(root / "old");
        fs::create_directories(root / "crash");
        fs::path target = root / "new";
        const OtherFileSystemDir elsewhere(root.path());
        if (c.across) {
            if (elsewhere.path().empty()) {
                ADD_FAILURE() << "no second file system at /dev/shm";
                continue;
            }
            target = elsewhere.path() / "new";
        }
        std::int64_t id = 0;
        {
            // Once the file has its new name, the next commit is the row's.
            LyingWalCommit::install([&] {
                std::error_code ec;
                return fs::exists(target / "x.bin", ec);
            });
            OpenedManager opened;
            ASSERT_NO_FATAL_FAILURE(test::open_test_manager(opened, root / "data", root / "old"));
            id = add_finished(*opened.manager, root / "old", "x.bin", "x bytes");
            const auto moved =
                opened.runtime->block_on(move_download(opened.manager, id, target.string()));
            EXPECT_FALSE(moved.has_value()) << "the row write did not report the failure";
            EXPECT_EQ(LyingWalCommit::lies, 1);
            EXPECT_EQ(bytes_or_none(root / "old" / "x.bin"), "x bytes");
            if (c.across) {
                EXPECT_EQ(bytes_or_none(target / "x.bin"), "x bytes") << "the copy was not kept";
            } else {
                EXPECT_FALSE(fs::exists(target / "x.bin"));
            }
            EXPECT_EQ(opened.manager->state.lock()->records.at(id).save_dir,
                      (root / "old").string());
            // The power cut: the database as the disk holds it now (its log replayed at the
            // next open, without the shared index that would hide the landed commit).
            fs::copy_file(root / "data" / "quillmar.db", root / "crash" / "quillmar.db");
            fs::copy_file(root / "data" / "quillmar.db-wal", root / "crash" / "quillmar.db-wal");
            opened.runtime->shutdown();
        }
        LyingWalCommit::remove();
        const fs::path db = root / "crash" / "quillmar.db";
        ASSERT_EQ(raw_column(db, "SELECT save_dir FROM downloads WHERE id = " + std::to_string(id)),
                  target.string())
            << "the commit did not land: nothing tested";
        EXPECT_EQ(raw_column(db, "SELECT count(*) FROM file_moves"), "1");

        OpenedManager reopened;
        ASSERT_NO_FATAL_FAILURE(test::open_test_manager(reopened, root / "crash", root / "old"));
        ASSERT_TRUE(test::wait_for_start_checks(*reopened.manager));
        const auto record = reopened.manager->state.lock()->records.at(id);
        reopened.runtime->shutdown();
        EXPECT_EQ(bytes_or_none(fs::path(record.save_dir) / record.file_name), "x bytes")
            << "the row names " << record.save_dir;
        // A copy the row landed on is the download; the original then goes.
        EXPECT_EQ(record.save_dir, c.across ? target.string() : (root / "old").string());
        EXPECT_EQ(fs::exists(root / "old" / "x.bin"), !c.across);
        EXPECT_EQ(raw_column(db, "SELECT save_dir FROM downloads WHERE id = " + std::to_string(id)),
                  record.save_dir);
        EXPECT_EQ(raw_column(db, "SELECT count(*) FROM file_moves"), "0");
    }
}

}  // namespace
}  // namespace quillmar::engine
