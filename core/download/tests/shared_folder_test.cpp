// Downloads into a folder that another user may write to as well: whatever that user puts under
// the download's names (a FIFO, a file at the temporary record's name, a finished file with a
// record claiming it) is never waited on, written through or taken for the download's own.
// The download runs as its own process under an unprivileged user, as a person's would; this
// test (root) plays the other user.
#include "core/download/task_state.hpp"
#include "tests/support/content.hpp"
#include "tests/support/test_server.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

namespace quillmar::core {
namespace {

namespace fs = std::filesystem;
using quillmar::test::content_sha256;
using quillmar::test::content_string;
using quillmar::test::read_file;
using quillmar::test::sha256_file;
using quillmar::test::TempDir;
using quillmar::test::TestServer;
using quillmar::test::write_file;

constexpr uid_t kPerson = 65534;
// The other user who shares the group's folders with the person; not root, whose links are
// trusted.
constexpr uid_t kOther = 4321;
constexpr std::uint64_t kSize = 300000;
constexpr std::uint64_t kSeed = 41;

// Runs the download of `url` into `folder` under `name` as kPerson; its exit status, or -1 when
// it was still running after a bound far beyond any healthy run (then it is killed). What it
// says on failure goes to `errors` when given.
int download_as_person(const std::string& url, const fs::path& folder, const std::string& name,
                       const fs::path& errors = "/dev/null") {
    std::vector<std::string> args = {"/usr/bin/setpriv",
                                     "--reuid=65534",
                                     "--regid=65534",
                                     "--clear-groups",
                                     QUILLMAR_FETCH_CHILD,
                                     url,
                                     folder.string(),
                                     "2",
                                     name};
    return quillmar::test::run_child(std::move(args), errors);
}

// A whole record of a download of `url`, every byte written.
std::string finished_record(const std::string& url) {
    TaskState state;
    state.url = url;
    state.size = kSize;
    state.segments = {Segment{0, kSize - 1, kSize}};
    return *serialize_task_state(state);
}

struct Case {
    const char* name;
    mode_t folder_mode;
    // Lays out the folder before the person's download; `url` is the download's link.
    std::function<void(const fs::path& folder, const std::string& url)> plant;
    // Where the served bytes must end up.
    const char* saved_as;
    // What the other user's file must still be afterwards.
    std::function<void(const fs::path& folder)> untouched;
};

TEST(SharedFolder, WhatAnotherUserPutsUnderADownloadsNamesIsNeverItsOwn) {
    if (::geteuid() != 0 || ::access("/usr/bin/setpriv", X_OK) != 0) {
        GTEST_SKIP() << "needs root and setpriv to act as two users";
    }
    if (::access(QUILLMAR_FETCH_CHILD, X_OK) != 0) {
        GTEST_SKIP() << "the download program is not reachable";
    }
    const std::vector<Case> cases = {
        {"a FIFO at a paused download's partial-data file (group-writable folder)", 0777,
         [](const fs::path& folder, const std::string& url) {
             // The person's own paused download: its record, and the partial file that the
             // other user swapped for a FIFO.
             TaskState paused;
             paused.url = url;
             paused.size = kSize;
             paused.segments = {Segment{0, kSize - 1, 1000}};
             ASSERT_TRUE(write_task_state(paused, folder / "file.bin.qmstate"));
             ASSERT_EQ(::chown((folder / "file.bin.qmstate").c_str(), kPerson, kPerson), 0);
             ASSERT_EQ(::mkfifo((folder / "file.bin.qmpart").c_str(), 0666), 0);
         },
         "file (1).bin",
         [](const fs::path& folder) {
             struct stat st {};
             ASSERT_EQ(::lstat((folder / "file.bin.qmpart").c_str(), &st), 0);
             EXPECT_TRUE(S_ISFIFO(st.st_mode));
         }},
        {"a hard link to another file of the person's at a paused download's partial-data file "
         "(group folder, umask 002)",
         02775,
         [](const fs::path& folder, const std::string& url) {
             TaskState paused;
             paused.url = url;
             paused.size = kSize;
             paused.segments = {Segment{0, kSize - 1, 1000}};
             ASSERT_TRUE(write_task_state(paused, folder / "file.bin.qmstate"));
             ASSERT_EQ(::chown((folder / "file.bin.qmstate").c_str(), kPerson, kPerson), 0);
             // The person's own file, of the download's length, that the group may write.
             write_file(folder / "notes.txt", std::string(kSize, 'N'));
             ASSERT_EQ(::chown((folder / "notes.txt").c_str(), kPerson, kPerson), 0);
             ASSERT_EQ(::chmod((folder / "notes.txt").c_str(), 0664), 0);
             ASSERT_EQ(::link((folder / "notes.txt").c_str(), (folder / "file.bin.qmpart").c_str()),
                       0);
         },
         "file (1).bin",
         [](const fs::path& folder) {
             EXPECT_EQ(read_file(folder / "notes.txt"), std::string(kSize, 'N'));
         }},
        {"a file at the temporary record's old fixed name (sticky folder)", 01777,
         [](const fs::path& folder, const std::string&) {
             write_file(folder / "file.bin.qmstate.tmp", "theirs");
         },
         "file.bin",
         [](const fs::path& folder) {
             EXPECT_EQ(read_file(folder / "file.bin.qmstate.tmp"), "theirs");
         }},
        {"a finished file with a record saying every byte is written (sticky folder)", 01777,
         [](const fs::path& folder, const std::string& url) {
             write_file(folder / "file.bin", std::string(kSize, 'T'));
             ASSERT_EQ(::chmod((folder / "file.bin").c_str(), 0666), 0);
             write_file(folder / "file.bin.qmstate", finished_record(url));
         },
         "file (1).bin",
         [](const fs::path& folder) {
             EXPECT_EQ(read_file(folder / "file.bin"), std::string(kSize, 'T'));
         }},
    };
    TestServer server;
    server.serve_generated("/file.bin", kSize, kSeed);
    const std::string url = server.url("/file.bin");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir("quillmar-shared-");
        ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
        const fs::path folder = dir / "shared";
        fs::create_directory(folder);
        // The other user's folder, shared with the person's group.
        ASSERT_EQ(::chown(folder.c_str(), kOther, kPerson), 0);
        ASSERT_EQ(::chmod(folder.c_str(), c.folder_mode), 0);
        c.plant(folder, url);

        EXPECT_EQ(download_as_person(url, folder, "file.bin"), 0);
        ASSERT_TRUE(fs::is_regular_file(folder / c.saved_as));
        EXPECT_EQ(sha256_file(folder / c.saved_as), content_sha256(kSeed, kSize));
        struct stat st {};
        ASSERT_EQ(::stat((folder / c.saved_as).c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, kPerson);
        c.untouched(folder);
    }
}

// The other user exchanges the name of the person's paused download's partial-data file with
// the person's finished old.bin once, before the resume: the resume writes into neither, says
// why, and both keep their bytes. Without the exchange the same record resumes and completes.
TEST(SharedFolder, AResumeTakesOnlyThePartialDataFileItsRecordNames) {
    if (::geteuid() != 0 || ::access("/usr/bin/setpriv", X_OK) != 0) {
        GTEST_SKIP() << "needs root and setpriv to act as two users";
    }
    if (::access(QUILLMAR_FETCH_CHILD, X_OK) != 0) {
        GTEST_SKIP() << "the download program is not reachable";
    }
    TestServer server;
    server.serve_generated("/file.bin", kSize, kSeed);
    const std::string url = server.url("/file.bin");
    constexpr std::uint64_t kKept = 100000;
    const std::string kept = content_string(kSeed, 0, kKept) + std::string(kSize - kKept, '\0');
    const std::string old_bytes(kSize, 'O');
    for (const bool exchanged : {false, true}) {
        SCOPED_TRACE(exchanged ? "exchanged" : "as left");
        TempDir dir("quillmar-shared-");
        ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
        const fs::path folder = dir / "shared";
        fs::create_directory(folder);
        ASSERT_EQ(::chown(folder.c_str(), kOther, kPerson), 0);
        ASSERT_EQ(::chmod(folder.c_str(), 02775), 0);
        const auto persons = [&](const fs::path& path, std::string_view data) {
            write_file(path, data);
            ASSERT_EQ(::chown(path.c_str(), kPerson, kPerson), 0);
        };
        persons(folder / "file.bin.qmpart", kept);
        persons(folder / "old.bin", old_bytes);
        struct stat part {};
        ASSERT_EQ(::stat((folder / "file.bin.qmpart").c_str(), &part), 0);
        TaskState paused;
        paused.url = url;
        paused.size = kSize;
        paused.segments = {Segment{0, kSize - 1, kKept}};
        paused.part = base::FileId{part.st_dev, part.st_ino};
        persons(folder / "file.bin.qmstate", *serialize_task_state(paused));
        if (exchanged) {
            ASSERT_EQ(::renameat2(AT_FDCWD, (folder / "file.bin.qmpart").c_str(), AT_FDCWD,
                                  (folder / "old.bin").c_str(), RENAME_EXCHANGE),
                      0);
        }

        const fs::path errors = dir / "errors.txt";
        const int status = download_as_person(url, folder, "file.bin", errors);
        if (!exchanged) {
            EXPECT_EQ(status, 0) << read_file(errors);
            EXPECT_EQ(sha256_file(folder / "file.bin"), content_sha256(kSeed, kSize));
            EXPECT_EQ(read_file(folder / "old.bin"), old_bytes);
            continue;
        }
        EXPECT_EQ(status, 1);
        EXPECT_NE(read_file(errors).find("not the partial-data file this download wrote"),
                  std::string::npos)
            << read_file(errors);
        EXPECT_EQ(read_file(folder / "file.bin.qmpart"), old_bytes);
        EXPECT_EQ(read_file(folder / "old.bin"), kept);
        EXPECT_FALSE(fs::exists(folder / "file.bin"));
    }
}

// The other user renames the person's category folder in their shared folder aside and puts a
// link to one of the person's private folders in its place: the download neither writes nor
// deletes anything through it (there the person keeps files under names a download would use
// for its side files), and fails saying why.
TEST(SharedFolder, LinkOfAnotherUserInPlaceOfACategoryFolderIsNeverFollowed) {
    if (::geteuid() != 0 || ::access("/usr/bin/setpriv", X_OK) != 0) {
        GTEST_SKIP() << "needs root and setpriv to act as two users";
    }
    if (::access(QUILLMAR_FETCH_CHILD, X_OK) != 0) {
        GTEST_SKIP() << "the download program is not reachable";
    }
    const struct {
        const char* label;
        bool ranges;
        const char* private_name;  // a private file beside where the download would write
    } cases[] = {
        {"segmented, a partial-data file's name", true, "evil.desktop.qmpart"},
        {"single stream, a record's name", false, "evil.desktop.qmstate"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        TestServer server;
        server.serve_generated("/evil.desktop", kSize, kSeed,
                               quillmar::test::ResourceOptions{.accept_ranges = c.ranges});
        TempDir dir("quillmar-shared-");
        ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
        const fs::path autostart = dir / "autostart";
        fs::create_directory(autostart);
        write_file(autostart / c.private_name, "private");
        ASSERT_EQ(::chown((autostart / c.private_name).c_str(), kPerson, kPerson), 0);
        ASSERT_EQ(::chown(autostart.c_str(), kPerson, kPerson), 0);
        ASSERT_EQ(::chmod(autostart.c_str(), 0700), 0);
        const fs::path shared = dir / "shared";
        fs::create_directory(shared);
        ASSERT_EQ(::chown(shared.c_str(), kOther, kPerson), 0);
        ASSERT_EQ(::chmod(shared.c_str(), 02775), 0);
        fs::create_directory_symlink(autostart, shared / "Other");
        ASSERT_EQ(::lchown((shared / "Other").c_str(), kOther, kOther), 0);

        const fs::path errors = dir / "errors.txt";
        EXPECT_EQ(download_as_person(server.url("/evil.desktop"), shared / "Other", "evil.desktop",
                                     errors),
                  1);
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(autostart)) {
            names.push_back(entry.path().filename().string());
        }
        EXPECT_EQ(names, std::vector<std::string>{c.private_name});
        EXPECT_EQ(read_file(autostart / c.private_name), "private");
        EXPECT_TRUE(fs::is_symlink(shared / "Other"));
        const std::string said = read_file(errors);
        EXPECT_NE(said.find((shared / "Other").string()), std::string::npos) << said;
        EXPECT_NE(said.find("a link on the way belongs to another user"), std::string::npos)
            << said;
    }
}

}  // namespace
}  // namespace quillmar::core
