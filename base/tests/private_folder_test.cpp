// Deletions and work folders in a folder another user can write: a file that user exchanges for
// the person's at any moment is never the one deleted, and a work folder is made where the held
// folder is, never through a path someone swapped for a link.
#include "base/private_folder.hpp"

#include "base/held_folder.hpp"
#include "tests/support/content.hpp"
#include "tests/support/other_user.hpp"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

namespace quillmar::base {
namespace {

namespace fs = std::filesystem;
using quillmar::test::kOtherUser;
using quillmar::test::read_file;
using quillmar::test::TempDir;
using quillmar::test::write_file;

bool is_mine(int, const std::string&, const struct stat& st) {
    return S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && st.st_nlink == 1;
}

// A folder of the other user's group that the person (this test, root) may write, as a team's
// download folder is: `mode` 02775 or a sticky 01777.
fs::path shared_folder(const TempDir& dir, mode_t mode) {
    const fs::path folder = dir / "shared";
    fs::create_directory(folder);
    EXPECT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    EXPECT_EQ(::chown(folder.c_str(), 0, kOtherUser), 0);
    EXPECT_EQ(::chmod(folder.c_str(), mode), 0);
    return folder;
}

void plant_theirs(const fs::path& path, const std::string& text) {
    write_file(path, text);
    ASSERT_EQ(::chown(path.c_str(), kOtherUser, kOtherUser), 0);
}

std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The other user exchanging two names of `folder` without pause, until killed.
class Exchanger {
  public:
    Exchanger(const fs::path& folder, const std::string& a, const std::string& b) {
        pid_ = ::fork();
        if (pid_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::setgroups(0, nullptr) != 0 || ::setresgid(kOtherUser, kOtherUser, kOtherUser) ||
                ::setresuid(kOtherUser, kOtherUser, kOtherUser) != 0) {
                ::_exit(1);
            }
            const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
            for (;;) {
                ::renameat2(dir, a.c_str(), dir, b.c_str(), RENAME_EXCHANGE);
            }
        }
    }
    ~Exchanger() {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    // Holds the exchanges while the folder is looked at: a listing taken while names swap may
    // see one file twice and miss the other.
    void pause() const {
        ::kill(pid_, SIGSTOP);
        ::waitpid(pid_, nullptr, WUNTRACED);
    }
    void resume() const { ::kill(pid_, SIGCONT); }

  private:
    pid_t pid_ = -1;
};

TEST(DeleteChecked, DeletesOnlyWhatPassesWhateverTheFolder) {
    if (!quillmar::test::can_play_two_users()) {
        GTEST_SKIP() << "needs root and setpriv to act as two users";
    }
    for (const mode_t mode : {0755, 02775, 01777}) {
        SCOPED_TRACE(mode);
        TempDir dir("quillmar-delete-");
        const fs::path folder = shared_folder(dir, mode);
        write_file(folder / "mine", "mine");
        plant_theirs(folder / "theirs", "theirs");
        ::mkfifo((folder / "fifo").c_str(), 0600);
        const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(others_can_write(fd), mode != 0755);
        EXPECT_EQ(delete_checked_at(fd, "mine", is_mine), true);
        EXPECT_EQ(delete_checked_at(fd, "theirs", is_mine), false);
        EXPECT_EQ(delete_checked_at(fd, "fifo", is_mine), false);
        EXPECT_EQ(delete_checked_at(fd, "gone", is_mine), false);
        ::close(fd);
        // Nothing of the private folders stays behind.
        const std::vector<std::string> left = names_in(folder);
        EXPECT_EQ(left, (std::vector<std::string>{"fifo", "theirs"}));
        EXPECT_EQ(read_file(folder / "theirs"), "theirs");
    }
}

// The other user exchanges their file with the person's without pause while the person deletes
// theirs: in every trial the person's file goes and the other user's stays whole.
TEST(DeleteChecked, AnExchangeAtAnyMomentNeverDeletesTheOtherUsersFile) {
    if (!quillmar::test::can_play_two_users()) {
        GTEST_SKIP() << "needs root and setpriv to act as two users";
    }
    TempDir dir("quillmar-delete-");
    const fs::path folder = shared_folder(dir, 02775);
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    constexpr int kTrials = 100;
    int theirs_lost = 0;
    int mine_kept = 0;
    // One exchanger for every trial: it swaps whatever holds the two names, planted anew each
    // trial while it runs.
    const Exchanger exchanger(folder, "mine", "theirs");
    for (int trial = 0; trial < kTrials; ++trial) {
        exchanger.resume();
        write_file(folder / "mine.new", "mine");
        plant_theirs(folder / "theirs.new", "theirs");
        fs::rename(folder / "mine.new", folder / "mine");
        fs::rename(folder / "theirs.new", folder / "theirs");
        (void)delete_checked_at(fd, "mine", is_mine);
        exchanger.pause();
        int found_theirs = 0;
        for (const auto& entry : fs::recursive_directory_iterator(folder)) {
            if (entry.is_regular_file()) {
                const std::string text = read_file(entry.path());
                found_theirs += text == "theirs";
                mine_kept += text == "mine";
            }
        }
        for (const std::string& name : names_in(folder)) {
            fs::remove_all(folder / name);
        }
        theirs_lost += found_theirs == 0;
    }
    EXPECT_EQ(theirs_lost, 0) << "of " << kTrials;
    // A file that could not be judged where only the person reaches it stays; most trials
    // delete it.
    EXPECT_LT(mine_kept, kTrials);
    ::close(fd);
}

// The held folder is renamed aside and a link to a private folder of the person's put in its
// place: the work folder is made in the held folder, never through the link.
TEST(PrivateFolderCreate, MadeThroughTheHeldFolderNotItsPath) {
    TempDir dir("quillmar-work-");
    const fs::path folder = dir / "shared";
    fs::create_directory(folder);
    fs::create_directory(dir / "private");
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    fs::rename(folder, dir / "moved");
    fs::create_directory_symlink(dir / "private", folder);

    auto work = PrivateFolder::create(fd, folder, ".qmwork-");
    ASSERT_TRUE(work) << work.error().message();
    EXPECT_TRUE(names_in(dir / "private").empty());
    ASSERT_EQ(names_in(dir / "moved").size(), 1u);
    EXPECT_EQ(names_in(dir / "moved")[0], work->name());
    EXPECT_EQ(work->name().size(), std::string(".qmwork-").size() + 6);
    struct stat st {};
    ASSERT_EQ(::fstat(work->fd(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    work->remove();
    EXPECT_TRUE(names_in(dir / "moved").empty());
    ::close(fd);
}

}  // namespace
}  // namespace quillmar::base
