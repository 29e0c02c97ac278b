// A folder held by descriptor, opened as a person would in a folder shared with another user:
// the walk runs in a child under the person's uid (the test, root, plays the other user).
#include "base/held_folder.hpp"

#include "base/file_io.hpp"
#include "base/part_file.hpp"
#include "tests/support/content.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

namespace quillmar::base {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

constexpr uid_t kPerson = 65534;
constexpr uid_t kOther = 65533;

// Runs `body` in a child under the person's uid; its exit code (0..255), or -1.
int as_person(const std::function<int()>& body) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::setresgid(kPerson, kPerson, kPerson) != 0 ||
            ::setresuid(kPerson, kPerson, kPerson) != 0)
            ::_exit(200);
        ::umask(0);
        ::_exit(body());
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

void own(const fs::path& path, uid_t uid, mode_t mode) {
    ASSERT_EQ(::lchown(path.c_str(), uid, uid), 0) << path;
    if (!fs::is_symlink(path)) {
        ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
    }
}

// Writes "mine" as `name` in the folder `path` names, through a held folder made as needed:
// 0 when written, 1 when the walk refused a link, 2 on another failure.
int write_through(const fs::path& path, const std::string& name) {
    auto folder = HeldFolder::open(path, MakeMissing::yes);
    if (!folder)
        return folder.error() == FileErrc::unsafe_link ? 1 : 2;
    auto fd = open_own_file_at(folder->fd(), name, O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (!fd || !write_all(fd->get(), "mine"))
        return 2;
    return 0;
}

// Whether the person's download may go through a link depends on who could have put it there.
TEST(HeldFolder, FollowsALinkOnlyWhenNoOtherUserCouldHavePutItThere) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to play two users";
    const struct {
        const char* label;
        uid_t link_owner;
        mode_t shared_mode;  // the folder that holds the link
        int expected;
    } cases[] = {
        {"another user's link in a group-writable folder", kOther, 02777, 1},
        {"the person's own link in a group-writable folder", kPerson, 02777, 0},
        {"root's link in a group-writable folder", 0, 02777, 0},
        {"another user's link in a folder only the person writes", kOther, 0755, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir dir;
        own(dir.path(), 0, 0755);
        const fs::path autostart = dir.path() / "home" / "autostart";
        fs::create_directories(autostart);
        own(dir.path() / "home", kPerson, 0700);
        own(autostart, kPerson, 0700);
        const fs::path shared = dir.path() / "shared";
        fs::create_directory(shared);
        // A folder only the person writes is the person's own.
        own(shared, c.shared_mode == 0755 ? kPerson : 0, c.shared_mode);
        fs::create_directory_symlink(autostart, shared / "Other");
        own(shared / "Other", c.link_owner, 0);

        EXPECT_EQ(as_person([&] { return write_through(shared / "Other", "evil.desktop"); }),
                  c.expected);
        EXPECT_EQ(fs::exists(autostart / "evil.desktop"), c.expected == 0);
    }
}

// Folders made on the way are the person's alone, whatever the umask, and a link inside the
// target that leads back out is followed by its text, "..", absolute or relative.
TEST(HeldFolder, MakesMissingFoldersNeverWritableByOthers) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to play two users";
    TempDir dir;
    own(dir.path(), kPerson, 0755);
    fs::create_directory(dir.path() / "real");
    own(dir.path() / "real", kPerson, 0755);
    fs::create_directory(dir.path() / "nest");
    own(dir.path() / "nest", kPerson, 0755);
    fs::create_directory_symlink("../real", dir.path() / "nest" / "alias");
    own(dir.path() / "nest" / "alias", kPerson, 0);

    EXPECT_EQ(as_person([&] { return write_through(dir.path() / "a" / "b" / "c", "f"); }), 0);
    for (const fs::path& made : {dir.path() / "a", dir.path() / "a/b", dir.path() / "a/b/c"}) {
        struct stat st {};
        ASSERT_EQ(::stat(made.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0755u) << made;
        EXPECT_EQ(st.st_uid, kPerson) << made;
    }
    EXPECT_EQ(as_person([&] { return write_through(dir.path() / "nest" / "alias" / "sub", "g"); }),
              0);
    EXPECT_EQ(read_file(dir.path() / "real" / "sub" / "g"), "mine");
}

// Once held, a folder keeps receiving the download's files wherever it is moved, and a link put
// at its old name leads nowhere.
TEST(HeldFolder, FilesGoWhereTheFolderIsWhateverTakesItsName) {
    TempDir dir;
    fs::create_directory(dir.path() / "Other");
    fs::create_directory(dir.path() / "private");
    auto folder = HeldFolder::open(dir.path() / "Other");
    ASSERT_TRUE(folder.has_value());
    fs::rename(dir.path() / "Other", dir.path() / "aside");
    fs::create_directory_symlink(dir.path() / "private", dir.path() / "Other");

    auto part = PartFile::open_at(*folder, "file.qmpart", false);
    ASSERT_TRUE(part.has_value());
    ASSERT_TRUE(part->write_at("data", 0).has_value());
    EXPECT_TRUE(part->still_at_path());
    ASSERT_TRUE(
        rename_no_replace_at(folder->fd(), "file.qmpart", folder->fd(), "file").has_value());
    EXPECT_FALSE(part->still_at_path());
    EXPECT_EQ(folder->sync(), std::error_code());
    EXPECT_EQ(read_file(dir.path() / "aside" / "file"), "data");
    EXPECT_TRUE(fs::is_empty(dir.path() / "private"));
}

// A side file with a second name is not the program's: writing it would write another file
// the person keeps elsewhere.
TEST(HeldFolder, AFileWithAnotherNameIsNotTheProgramsOwn) {
    TempDir dir;
    write_file(dir.path() / "report.pdf", "the person's report");
    ASSERT_EQ(::link((dir.path() / "report.pdf").c_str(), (dir.path() / "x.qmpart").c_str()), 0);
    auto folder = HeldFolder::open(dir.path());
    ASSERT_TRUE(folder.has_value());

    EXPECT_FALSE(is_own_file_at(folder->fd(), "x.qmpart"));
    auto part = PartFile::open_at(*folder, "x.qmpart", true);
    ASSERT_FALSE(part.has_value());
    EXPECT_EQ(part.error(), FileErrc::not_own_file);
    EXPECT_EQ(read_file(dir.path() / "report.pdf"), "the person's report");
}

}  // namespace
}  // namespace quillmar::base
