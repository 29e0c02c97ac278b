/*
 * Tests NamedMutex, a file lock that is held against other processes and against other threads of
 * the same process. The test binary doubles as the other process: Child spawns /proc/self/exe with
 * two environment variables set, and child_mode, initialized before main, runs the requested
 * action and exits with a code the parent reads. The tests cover try_acquire and timed acquire,
 * release, re-entry by the holding thread, holding until exit, a holder killed without releasing,
 * and whether spawned programs inherit the lock.
 */
#include "platform/named_mutex.hpp"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/content.hpp"

// The process environment, copied into each child's environment so the child runs with the same
// settings plus the two action variables.
extern char** environ;

namespace quillmar::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The test program doubles as the other process: started again with these variables set, it
// acts on the lock file and ends before any test runs.
constexpr const char* child_action_var = "QUILLMAR_MUTEX_TEST_ACTION";
constexpr const char* child_file_var = "QUILLMAR_MUTEX_TEST_FILE";

// Exit codes for try: 0 acquired, 1 refused with ETIMEDOUT, 2 any other error. Every other action
// holds the lock and gives 3 if it could not take it, 4 if the write failed, and 0 after its
// sleep.
int run_child_action(const std::string& action, const fs::path& file) {
    if (action == "try") {
        auto owned = NamedMutex::try_acquire(file);
        if (owned) {
            return 0;
        }
        return owned.error().value() == ETIMEDOUT ? 1 : 2;
    }
    auto owned = NamedMutex::try_acquire(file);
    if (!owned) {
        return 3;
    }
    const char line[] = "held\n";
    // The held line on stdout is the parent's signal. It is written only after the lock is taken,
    // so the parent never tests against a child that does not yet hold it.
    if (::write(STDOUT_FILENO, line, sizeof line - 1) != sizeof line - 1) {
        return 4;
    }
    // "hold" waits to be killed; the bound only keeps a forgotten child from living on.
    std::this_thread::sleep_for(action == "hold" ? std::chrono::milliseconds{30s} : 150ms);
    return 0;  // ending releases the lock with the process
}

// A namespace-scope initializer runs before main and so before any test. In a child it calls _Exit
// with the action's code, which skips static destructors and atexit handlers.
const int child_mode = [] {
    if (const char* action = std::getenv(child_action_var)) {
        std::_Exit(run_child_action(action, std::getenv(child_file_var)));
    }
    return 0;
}();

class Child {
  public:
    Child(const std::string& action, const fs::path& file) {
        int fds[2];
        // O_CLOEXEC keeps both pipe ends out of the spawned program. The exception is stdout,
        // which the dup2 action makes a plain copy of the write end.
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe");
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        std::vector<std::string> env_text;
        for (char** e = environ; *e != nullptr; ++e) {
            env_text.emplace_back(*e);
        }
        // The two variables are appended after the inherited ones, and the child reads them with
        // getenv.
        env_text.push_back(std::string(child_action_var) + "=" + action);
        env_text.push_back(std::string(child_file_var) + "=" + file.string());
        std::vector<char*> envp;
        for (auto& e : env_text) {
            envp.push_back(e.data());
        }
        envp.push_back(nullptr);
        // /proc/self/exe names this running binary, so the child is the same test program.
        std::string self = fs::read_symlink("/proc/self/exe");
        char* argv[] = {self.data(), nullptr};
        const int rc = ::posix_spawn(&pid_, self.c_str(), &actions, nullptr, argv, envp.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        // The parent's write end is already closed, so a read on out_ sees end of file once the
        // child exits.
        out_ = fds[0];
        if (rc != 0) {
            throw std::runtime_error("spawn");
        }
    }
    // Kills a child that is still running and reaps it. wait sets pid_ to -1, so a child already
    // reaped is not signalled again.
    ~Child() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            wait();
        }
        ::close(out_);
    }

    // True once the child has written its "held" line (waits at most 10 s).
    bool wait_until_held() {
        pollfd p{out_, POLLIN, 0};
        // Waits at most 10'000 ms for the line; nothing in that time counts as not held.
        if (::poll(&p, 1, 10'000) != 1) {
            return false;
        }
        char buf[16] = {};
        // The child writes only the 5-byte line, so the zeroed buf stays terminated. A child that
        // exited without writing makes read return 0, which gives false.
        return ::read(out_, buf, sizeof buf) > 0 && std::string(buf) == "held\n";
    }

    void kill_hard() { ::kill(pid_, SIGKILL); }

    // The exit code, or -signal when a signal ended it.
    int wait() {
        int status = 0;
        // Retries when a signal interrupts the wait.
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
        // A child ended by kill_hard therefore gives -SIGKILL.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    }

  private:
    pid_t pid_ = -1;
    int out_ = -1;
};

// Runs a try child to the end: 0 if it could take the lock, 1 if it found the lock held.
int other_process_tries(const fs::path& file) {
    return Child("try", file).wait();
}

class NamedMutexTest : public ::testing::Test {
  protected:
    quillmar::test::TempDir dir_{"quillmar-mutex-"};
    fs::path root_ = dir_.path();
    // The lock file lives in the TempDir for each test, so tests never share a lock.
    fs::path lock_ = root_ / "tolvex.quillmar.test.launch.lock";
};

TEST_F(NamedMutexTest, AnotherProcessSeesItHeldUntilReleased) {
    auto owned = NamedMutex::try_acquire(lock_);
    ASSERT_TRUE(owned.has_value()) << owned.error().message();
    // 1 means the child's try_acquire got ETIMEDOUT, so the lock is seen from another process.
    EXPECT_EQ(other_process_tries(lock_), 1);
    owned->release();
    EXPECT_FALSE(owned->held());
    EXPECT_EQ(other_process_tries(lock_), 0);
}

TEST_F(NamedMutexTest, AHolderKilledWithoutReleasingFreesIt) {
    Child holder("hold", lock_);
    ASSERT_TRUE(holder.wait_until_held());
    // try_acquire on a lock held elsewhere reports ETIMEDOUT, the same code a timed wait gives.
    auto refused = NamedMutex::try_acquire(lock_);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().value(), ETIMEDOUT);

    // The killed holder never releases, yet the next try succeeds, because the lock ends with the
    // holder's process.
    holder.kill_hard();
    EXPECT_EQ(holder.wait(), -SIGKILL);
    EXPECT_TRUE(NamedMutex::try_acquire(lock_).has_value());
}

TEST_F(NamedMutexTest, WaitsAtMostTheTimeOut) {
    Child holder("hold", lock_);
    ASSERT_TRUE(holder.wait_until_held());
    const auto start = std::chrono::steady_clock::now();
    auto refused = NamedMutex::acquire(lock_, 120ms);
    const auto waited = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().value(), ETIMEDOUT);
    // At least the full 120 ms, and far below the 30 s the holder sleeps.
    EXPECT_GE(waited, 120ms);
    EXPECT_LT(waited, 5s);
}

TEST_F(NamedMutexTest, AWaitEndsWhenTheHolderEnds) {
    // hold_briefly holds for 150 ms and then exits. The 10 s wait must end once it does, and the
    // child's exit code 0 shows it ended by itself.
    Child holder("hold_briefly", lock_);
    ASSERT_TRUE(holder.wait_until_held());
    auto owned = NamedMutex::acquire(lock_, 10s);
    ASSERT_TRUE(owned.has_value()) << owned.error().message();
    EXPECT_EQ(holder.wait(), 0);
}

TEST_F(NamedMutexTest, IsReentrantForTheHoldingThreadAndFreedByTheLastRelease) {
    auto first = NamedMutex::try_acquire(lock_);
    ASSERT_TRUE(first.has_value());
    // A 0 ms acquire by the holding thread succeeds at once as a second claim on the held lock.
    auto second = NamedMutex::acquire(lock_, 0ms);
    ASSERT_TRUE(second.has_value()) << second.error().message();

    first->release();
    // After one release the lock stays held; only the last release frees it.
    EXPECT_EQ(other_process_tries(lock_), 1) << "one claim is still held";
    second->release();
    EXPECT_EQ(other_process_tries(lock_), 0);
}

TEST_F(NamedMutexTest, AnotherThreadOfTheProcessWaitsLikeAnotherProcess) {
    auto owned = NamedMutex::try_acquire(lock_);
    ASSERT_TRUE(owned.has_value());

    std::error_code refused;
    // A 50 ms acquire from another thread of this process is refused, just as another process is
    // refused.
    std::thread([&] {
        auto attempt = NamedMutex::acquire(lock_, 50ms);
        refused = attempt ? std::error_code{} : attempt.error();
    }).join();
    EXPECT_EQ(refused.value(), ETIMEDOUT);

    std::atomic<bool> got{false};
    std::thread waiter([&] { got = NamedMutex::acquire(lock_, 10s).has_value(); });
    // The 20 ms sleep lets the waiter start waiting before the release. got becomes true only if
    // that wait ends with the lock taken.
    std::this_thread::sleep_for(20ms);
    owned->release();
    waiter.join();
    EXPECT_TRUE(got);
}

TEST_F(NamedMutexTest, HeldUntilExitStaysHeldAfterTheHandleIsGone) {
    {
        auto owned = NamedMutex::try_acquire(lock_);
        ASSERT_TRUE(owned.has_value());
        // hold_until_exit keeps the lock after the handle is destroyed at the closing brace.
        owned->hold_until_exit();
    }
    EXPECT_EQ(other_process_tries(lock_), 1);
    EXPECT_TRUE(NamedMutex::try_acquire(lock_).has_value()) << "still re-entrant for us";
}

TEST_F(NamedMutexTest, ProgramsStartedWhileHeldDoNotInheritTheLock) {
    auto owned = NamedMutex::try_acquire(lock_);
    ASSERT_TRUE(owned.has_value());
    pid_t sleeper = -1;
    char sleep_path[] = "/bin/sleep";
    char seconds[] = "30";
    char* argv[] = {sleep_path, seconds, nullptr};
    // sleep is spawned while the lock is held. If it inherited the lock, the try after release
    // would still find the lock held.
    ASSERT_EQ(::posix_spawn(&sleeper, sleep_path, nullptr, nullptr, argv, environ), 0);

    owned->release();
    EXPECT_EQ(other_process_tries(lock_), 0) << "the started program keeps the lock";
    ::kill(sleeper, SIGKILL);
    ::waitpid(sleeper, nullptr, 0);
}

TEST_F(NamedMutexTest, AnUnopenableLockFileIsAnErrorNotATimeout) {
    // A folder that does not exist gives ENOENT at once rather than a wait for the 10 ms timeout.
    auto result = NamedMutex::acquire(root_ / "missing-folder" / "x.lock", 10ms);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().value(), ENOENT);
}

}  // namespace
}  // namespace quillmar::platform
