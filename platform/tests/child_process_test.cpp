/*
 * Tests for starting child processes: owned ChildProcess objects driven on a local io_context,
 * start_detached, and run_to_completion. Each owned child's coroutine is run to its end by the run
 * helper on the test's own thread, so waits, line reads and whole-stream reads happen one after
 * another. The cases check exit codes and signals, errors for bad programs, captured output,
 * environment and working folder, descriptor inheritance, killing on drop, the parent-death rule,
 * detached sessions and time-outs.
 */
#include "platform/child_process.hpp"

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "tests/support/content.hpp"

using namespace quillmar::platform;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Runs one coroutine to its end on a private io_context in this thread.
template <class T>
T run(asio::io_context& io, asio::awaitable<T> coro) {
    // The completion handler fills this promise with either the coroutine's value or its
    // exception, and f.get() rethrows the exception in the test.
    std::promise<T> p;
    auto f = p.get_future();
    asio::co_spawn(io, std::move(coro), [&p](std::exception_ptr e, T v) {
        if (e) {
            p.set_exception(e);
        } else {
            p.set_value(std::move(v));
        }
    });
    // A previous io.run() left the context stopped; without restart the next run would return at
    // once, the promise would stay unset and f.get() would block forever.
    io.restart();
    io.run();
    return f.get();
}

// Only argv is set; every other option keeps its default, so output is not captured unless a test
// sets it.
ChildOptions sh(const std::string& script) {
    ChildOptions o;
    o.argv = {"/bin/sh", "-c", script};
    return o;
}

// A process is gone when it no longer exists or is only a zombie of someone else (init).
bool gone(pid_t pid) {
    // Polls for up to about 2 s (2000 tries, 1 ms apart). The state letter is two characters after
    // the last ')', since the command name in parentheses may itself contain ')': in "123 (sleep)
    // Z 1", close is 10 and text[12] is 'Z'.
    for (int i = 0; i < 2000; ++i) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        if (!stat) {
            return true;
        }
        std::string text((std::istreambuf_iterator<char>(stat)), {});
        const auto close = text.rfind(')');
        if (close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z') {
            return true;
        }
        std::this_thread::sleep_for(1ms);
    }
    return false;
}

}  // namespace

TEST(ChildProcess, ExitCodesAndSignals) {
    struct Case {
        std::string script;
        int code;
        int signal;
    };
    // "kill -TERM $$" makes the shell signal itself, so the status has code -1 and signal SIGTERM,
    // and success() holds only for code 0.
    const Case cases[] = {
        {"exit 0", 0, 0},
        {"exit 1", 1, 0},
        {"exit 42", 42, 0},
        {"kill -TERM $$", -1, SIGTERM},
    };
    asio::io_context io;
    for (const auto& c : cases) {
        auto child = ChildProcess::start(io.get_executor(), sh(c.script));
        ASSERT_TRUE(child) << child.error().what();
        auto st = run(io, child->wait());
        EXPECT_EQ(st.code, c.code) << c.script;
        EXPECT_EQ(st.signal, c.signal) << c.script;
        EXPECT_EQ(st.success(), c.code == 0) << c.script;
        EXPECT_EQ(child->try_wait()->code, c.code) << "the status stays after reaping";
    }
}

TEST(ChildProcess, MissingProgramIsAnError) {
    asio::io_context io;
    // An absolute path that does not exist gives ENOENT; a bare name not found in PATH is only
    // required to fail; an empty argv gives EINVAL.
    auto child = ChildProcess::start(io.get_executor(), {.argv = {"/nonexistent/quillmar-tool"}});
    ASSERT_FALSE(child);
    EXPECT_EQ(child.error().code(), std::errc::no_such_file_or_directory);
    auto by_name = ChildProcess::start(io.get_executor(), {.argv = {"quillmar-no-such-tool"}});
    ASSERT_FALSE(by_name);
    auto empty = ChildProcess::start(io.get_executor(), {});
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().code(), std::errc::invalid_argument);
}

TEST(ChildProcess, CapturedLinesOfBothStreams) {
    asio::io_context io;
    // Line reading drops both "\n" and "\r\n" endings and still returns a last line without one;
    // the stderr text is read whole and keeps its newline, and "|" marks it in the result.
    auto opts = sh("printf 'first\\nsecond\\r\\nlast'; printf 'oops\\n' >&2");
    opts.stdout_mode = ChildOutput::capture;
    opts.stderr_mode = ChildOutput::capture;
    auto child = ChildProcess::start(io.get_executor(), opts);
    ASSERT_TRUE(child);
    auto lines = run(io, [](ChildProcess& c) -> asio::awaitable<std::vector<std::string>> {
        std::vector<std::string> out;
        while (auto line = co_await c.read_stdout_line()) {
            out.push_back(*line);
        }
        out.push_back("|" + co_await c.read_stderr_all());
        co_return out;
    }(*child));
    EXPECT_EQ(lines, (std::vector<std::string>{"first", "second", "last", "|oops\n"}));
    EXPECT_TRUE(run(io, child->wait()).success());
}

TEST(ChildProcess, WorkingFolderEnvironmentAndNullInput) {
    asio::io_context io;
    ::setenv("QUILLMAR_TEST_REMOVED", "still here", 1);
    ::setenv("QUILLMAR_TEST_REPLACED", "old", 1);
    // "${VAR-unset}" prints "unset" only when the variable is absent, so a removed variable is
    // told apart from an empty one; cat ends at once because standard input is /dev/null.
    auto opts =
        sh("pwd; echo \"$QUILLMAR_TEST_ADDED\"; echo \"${QUILLMAR_TEST_REMOVED-unset}\"; "
           "echo \"$QUILLMAR_TEST_REPLACED\"; cat; readlink /proc/self/fd/0");
    opts.working_dir = fs::temp_directory_path();
    opts.extra_env = {{"QUILLMAR_TEST_ADDED", "added"}, {"QUILLMAR_TEST_REPLACED", "new"}};
    opts.remove_env = {"QUILLMAR_TEST_REMOVED"};
    opts.stdout_mode = ChildOutput::capture;
    auto child = ChildProcess::start(io.get_executor(), opts);
    ASSERT_TRUE(child);
    auto text = run(io, child->read_stdout_all());
    // The expectation uses the canonical temp folder, so it holds even when the temp folder is
    // reached through a link.
    const auto expected =
        fs::canonical(fs::temp_directory_path()).string() + "\nadded\nunset\nnew\n/dev/null\n";
    EXPECT_EQ(text, expected);
}

TEST(ChildProcess, NoDescriptorBeyondTheStandardThreeIsInherited) {
    asio::io_context io;
    // Opened without close-on-exec, as a careless library might.
    const int leaky = ::open("/dev/zero", O_RDONLY);
    ASSERT_GE(leaky, 3);
    auto opts =
        sh("for f in /proc/$$/fd/*; do n=${f##*/}; [ \"$n\" -gt 2 ] && "
           "[ \"$(readlink $f)\" = /dev/zero ] && echo leaked $n; done; true");
    opts.stdout_mode = ChildOutput::capture;
    auto child = ChildProcess::start(io.get_executor(), opts);
    ASSERT_TRUE(child);
    EXPECT_EQ(run(io, child->read_stdout_all()), "");
    ::close(leaky);
}

TEST(ChildProcess, DroppingTheOwnerKillsAndReapsTheChildAndItsGroup) {
    asio::io_context io;
    pid_t pid = 0;
    pid_t helper = 0;
    {
        // The shell prints the background sleep's pid and then waits, so the sleep is a grandchild
        // that only group killing can reach.
        auto opts = sh("sleep 1000 & echo $!; wait");
        opts.stdout_mode = ChildOutput::capture;
        auto child = ChildProcess::start(io.get_executor(), opts);
        ASSERT_TRUE(child);
        pid = child->pid();
        auto line = run(io, child->read_stdout_line());
        ASSERT_TRUE(line);
        helper = std::stoi(*line);
        EXPECT_EQ(::kill(pid, 0), 0);
        // An empty try_wait means the child is still running.
        EXPECT_FALSE(child->try_wait().has_value());
    }
    errno = 0;
    // After the owner goes out of scope, kill(pid, 0) failing with ESRCH means the child was both
    // killed and reaped.
    EXPECT_EQ(::kill(pid, 0), -1) << "the child must be reaped, not left as a zombie";
    EXPECT_EQ(errno, ESRCH);
    EXPECT_TRUE(gone(helper)) << "the helper started by the child must die with it";
}

// True when `pidfd`'s process ends within 20 s (it is then at least a zombie).
bool ends(int pidfd) {
    // A pidfd turns readable when its process ends; poll returns 1 then, or 0 after the 20000 ms
    // time-out.
    pollfd p{pidfd, POLLIN, 0};
    return ::poll(&p, 1, 20000) == 1;
}

TEST(ChildProcess, ChildEndsWithItsParentProcessNotWithTheThreadThatStartedIt) {
    asio::io_context io;
    auto parent = ChildProcess::start(io.get_executor(), {.argv = {QUILLMAR_SPAWNING_PARENT},
                                                          .stdout_mode = ChildOutput::capture});
    ASSERT_TRUE(parent) << parent.error().what();
    // The helper program's first output line is taken as the pid of a child it started on a thread
    // that has since ended.
    const auto line = run(io, parent->read_stdout_line());
    ASSERT_TRUE(line) << "the parent did not start its child";
    const pid_t child = std::stoi(*line);
    // pidfd_open lets this test watch for the end of a process that is not its own child.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
    ASSERT_GE(pidfd, 0);
    // The thread that started the child has ended by now; the child must still run.
    pollfd still{pidfd, POLLIN, 0};
    // A zero time-out poll returning 0 means the child is still running right now.
    EXPECT_EQ(::poll(&still, 1, 0), 0) << "the child ended with the thread that started it";

    // Killing the parent with SIGKILL gives it no chance to clean up, so the child can end only
    // through the parent-death signal set at start.
    ASSERT_EQ(::kill(parent->pid(), SIGKILL), 0);
    EXPECT_EQ(run(io, parent->wait()).signal, SIGKILL);
    EXPECT_TRUE(ends(pidfd)) << "the child outlived its killed parent";
    if (::kill(child, 0) == 0) {
        ::kill(child, SIGKILL);  // leave nothing behind when the check failed
    }
    ::close(pidfd);
}

TEST(ChildProcess, KillEndsAWaitWithTheSignal) {
    asio::io_context io;
    auto child = ChildProcess::start(io.get_executor(), {.argv = {"sleep", "1000"}});
    ASSERT_TRUE(child);
    // kill() is called from a second thread while this thread is inside wait(), which must then
    // finish with SIGKILL.
    std::thread killer([&] {
        std::this_thread::sleep_for(20ms);
        child->kill();
    });
    auto st = run(io, child->wait());
    killer.join();
    EXPECT_EQ(st.signal, SIGKILL);
    // Signalling a child that was already reaped must be harmless.
    child->kill();  // after reaping: nothing to signal, no error
}

TEST(StartDetached, SurvivesInItsOwnSessionAndIsNotOurChild) {
    const quillmar::test::TempDir temp("quillmar-detached-");
    const fs::path& dir = temp.path();
    const auto marker = dir / "marker";
    ChildOptions opts = sh("sleep 0.2; echo \"$QUILLMAR_DETACHED\" > marker");
    opts.working_dir = dir;
    opts.extra_env = {{"QUILLMAR_DETACHED", "alive"}};
    auto pid = start_detached(opts);
    ASSERT_TRUE(pid) << pid.error().what();
    EXPECT_NE(::getsid(*pid), ::getsid(0)) << "it runs in a session of its own";
    errno = 0;
    // ECHILD from waitpid shows the detached process was never this process's child.
    EXPECT_EQ(::waitpid(*pid, nullptr, WNOHANG), -1) << "it is not our child";
    EXPECT_EQ(errno, ECHILD);
    bool written = false;
    // Waits up to about 5 s for the marker, which the child writes into its working folder after a
    // 0.2 s sleep.
    for (int i = 0; i < 5000 && !written; ++i) {
        std::this_thread::sleep_for(1ms);
        std::ifstream in(marker);
        std::string text;
        written = in && std::getline(in, text) && text == "alive";
    }
    EXPECT_TRUE(written);

    auto missing = start_detached({.argv = {"quillmar-no-such-tool"}});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code(), std::errc::no_such_file_or_directory);
    auto bad_dir = start_detached({.argv = {"true"}, .working_dir = "/nonexistent/dir"});
    ASSERT_FALSE(bad_dir);
}

TEST(RunToCompletion, OutputStatusAndTimeOut) {
    auto done = run_to_completion(sh("echo out; echo err >&2; exit 3"));
    ASSERT_TRUE(done);
    EXPECT_EQ(done->stdout_text, "out\n");
    EXPECT_EQ(done->stderr_text, "err\n");
    EXPECT_EQ(done->status.code, 3);

    const auto start = std::chrono::steady_clock::now();
    // The 10 s bound proves the 50 ms deadline cut the wait short instead of sleeping 1000 s.
    auto slow = run_to_completion({.argv = {"sleep", "1000"}}, 50ms);
    ASSERT_FALSE(slow);
    EXPECT_EQ(slow.error().code(), std::errc::timed_out);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);

    // Streams closed early, process still running: the deadline still holds.
    auto quiet = run_to_completion(sh("exec >&- 2>&-; sleep 1000"), 50ms);
    ASSERT_FALSE(quiet);
    EXPECT_EQ(quiet.error().code(), std::errc::timed_out);
}
