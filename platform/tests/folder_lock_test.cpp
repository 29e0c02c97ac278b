#include "platform/folder_lock.hpp"

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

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

}  // namespace
}  // namespace quillmar::platform
