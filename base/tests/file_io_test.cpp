/*
 * Tests the low-level file helpers: the Fd descriptor owner, the write, read and open functions
 * with their errno-based errors, and PartFile, which writes partial data at offsets. Tests that
 * need limits or extra privileges run the operation in a forked child or skip when not root. The
 * ownership test mounts disk images to compare a file system that keeps owners with one that
 * reports a single owner for every file. The last PartFile test meddles with the file from outside
 * between writes and checks which changes the next write and check_intact report as a lost file.
 */
#include "base/file_io.hpp"
#include "base/fd.hpp"
#include "base/part_file.hpp"

#include "base/held_folder.hpp"
#include "tests/support/content.hpp"
#include "tests/support/disk_image.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>

namespace quillmar::base {
namespace {

using test::read_file;
using test::TempDir;

// F_GETFD fails with EBADF on a descriptor that is not open, so this tells whether the number is
// still in the process's descriptor table.
bool is_open(int fd) {
    return ::fcntl(fd, F_GETFD) != -1;
}

// Another user's file counts as the person's only on a disk that keeps no owners, where the
// mount gives every file one owner whoever made it; there the files the program makes are its
// own (a partial-data file is made and opened again). Where owners are kept, another user's
// file is refused, FUSE or not.
TEST(OwnedByUser, AnotherOwnerPassesOnlyOnADiskThatKeepsNone) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to mount disks and give files away";
    }
    struct Case {
        const char* name;
        test::DiskKind kind;
        std::string options;
        bool keeps_owners;
    };
    const Case cases[] = {
        {"ext4", test::DiskKind::ext4, "", true},
        {"ext2 through fuse2fs", test::DiskKind::ext2_fuse, "", true},
        {"exFAT through FUSE, every file owned by 65534", test::DiskKind::exfat_fuse,
         "uid=65534,gid=65534,umask=000", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A 16 MiB image (16 << 20 bytes); a disk that cannot be mounted skips the remaining cases
        // too.
        test::DiskImage disk(c.kind, 16 << 20, c.options);
        if (!disk.mounted()) {
            GTEST_SKIP() << disk.why();
        }
        auto folder = HeldFolder::open(disk.path());
        ASSERT_TRUE(folder.has_value());
        // Only the exFAT mount, whose options give every file one owner, reports that owners are
        // not kept.
        EXPECT_EQ(owners_not_kept(folder->fd()), !c.keeps_owners);

        test::write_file(disk / "theirs.bin", "another user's");
        // On disks that keep owners the file is given away explicitly; on the exFAT mount it
        // already shows owner 65534.
        if (c.keeps_owners) {
            ASSERT_EQ(::chown((disk / "theirs.bin").c_str(), 65534, 65534), 0);
        }
        struct stat st {};
        ASSERT_EQ(::stat((disk / "theirs.bin").c_str(), &st), 0);
        ASSERT_EQ(st.st_uid, 65534u);
        // The three ownership checks and PartFile::open_at all agree: the file is accepted only on
        // the disk that keeps no owners.
        EXPECT_EQ(owned_by_user(st, folder->fd()), !c.keeps_owners);
        EXPECT_EQ(is_own_file_at(folder->fd(), "theirs.bin"), !c.keeps_owners);
        auto opened = PartFile::open_at(*folder, "theirs.bin", false);
        EXPECT_EQ(opened.has_value(), !c.keeps_owners);

        // What the program makes is its own on every disk, and opens again.
        auto made = PartFile::open_at(*folder, "m.bin.qmpart", true);
        // Opening with true creates the file, so this checks that the program's own file passes
        // the ownership check on every disk.
        ASSERT_TRUE(made.has_value()) << made.error().message();
        ASSERT_TRUE(made->write_at("data", 0).has_value());
        ASSERT_TRUE(made->close().has_value());
        auto again = PartFile::open_at(*folder, "m.bin.qmpart", false);
        ASSERT_TRUE(again.has_value()) << again.error().message();
        EXPECT_EQ(read_file(disk / "m.bin.qmpart"), "data");
    }
}

TEST(Fd, ClosesOnDestructionAndMoveButNotAfterRelease) {
    int raw = -1;
    {
        // dup gives a fresh descriptor for Fd to own, which can be closed without touching stdin.
        Fd fd(::dup(STDIN_FILENO));
        raw = fd.get();
        ASSERT_TRUE(fd.valid());
        Fd moved(std::move(fd));
        EXPECT_FALSE(fd.valid());
        EXPECT_EQ(moved.get(), raw);
        EXPECT_TRUE(is_open(raw));
    }
    EXPECT_FALSE(is_open(raw)) << "the moved-to owner closes it";

    Fd first(::dup(STDIN_FILENO));
    const int replaced = first.get();
    first = Fd(::dup(STDIN_FILENO));
    EXPECT_FALSE(is_open(replaced)) << "assignment closes the descriptor it replaces";

    // release hands the number back without closing it, leaving Fd empty; close on an empty Fd
    // returns 0, and the raw descriptor is then closed by hand.
    raw = first.release();
    EXPECT_FALSE(first.valid());
    EXPECT_TRUE(is_open(raw));
    EXPECT_EQ(first.close(), 0);
    ::close(raw);
}

// The writes run in a child: a file-size limit of a few bytes makes the first write short and
// the next one fail with EFBIG, which a loop that stopped after one call would report as
// success.
TEST(FileIo, ShortWritesAreContinuedUntilTheFileSizeLimitStopsThem) {
    TempDir dir;
    struct Case {
        const char* name;
        bool positioned;
    };
    for (const Case c : {Case{"write_all", false}, Case{"write_all_at", true}}) {
        SCOPED_TRACE(c.name);
        const auto path = dir / c.name;
        // Forking keeps the file-size limit and the ignored signal out of the test process.
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::signal(SIGXFSZ, SIG_IGN);
            const rlimit limit{6, 6};
            // The file is opened before the limit is set; exit code 100 marks setup failure, which
            // the expectation of 1 also rejects.
            auto fd = open_file(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (!fd || ::setrlimit(RLIMIT_FSIZE, &limit) != 0)
                ::_exit(100);
            // At offset 2 with a limit of 6, the first write stores "0123" and the next one fails;
            // unpositioned, "012345" is stored and then the write fails.
            auto written = c.positioned ? write_all_at(fd->get(), "0123456789", 2)
                                        : write_all(fd->get(), "0123456789");
            ::_exit(written ? 0 : written.error() == std::errc::file_too_large ? 1 : 2);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 1) << "0: success claimed, 2: another error";
        // The literal is built with an explicit length of 6, so the two leading NUL bytes of the
        // hole before offset 2 are kept.
        EXPECT_EQ(read_file(path), c.positioned ? std::string("\0\0"
                                                              "0123",
                                                              6)
                                                : "012345");
    }
}

TEST(FileIo, PipeCarriesEveryByteInOrderBothWays) {
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    Fd read_end(ends[0]);
    Fd write_end(ends[1]);
    // Far more than a pipe holds, so the writer blocks and resumes many times.
    const std::string data = test::content_string(7, 0, 1 << 20);
    std::thread writer([&] {
        EXPECT_TRUE(write_all(write_end.get(), data));
        // Closing the write end is what gives read_all its end of file; without it the read would
        // block forever.
        write_end.reset();
    });
    auto got = read_all(read_end.get());
    writer.join();
    ASSERT_TRUE(got);
    // Compared with EXPECT_TRUE so that a failure prints only the expression and not the whole
    // megabyte.
    EXPECT_TRUE(*got == data);
}

TEST(FileIo, ErrorsAreErrnoCodes) {
    TempDir dir;
    // The parent folder is missing, so the open fails with ENOENT.
    auto missing = open_file(dir / "none" / "file", O_RDONLY);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);

    auto reader = open_file(dir.path(), O_RDONLY | O_DIRECTORY);
    ASSERT_TRUE(reader);
    // open_file sets close-on-exec even though the flags passed did not ask for it.
    EXPECT_EQ(::fcntl(reader->get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    // Writing to a descriptor opened read-only gives EBADF, and reading a directory gives EISDIR.
    EXPECT_EQ(write_all(reader->get(), "x").error(), std::errc::bad_file_descriptor);
    EXPECT_EQ(read_all(reader->get()).error(), std::errc::is_a_directory);
    EXPECT_EQ(make_error_code(FileErrc::write_stalled).message(), "failed to write whole buffer");
}

TEST(PartFile, WritesAtOffsetsTruncatesOnlyWhenAskedAndRefusesLinks) {
    TempDir dir;
    const auto path = dir / "a.part";
    {
        // Opening with true creates or truncates the file.
        auto file = PartFile::open(path, true);
        ASSERT_TRUE(file);
        // Length 8 comes first and the writes follow out of order, so bytes 4..7 stay zero.
        ASSERT_TRUE(file->set_length(8));
        ASSERT_TRUE(file->write_at("cd", 2));
        ASSERT_TRUE(file->write_at("ab", 0));
        ASSERT_TRUE(file->sync());
        ASSERT_TRUE(file->close());
        EXPECT_TRUE(file->close()) << "closing twice is harmless";
    }
    EXPECT_EQ(read_file(path), std::string("abcd\0\0\0\0", 8));
    {
        // Opening with false keeps the content; the write at offset 5 changes only that byte.
        auto kept = PartFile::open(path, false);
        ASSERT_TRUE(kept);
        ASSERT_TRUE(kept->write_at("X", 5));
    }
    EXPECT_EQ(read_file(path), std::string("abcd\0X\0\0", 8));
    // Opening again with true empties the file.
    ASSERT_TRUE(PartFile::open(path, true));
    EXPECT_EQ(read_file(path), "");

    const auto target = dir / "elsewhere";
    test::write_file(target, "keep");
    std::filesystem::create_symlink(target, dir / "link.part");
    // A link at the path is refused with ELOOP, and the file it points at keeps its content.
    auto linked = PartFile::open(dir / "link.part", true);
    ASSERT_FALSE(linked);
    EXPECT_EQ(linked.error(), std::errc::too_many_symbolic_link_levels);
    EXPECT_EQ(read_file(target), "keep");
}

TEST(PartFile, AGrowingLengthTakesItsSpaceAtOnceAndACutKeepsWhatStays) {
    TempDir dir;
    {
        auto probe = open_file(dir / "probe", O_WRONLY | O_CREAT, 0600);
        ASSERT_TRUE(probe);
        // A probe with fallocate decides whether space can be reserved at all; file systems that
        // cannot reserve it skip the test.
        if (::fallocate(probe->get(), 0, 0, 4096) != 0) {
            GTEST_SKIP() << "this file system sets no space aside";
        }
    }
    auto file = PartFile::open(dir / "a.part", true);
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->write_at("head", 0));
    constexpr off_t kLength = 1 << 20;
    ASSERT_TRUE(file->set_length(kLength));
    struct stat st {};
    ASSERT_EQ(::fstat(file->fd(), &st), 0);
    EXPECT_EQ(st.st_size, kLength);
    // st_blocks counts 512-byte units, so blocks * 512 >= length shows that the whole 1 MiB was
    // reserved and not left sparse.
    EXPECT_GE(st.st_blocks * 512, kLength) << "the length's space is not set aside";

    ASSERT_TRUE(file->set_length(4096));
    ASSERT_EQ(::fstat(file->fd(), &st), 0);
    // Shrinking from 1 MiB to 4096 must leave the size at 4096, with "head" still at the start.
    EXPECT_EQ(st.st_size, 4096) << "a cut must not be undone by setting space aside";
    ASSERT_TRUE(file->close());
    EXPECT_EQ(read_file(dir / "a.part").substr(0, 5), std::string("head\0", 5));
}

// Another program empties, cuts, deletes or replaces the file while it is written: the next
// write must not fill the lost bytes with zeros, and the check before the finish must see it.
// A length the file was given itself is no loss.
TEST(PartFile, ReportsAFileLostToAnotherProgramButNotItsOwnLength) {
    namespace fs = std::filesystem;
    const struct {
        const char* label;
        std::function<void(PartFile& file, const fs::path& path)> meddle;
        bool write_refused;  // the next write sees the loss
        bool lost;           // check_intact sees it
    } cases[] = {
        {"emptied", [](PartFile&, const fs::path& path) { fs::resize_file(path, 0); }, true, true},
        {"cut below what was written",
         [](PartFile&, const fs::path& path) { fs::resize_file(path, 20); }, true, true},
        {"unlinked", [](PartFile&, const fs::path& path) { fs::remove(path); }, true, true},
        {"replaced by a file renamed over it",
         [](PartFile&, const fs::path& path) {
             // Renaming over the path leaves the descriptor on an inode that no longer has any
             // name.
             test::write_file(path.string() + ".other", std::string(32, 'o'));
             fs::rename(path.string() + ".other", path);
         },
         true, true},
        // Still whole and linked, only no longer where the download will look for it.
        {"moved aside, another file put at its path",
         [](PartFile&, const fs::path& path) {
             // The original inode keeps a name and all its bytes, so the write is accepted, but
             // check_intact still reports it lost because the path now names another file.
             fs::rename(path, path.string() + ".moved");
             test::write_file(path, std::string(32, 'o'));
         },
         false, true},
        {"cut by itself", [](PartFile& file, const fs::path&) { ASSERT_TRUE(file.set_length(4)); },
         false, false},
        {"extended by itself",
         [](PartFile& file, const fs::path&) { ASSERT_TRUE(file.set_length(64)); }, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir dir;
        const auto path = dir / "a.part";
        auto file = PartFile::open(path, true);
        ASSERT_TRUE(file);
        // Its least length comes from set_length (16), then from a write that went past it (32).
        ASSERT_TRUE(file->set_length(16));
        ASSERT_TRUE(file->write_at(std::string(16, 'w'), 16));
        ASSERT_TRUE(file->check_intact());
        ASSERT_TRUE(file->still_at_path());

        c.meddle(*file, path);
        // fstat on the held descriptor measures the file being written, even after it has been
        // unlinked or replaced at its path.
        const auto own_size = [&] {
            struct stat st {};
            EXPECT_EQ(::fstat(file->fd(), &st), 0);
            return st.st_size;
        };
        const auto size_before = own_size();
        // Offset 8 lies inside the 32 bytes already written; after emptying the file, this write
        // would otherwise leave bytes 0..7 as a hole of zeros.
        auto written = file->write_at("late", 8);
        // Maps success to an empty error_code so that both outcomes can be compared with a
        // FileErrc value.
        const auto error_of = [](const std::expected<void, std::error_code>& done) {
            return done ? std::error_code() : done.error();
        };
        if (c.write_refused) {
            EXPECT_EQ(error_of(written), FileErrc::part_file_lost);
            // A refused write must not grow or change the file it refused.
            EXPECT_EQ(own_size(), size_before) << "the refused write changed the file";
        } else {
            EXPECT_TRUE(written) << written.error().message();
        }
        auto intact = file->check_intact();
        if (c.lost) {
            EXPECT_EQ(error_of(intact), FileErrc::part_file_lost);
        } else {
            EXPECT_TRUE(intact) << intact.error().message();
            EXPECT_TRUE(file->still_at_path());
        }
    }
}

}  // namespace
}  // namespace quillmar::base
