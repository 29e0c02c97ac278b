#include "platform/process_spawn.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

extern char** environ;

namespace quillmar::platform::detail {

std::system_error errno_error(int err, const std::string& what) {
    return std::system_error(err, std::generic_category(), what);
}

std::vector<std::string> build_environment(const ChildOptions& options) {
    std::vector<std::string> env;
    auto name_of = [](const std::string& entry) {
        return entry.substr(0, entry.find('='));
    };
    auto replaced = [&](const std::string& name) {
        for (const auto& r : options.remove_env) {
            if (r == name) {
                return true;
            }
        }
        for (const auto& [k, v] : options.extra_env) {
            if (k == name) {
                return true;
            }
        }
        return false;
    };
    for (char** e = environ; e && *e; ++e) {
        std::string entry(*e);
        if (!replaced(name_of(entry))) {
            env.push_back(std::move(entry));
        }
    }
    for (const auto& [k, v] : options.extra_env) {
        env.push_back(k + "=" + v);
    }
    return env;
}

std::vector<char*> c_strings(std::vector<std::string>& items) {
    std::vector<char*> out;
    out.reserve(items.size() + 1);
    for (auto& s : items) {
        out.push_back(s.data());
    }
    out.push_back(nullptr);
    return out;
}

std::expected<Pipe, std::system_error> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        return std::unexpected(errno_error(errno, "creating a pipe"));
    }
    return Pipe{Fd(fds[0]), Fd(fds[1])};
}

// The program a bare name stands for, searched in this process's PATH as execvp would.
std::optional<std::string> find_program(const std::string& program) {
    if (program.find('/') != std::string::npos) {
        return program;
    }
    const char* path = std::getenv("PATH");
    std::string_view rest = path ? path : "/usr/local/bin:/usr/bin:/bin";
    while (true) {
        const auto colon = rest.find(':');
        std::string dir(rest.substr(0, colon));
        if (dir.empty()) {
            dir = ".";
        }
        std::string candidate = dir + "/" + program;
        if (::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
        if (colon == std::string_view::npos) {
            return std::nullopt;
        }
        rest.remove_prefix(colon + 1);
    }
}

namespace {

// Starts the child. Runs on the spawner thread only: the child's parent-death signal is tied to
// the thread that forks it, and that thread must live as long as the process.
std::expected<Spawned, std::system_error> fork_child(const ChildOptions& options) {
    const auto program = find_program(options.argv.front());
    if (!program) {
        return std::unexpected(errno_error(ENOENT, "starting " + options.argv.front()));
    }
    std::optional<Pipe> out_pipe;
    std::optional<Pipe> err_pipe;
    if (options.stdout_mode == ChildOutput::capture) {
        auto p = make_pipe();
        if (!p) {
            return std::unexpected(p.error());
        }
        out_pipe = std::move(*p);
    }
    if (options.stderr_mode == ChildOutput::capture) {
        auto p = make_pipe();
        if (!p) {
            return std::unexpected(p.error());
        }
        err_pipe = std::move(*p);
    }
    Fd null_in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    Fd null_out(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    if (null_in.get() < 0 || null_out.get() < 0) {
        return std::unexpected(errno_error(errno, "opening /dev/null"));
    }
    // The child writes its errno here when it cannot execute; the pipe closes on exec.
    auto report = make_pipe();
    if (!report) {
        return std::unexpected(report.error());
    }

    // Everything the child needs is prepared here: after fork() only async-signal-safe calls.
    std::vector<std::string> argv_store = options.argv;
    auto argv = c_strings(argv_store);
    auto env_store = build_environment(options);
    auto envp = c_strings(env_store);
    const std::string dir = options.working_dir ? options.working_dir->string() : std::string();
    const int out_fd = out_pipe ? out_pipe->write.get() : null_out.get();
    const int err_fd = err_pipe ? err_pipe->write.get() : null_out.get();
    const int in_fd = null_in.get();
    const int report_fd = report->write.get();
    const bool group = options.own_process_group;
    const pid_t parent = ::getpid();

    const pid_t pid = ::fork();
    if (pid < 0) {
        return std::unexpected(errno_error(errno, "starting " + options.argv.front()));
    }
    if (pid == 0) {
        int err = 0;
        // Ended with the engine, however it ends; a parent that died before this line has
        // already handed the child to another process, and the child gives up.
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) {
            ::_exit(127);
        }
        if (group) {
            ::setpgid(0, 0);
        }
        for (int sig = 1; sig < NSIG; ++sig) {
            ::signal(sig, SIG_DFL);
        }
        if (::dup2(in_fd, 0) < 0 || ::dup2(out_fd, 1) < 0 || ::dup2(err_fd, 2) < 0) {
            err = errno;
        }
        if (err == 0 && !dir.empty() && ::chdir(dir.c_str()) != 0) {
            err = errno;
        }
        if (err == 0) {
            // Descriptors opened elsewhere in the process without close-on-exec must not leak.
            if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
                for (int fd = 3; fd < 4096; ++fd) {
                    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
                }
            }
            sigset_t empty;
            sigemptyset(&empty);
            ::sigprocmask(SIG_SETMASK, &empty, nullptr);
            ::execve(program->c_str(), argv.data(), envp.data());
            err = errno;
        }
        ssize_t written = ::write(report_fd, &err, sizeof err);
        (void)written;
        ::_exit(127);
    }
    if (group) {
        ::setpgid(pid, pid);  // also here, so a kill of the group right away reaches it
    }
    report->write.reset();
    int err = 0;
    ssize_t n;
    do {
        n = ::read(report->read.get(), &err, sizeof err);
    } while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(sizeof err)) {
        int st = 0;
        waitpid_retry(pid, &st, 0);
        return std::unexpected(errno_error(err, "starting " + options.argv.front()));
    }
    Spawned s;
    s.pid = pid;
    if (out_pipe) {
        s.out = std::move(out_pipe->read);
    }
    if (err_pipe) {
        s.err = std::move(err_pipe->read);
    }
    return s;
}

// One thread that starts every owned child and lives until the process ends. It blocks every
// signal, so none is handled in a child between its fork and its exec.
class Spawner {
  public:
    std::expected<Spawned, std::system_error> spawn(const ChildOptions& options) {
        Job job{&options};
        std::unique_lock lock(mu_);
        jobs_.push_back(&job);
        wake_.notify_all();
        done_.wait(lock, [&job] { return job.result.has_value(); });
        return std::move(*job.result);
    }

    static Spawner& instance() {
        // Never destroyed: its thread may still wait on it while the process exits.
        static Spawner* spawner = new Spawner();
        return *spawner;
    }

  private:
    struct Job {
        const ChildOptions* options;
        std::optional<std::expected<Spawned, std::system_error>> result;
    };

    Spawner() {
        sigset_t all;
        sigset_t before;
        sigfillset(&all);
        ::pthread_sigmask(SIG_SETMASK, &all, &before);
        std::thread([this] { run(); }).detach();
        ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    }

    void run() {
        std::unique_lock lock(mu_);
        while (true) {
            wake_.wait(lock, [this] { return !jobs_.empty(); });
            Job* job = jobs_.front();
            jobs_.pop_front();
            lock.unlock();
            auto result = fork_child(*job->options);
            lock.lock();
            job->result.emplace(std::move(result));
            done_.notify_all();
        }
    }

    std::mutex mu_;
    std::condition_variable wake_;
    std::condition_variable done_;
    std::deque<Job*> jobs_;
};

}  // namespace

std::expected<Spawned, std::system_error> spawn_child(const ChildOptions& options) {
    if (options.argv.empty() || options.argv.front().empty()) {
        return std::unexpected(errno_error(EINVAL, "starting a process without a program"));
    }
    return Spawner::instance().spawn(options);
}

ExitStatus decode_status(int st) {
    ExitStatus status;
    if (WIFEXITED(st)) {
        status.code = WEXITSTATUS(st);
    } else if (WIFSIGNALED(st)) {
        status.signal = WTERMSIG(st);
    }
    return status;
}

pid_t waitpid_retry(pid_t pid, int* st, int flags) {
    pid_t rc;
    do {
        rc = ::waitpid(pid, st, flags);
    } while (rc < 0 && errno == EINTR);
    return rc;
}
}  // namespace quillmar::platform::detail
