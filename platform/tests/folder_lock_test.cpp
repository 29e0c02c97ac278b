#include "platform/folder_lock.hpp"

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "tests/support/content.hpp"

namespace quillmar::platform {
namespace {

namespace fs = std::filesystem;

std::string text_of(const fs::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Another process holding `lock_file` with `note` in it, until destroyed.
class OtherHolder {
  public:
    OtherHolder(const fs::path& lock_file, const std::string& note) {
        int ready[2];
        EXPECT_EQ(::pipe(ready), 0);
        pid_ = ::fork();
        if (pid_ == 0) {
            const int fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
            const bool held =
                fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
                ::write(fd, note.data(), note.size()) == static_cast<ssize_t>(note.size());
            const char answer = held ? 'y' : 'n';
            (void)!::write(ready[1], &answer, 1);
            ::pause();
            ::_exit(0);
        }
        ::close(ready[1]);
        char answer = 0;
        EXPECT_EQ(::read(ready[0], &answer, 1), 1);
        EXPECT_EQ(answer, 'y');
        ::close(ready[0]);
    }
    ~OtherHolder() {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }

  private:
    pid_t pid_ = -1;
};

TEST(FolderLock, OneHolderWhoseNoteTheOthersRead) {
    test::TempDir root("quillmar-folder-lock-");
    const fs::path lock_file = root / "data" / "app" / "quillmar.lock";
    fs::create_directories(lock_file.parent_path());
    {
        OtherHolder other(lock_file, "/run/user/1/tolvex.quillmar.alice");
        auto claim = claim_folder(lock_file, "/run/user/1/tolvex.quillmar.bob");
        ASSERT_TRUE(claim) << claim.error().what();
        EXPECT_FALSE(claim->lock.has_value());
        EXPECT_EQ(claim->holder, "/run/user/1/tolvex.quillmar.alice");
    }  // the holder ended: its lock is gone, its note stays until the next holder's
    auto claim = claim_folder(lock_file, "/run/user/1/tolvex.quillmar.bob");
    ASSERT_TRUE(claim) << claim.error().what();
    EXPECT_TRUE(claim->lock.has_value());
    EXPECT_EQ(text_of(lock_file), "/run/user/1/tolvex.quillmar.bob");
}

// A holder through the real claim, in a process of its own, until destroyed.
class ClaimingHolder {
  public:
    ClaimingHolder(const fs::path& lock_file, const std::string& note) {
        int ready[2];
        EXPECT_EQ(::pipe(ready), 0);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            auto claim = claim_folder(lock_file, note);
            const bool held = claim && claim->lock;
            if (held) {
                hold_folder_until_exit(std::move(*claim->lock), lock_file, note);
            }
            const char answer = held ? 'y' : 'n';
            (void)!::write(ready[1], &answer, 1);
            for (;;) {
                ::pause();
            }
        }
        ::close(ready[1]);
        char answer = 0;
        EXPECT_EQ(::read(ready[0], &answer, 1), 1);
        EXPECT_EQ(answer, 'y');
        ::close(ready[0]);
    }
    ~ClaimingHolder() {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }

  private:
    pid_t pid_ = -1;
};

// Whatever happens to the lock file under a running holder, the next claim at once (well within
// the holder's pause before it makes the file again) finds the folder held and learns the
// holder's note; once the holder ends, the folder is free.
TEST(FolderLock, TheFolderStaysHeldWhileItsLockFileIsGone) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> disturb;
    };
    const std::vector<Case> cases = {
        {"deleted",
         [](const fs::path& lock) {
             ASSERT_EQ(::unlink(lock.c_str()), 0);
         }},
        {"renamed aside",
         [](const fs::path& lock) {
             ASSERT_EQ(::rename(lock.c_str(), (lock.string() + ".old").c_str()), 0);
         }},
        {"replaced by an empty file",
         [](const fs::path& lock) {
             const fs::path fresh = lock.string() + ".new";
             std::ofstream{fresh};
             ASSERT_EQ(::rename(fresh.c_str(), lock.c_str()), 0);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir root("quillmar-folder-lock-");
        const fs::path lock_file = root / "data" / "quillmar.lock";
        {
            ClaimingHolder holder(lock_file, "/run/user/1/tolvex.quillmar.alice");
            c.disturb(lock_file);
            auto claim = claim_folder(lock_file, "/run/user/1/tolvex.quillmar.bob");
            ASSERT_TRUE(claim) << claim.error().what();
            EXPECT_FALSE(claim->lock.has_value()) << "a second holder of one folder";
            EXPECT_EQ(claim->holder, "/run/user/1/tolvex.quillmar.alice");
        }
        auto claim = claim_folder(lock_file, "/run/user/1/tolvex.quillmar.bob");
        ASSERT_TRUE(claim) << claim.error().what();
        EXPECT_TRUE(claim->lock.has_value());
        EXPECT_EQ(text_of(lock_file), "/run/user/1/tolvex.quillmar.bob");
    }
}

// The claim's lock is the folder's own: another process that locks the folder finds it held,
// and the folder made for the lock file is private whatever the umask.
TEST(FolderLock, TheClaimLocksTheFolderItselfWhichIsMadePrivate) {
    test::TempDir root("quillmar-folder-lock-");
    const fs::path folder = root / "data" / "app";
    const mode_t old_mask = ::umask(0);
    auto claim = claim_folder(folder / "quillmar.lock", "note");
    ::umask(old_mask);
    ASSERT_TRUE(claim) << claim.error().what();
    ASSERT_TRUE(claim->lock.has_value());
    for (const fs::path& made : {root / "data", folder}) {
        struct stat st {};
        ASSERT_EQ(::stat(made.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0700u) << made;
    }
    const pid_t child = ::fork();
    if (child == 0) {
        const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
        ::_exit(fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the folder itself is not locked";
}

TEST(FolderLock, AFolderThatCannotBeMadeIsNamed) {
    test::TempDir root("quillmar-folder-lock-");
    std::ofstream(root / "file") << "x";
    auto claim = claim_folder(root / "file" / "data" / "quillmar.lock", "note");
    ASSERT_FALSE(claim);
    EXPECT_NE(std::string(claim.error().what())
                  .find((root / "file" / "data").string() + " cannot be created"),
              std::string::npos)
        << claim.error().what();
}

// The text `run` gives in a child process, which may change what only it sees (its user, its
// mounts); "skip: ..." when the child could not be set up.
std::string in_child(const std::function<std::string()>& run) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) {
        return "skip: no pipe";
    }
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipe_fds[0]);
        const std::string text = run();
        (void)!::write(pipe_fds[1], text.data(), text.size());
        ::_exit(0);
    }
    ::close(pipe_fds[1]);
    std::string text;
    char buffer[512];
    for (ssize_t n = 0; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) {
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(pipe_fds[0]);
    ::waitpid(child, nullptr, 0);
    return text;
}

std::string claim_error(const fs::path& lock_file) {
    auto claim = claim_folder(lock_file, "note");
    return claim ? std::string("claimed") : std::string(claim.error().what());
}

// A lock file that cannot be made is refused with the reason it cannot be made, not with the
// answer of the read-only open tried after it (that the file does not exist).
TEST(FolderLock, ALockFileThatCannotBeMadeNamesWhy) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root for a mount and for another user";
    }
    test::TempDir root("quillmar-folder-lock-");
    const fs::path folder = root / "data";
    fs::create_directories(folder);
    fs::permissions(root.path(), fs::perms(0755));
    fs::permissions(folder, fs::perms(0755));
    const fs::path lock_file = folder / "quillmar.lock";
    struct Case {
        const char* what;
        std::function<std::string()> run;
        const char* reason;
    };
    const Case cases[] = {
        {"a folder on a read-only mount",
         [&] {
             // A mount of the child's own, gone with it.
             if (::unshare(CLONE_NEWNS) != 0 ||
                 ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                 ::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
                 ::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY,
                         nullptr) != 0) {
                 return std::string("skip: no mount of its own: ") + std::strerror(errno);
             }
             return claim_error(lock_file);
         },
         "Read-only file system"},
        {"a folder of another user",
         [&] {
             if (::setgid(65534) != 0 || ::setuid(65534) != 0) {
                 return std::string("skip: cannot become nobody");
             }
             return claim_error(lock_file);
         },
         "Permission denied"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string error = in_child(c.run);
        if (error.starts_with("skip: ")) {
            ADD_FAILURE() << error;
            continue;
        }
        EXPECT_EQ(error, lock_file.string() + " cannot be locked: " + c.reason);
    }
}

}  // namespace
}  // namespace quillmar::platform
