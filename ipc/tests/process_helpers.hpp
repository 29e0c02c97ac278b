#pragma once
// Helpers of the pipe and host tests: temporary folders, environment changes, and processes
// started with pipes on their standard streams.
//
// Test thread only.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/content.hpp"

extern char** environ;

namespace quillmar::testing {

namespace fs = std::filesystem;

// A private temporary folder (mode 0700, as a runtime folder must be), removed with everything
// in it.
class TempFolder : public quillmar::test::TempDir {
  public:
    explicit TempFolder(const std::string& prefix = "quillmar-ipc-") : TempDir(prefix) {
        fs::permissions(path(), fs::perms::owner_all, fs::perm_options::replace);
    }
};

inline std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline std::size_t count_lines_starting(const std::string& text, const std::string& prefix) {
    std::size_t count = 0;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        count += line.rfind(prefix, 0) == 0 ? 1 : 0;
    }
    return count;
}

// Waits (at most `limit`) until the file holds a line starting with `prefix`.
inline bool wait_for_line(const fs::path& path, const std::string& prefix,
                          std::chrono::milliseconds limit = std::chrono::seconds{10}) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (count_lines_starting(read_text(path), prefix) > 0) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds{10});
    }
    return false;
}

// The environment of this process with some names set or removed (a value of nullopt); of
// several changes of one name the last counts.
inline std::vector<std::string> environment_with(
    const std::vector<std::pair<std::string, std::optional<std::string>>>& changes) {
    std::vector<std::pair<std::string, std::optional<std::string>>> last;
    for (const auto& change : changes) {
        std::erase_if(last, [&](const auto& seen) { return seen.first == change.first; });
        last.push_back(change);
    }
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('='));
        const bool changed = std::any_of(last.begin(), last.end(),
                                         [&](const auto& change) { return change.first == name; });
        if (!changed) {
            env.push_back(entry);
        }
    }
    for (const auto& [name, value] : last) {
        if (value) {
            env.push_back(name + "=" + *value);
        }
    }
    return env;
}

// A process with pipes on its standard input, output and error; killed and reaped when dropped.
class Process {
  public:
    Process(std::vector<std::string> argv, const std::vector<std::string>& env) {
        int in[2], out[2], err[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 ||
            ::pipe2(err, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe");
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);
        std::vector<char*> args;
        for (auto& a : argv) {
            args.push_back(a.data());
        }
        args.push_back(nullptr);
        std::vector<std::string> env_copy = env;
        std::vector<char*> envp;
        for (auto& e : env_copy) {
            envp.push_back(e.data());
        }
        envp.push_back(nullptr);
        const int rc = ::posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        ::close(err[1]);
        stdin_ = in[1];
        stdout_ = out[0];
        stderr_ = err[0];
        if (rc != 0) {
            throw std::runtime_error("cannot start " + argv[0]);
        }
    }
    ~Process() {
        close_stdin();
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            wait();
        }
        ::close(stdout_);
        ::close(stderr_);
    }
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t pid() const { return pid_; }

    // Writes all of `data` to the standard input; false when the process no longer reads.
    bool write(std::string_view data) {
        const auto old = ::signal(SIGPIPE, SIG_IGN);
        bool ok = true;
        while (ok && !data.empty()) {
            const ssize_t n = ::write(stdin_, data.data(), data.size());
            ok = n > 0;
            if (ok) {
                data.remove_prefix(static_cast<std::size_t>(n));
            }
        }
        ::signal(SIGPIPE, old);
        return ok;
    }
    void close_stdin() {
        if (stdin_ >= 0) {
            ::close(stdin_);
            stdin_ = -1;
        }
    }
    void close_stdout() {
        ::close(stdout_);
        stdout_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    }

    // Exactly `size` bytes of standard output, or nothing when it ends or `limit` passes first.
    std::optional<std::string> read_stdout(std::size_t size,
                                           std::chrono::milliseconds limit = std::chrono::seconds{
                                               30}) {
        std::string out;
        const auto end = std::chrono::steady_clock::now() + limit;
        char buffer[65536];
        while (out.size() < size) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            pollfd p{stdout_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) {
                return std::nullopt;
            }
            const ssize_t n = ::read(stdout_, buffer, std::min(sizeof buffer, size - out.size()));
            if (n <= 0) {
                return std::nullopt;
            }
            out.append(buffer, static_cast<std::size_t>(n));
        }
        return out;
    }

    // Everything left on standard error, up to its end.
    std::string read_stderr() {
        std::string out;
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::read(stderr_, buffer, sizeof buffer);
            if (n <= 0) {
                return out;
            }
            out.append(buffer, static_cast<std::size_t>(n));
        }
    }

    // The exit code (or -signal), waiting at most `limit`; nothing when it still runs then.
    std::optional<int> wait(std::chrono::milliseconds limit = std::chrono::seconds{30}) {
        const auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            int status = 0;
            const pid_t done = ::waitpid(pid_, &status, WNOHANG);
            if (done == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
            }
            if (done < 0 || std::chrono::steady_clock::now() >= end) {
                return std::nullopt;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds{5});
        }
    }

  private:
    pid_t pid_ = -1;
    int stdin_ = -1;
    int stdout_ = -1;
    int stderr_ = -1;
};

}  // namespace quillmar::testing
