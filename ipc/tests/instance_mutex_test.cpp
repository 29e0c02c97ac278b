// The per-user mutexes across processes, in a runtime folder of the test's own.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ipc/names.hpp"
#include "ipc/tests/process_helpers.hpp"

// `posix_spawnp` takes an explicit environment block, so the child gets this process's variables.
extern char** environ;

namespace quillmar::ipc {
namespace {

namespace fs = std::filesystem;

// Each test gets its own temporary runtime folder through XDG_RUNTIME_DIR and a fixed USERNAME.
// The dot in "mutex.test" becomes an underscore, so the names are predictable.
class InstanceMutexTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ::setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
        ::setenv("USERNAME", "mutex.test", 1);
    }
    // `folder_` must be declared before `dir_`, because `dir_` is initialised from it in member
    // declaration order.
    quillmar::testing::TempFolder folder_{"quillmar-names-"};
    fs::path dir_ = folder_.path();
};

// The socket sits directly in the runtime folder. Each mutex uses a lock file there, named after
// the pipe name plus the suffix and ".lock".
TEST_F(InstanceMutexTest, SocketAndLockFilesShareThePrivateRuntimeFolder) {
    auto path = ipc_pipe_path();
    ASSERT_TRUE(path.has_value()) << path.error().what();
    EXPECT_EQ(*path, dir_ / "tolvex.quillmar.mutex_test");

    auto launch = acquire_instance_mutex(launch_mutex_suffix, std::chrono::seconds{0});
    ASSERT_TRUE(launch.has_value());
    EXPECT_TRUE(fs::exists(dir_ / "tolvex.quillmar.mutex_test.launch.lock"));
}

TEST_F(InstanceMutexTest, ZeroTimeOutOnAMutexHeldElsewhereIsNotOwnedAtOnce) {
    const fs::path lock = dir_ / "tolvex.quillmar.mutex_test.instance.lock";
    const fs::path ready = dir_ / "ready";
    // util-linux flock(1) holds the lock in a process of its own; --no-fork makes that process
    // the one we start, so killing it frees the lock.
    std::string script = "touch '" + ready.string() + "'; exec sleep 30";
    // The shell creates `ready` only once flock holds the lock, so the file's existence proves the
    // lock is taken.
    const char* argv[] = {"flock", "--no-fork", lock.c_str(), "sh", "-c", script.c_str(), nullptr};
    pid_t holder = -1;
    ASSERT_EQ(::posix_spawnp(&holder, "flock", nullptr, nullptr, const_cast<char**>(argv), environ),
              0);
    // Polls up to 1000 times at 10 ms, about 10 seconds, for the holder to signal.
    for (int i = 0; i < 1000 && !fs::exists(ready); ++i) {
        ::usleep(10'000);
    }
    ASSERT_TRUE(fs::exists(ready));

    // Finishing well under a second shows that a zero timeout gives up at once instead of waiting.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(
        acquire_instance_mutex(instance_mutex_suffix, std::chrono::seconds{0}).has_value());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds{1});

    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    // The kill frees the lock, so a 5-second wait must now succeed.
    auto owned = acquire_instance_mutex(instance_mutex_suffix, std::chrono::seconds{5});
    EXPECT_TRUE(owned.has_value());
}

// Mode 0777 makes the folder writable by everyone. Both the mutex and the pipe path must then
// refuse.
TEST_F(InstanceMutexTest, NotOwnedWhenTheRuntimeFolderIsUnsafe) {
    ASSERT_EQ(::chmod(dir_.c_str(), 0777), 0);
    EXPECT_FALSE(acquire_instance_mutex(launch_mutex_suffix, std::chrono::seconds{0}).has_value());
    EXPECT_FALSE(ipc_pipe_path().has_value());
}

}  // namespace
}  // namespace quillmar::ipc
