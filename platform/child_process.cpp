#include "platform/child_process.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

extern char** environ;

namespace quillmar::platform {

namespace {

std::system_error errno_error(int err, const std::string& what) {
    return std::system_error(err, std::generic_category(), what);
}

// A descriptor closed on scope exit unless released.
struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) {
            reset();
            fd = std::exchange(o.fd, -1);
        }
        return *this;
    }
    ~Fd() { reset(); }
    void reset() {
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
        }
    }
    int release() { return std::exchange(fd, -1); }
};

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

struct Pipe {
    Fd read;
    Fd write;
};

std::expected<Pipe, std::system_error> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        return std::unexpected(errno_error(errno, "creating a pipe"));
    }
    return Pipe{Fd(fds[0]), Fd(fds[1])};
}

struct Spawned {
    pid_t pid = -1;
    Fd out;  // read ends, when captured
    Fd err;
};

// posix_spawn with standard input from /dev/null, the given output modes, a clean signal state
// and every descriptor above 2 closed in the child.
std::expected<Spawned, std::system_error> spawn_child(const ChildOptions& options) {
    if (options.argv.empty() || options.argv.front().empty()) {
        return std::unexpected(errno_error(EINVAL, "starting a process without a program"));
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

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);

    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (out_pipe) {
        posix_spawn_file_actions_adddup2(&actions, out_pipe->write.fd, 1);
    } else {
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    }
    if (err_pipe) {
        posix_spawn_file_actions_adddup2(&actions, err_pipe->write.fd, 2);
    } else {
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    }
    const std::string dir = options.working_dir ? options.working_dir->string() : std::string();
    if (options.working_dir) {
        posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    }
    // Descriptors opened elsewhere in the process without close-on-exec must not leak.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);

    sigset_t empty;
    sigemptyset(&empty);
    sigset_t all;
    sigfillset(&all);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    posix_spawnattr_setsigmask(&attr, &empty);
    posix_spawnattr_setsigdefault(&attr, &all);
    if (options.own_process_group) {
        flags |= POSIX_SPAWN_SETPGROUP;
        posix_spawnattr_setpgroup(&attr, 0);
    }
    posix_spawnattr_setflags(&attr, flags);

    std::vector<std::string> argv_store = options.argv;
    auto argv = c_strings(argv_store);
    auto env_store = build_environment(options);
    auto envp = c_strings(env_store);

    pid_t pid = -1;
    const bool has_slash = options.argv.front().find('/') != std::string::npos;
    const int rc = has_slash
                       ? posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), envp.data())
                       : posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        return std::unexpected(errno_error(rc, "starting " + options.argv.front()));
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

}  // namespace

struct ChildProcess::Impl {
    asio::any_io_executor executor;
    pid_t pid = -1;
    bool group = false;

    std::mutex mu;  // guards reaped and status
    bool reaped = false;
    ExitStatus status;

    std::optional<asio::posix::stream_descriptor> out;
    std::optional<asio::posix::stream_descriptor> err;
    std::optional<asio::posix::stream_descriptor> pidfd;
    std::string out_buf;
    std::string err_buf;
    bool out_eof = false;
    bool err_eof = false;

    std::optional<ExitStatus> try_wait() {
        std::lock_guard lock(mu);
        if (reaped) {
            return status;
        }
        int st = 0;
        const pid_t rc = waitpid_retry(pid, &st, WNOHANG);
        if (rc == pid) {
            reaped = true;
            status = decode_status(st);
            return status;
        }
        if (rc < 0) {
            // ECHILD: someone else reaped it; nothing is left to wait for.
            reaped = true;
            return status;
        }
        return std::nullopt;
    }

    void kill() {
        std::lock_guard lock(mu);
        if (reaped) {
            return;
        }
        if (group) {
            ::kill(-pid, SIGKILL);
        }
        ::kill(pid, SIGKILL);
    }

    void kill_and_reap() {
        std::lock_guard lock(mu);
        if (reaped) {
            return;
        }
        if (group) {
            ::kill(-pid, SIGKILL);
        }
        ::kill(pid, SIGKILL);
        int st = 0;
        if (waitpid_retry(pid, &st, 0) == pid) {
            status = decode_status(st);
        }
        reaped = true;
    }

    static asio::awaitable<std::optional<std::string>> read_line(
        std::optional<asio::posix::stream_descriptor>& stream, std::string& buf, bool& eof) {
        for (;;) {
            if (auto pos = buf.find('\n'); pos != std::string::npos) {
                std::string line = buf.substr(0, pos);
                buf.erase(0, pos + 1);
                if (!line.empty() && line.back() == '\r') {
                    line.pop_back();
                }
                co_return line;
            }
            if (eof || !stream) {
                if (buf.empty()) {
                    co_return std::nullopt;
                }
                std::string line = std::move(buf);
                buf.clear();
                co_return line;
            }
            co_await fill(*stream, buf, eof);
        }
    }

    static asio::awaitable<std::string> read_all(
        std::optional<asio::posix::stream_descriptor>& stream, std::string& buf, bool& eof) {
        while (!eof && stream) {
            co_await fill(*stream, buf, eof);
        }
        co_return std::exchange(buf, std::string());
    }

    static asio::awaitable<void> fill(asio::posix::stream_descriptor& stream, std::string& buf,
                                      bool& eof) {
        char chunk[8192];
        auto [ec, n] = co_await stream.async_read_some(
            asio::buffer(chunk), asio::experimental::as_tuple(asio::use_awaitable));
        if (ec == asio::error::operation_aborted) {
            throw std::system_error(ec);  // cancelled: lost a race or the task was aborted
        }
        buf.append(chunk, n);
        if (ec) {
            eof = true;
        }
    }
};

ChildProcess::ChildProcess(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ChildProcess::ChildProcess(ChildProcess&&) noexcept = default;
ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        if (impl_) {
            impl_->kill_and_reap();
        }
        impl_ = std::move(other.impl_);
    }
    return *this;
}

ChildProcess::~ChildProcess() {
    if (impl_) {
        impl_->kill_and_reap();
    }
}

std::expected<ChildProcess, std::system_error> ChildProcess::start(asio::any_io_executor executor,
                                                                   ChildOptions options) {
    auto spawned = spawn_child(options);
    if (!spawned) {
        return std::unexpected(spawned.error());
    }
    auto impl = std::make_unique<Impl>();
    impl->executor = executor;
    impl->pid = spawned->pid;
    impl->group = options.own_process_group;
    if (spawned->out.fd >= 0) {
        impl->out.emplace(executor, spawned->out.release());
    }
    if (spawned->err.fd >= 0) {
        impl->err.emplace(executor, spawned->err.release());
    }
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, spawned->pid, 0));
    if (pidfd >= 0) {
        ::fcntl(pidfd, F_SETFD, FD_CLOEXEC);
        impl->pidfd.emplace(executor, pidfd);
    }
    return ChildProcess(std::move(impl));
}

pid_t ChildProcess::pid() const {
    return impl_->pid;
}

asio::awaitable<std::optional<std::string>> ChildProcess::read_stdout_line() {
    return Impl::read_line(impl_->out, impl_->out_buf, impl_->out_eof);
}

asio::awaitable<std::optional<std::string>> ChildProcess::read_stderr_line() {
    return Impl::read_line(impl_->err, impl_->err_buf, impl_->err_eof);
}

asio::awaitable<std::string> ChildProcess::read_stdout_all() {
    return Impl::read_all(impl_->out, impl_->out_buf, impl_->out_eof);
}

asio::awaitable<std::string> ChildProcess::read_stderr_all() {
    return Impl::read_all(impl_->err, impl_->err_buf, impl_->err_eof);
}

asio::awaitable<ExitStatus> ChildProcess::wait() {
    Impl* impl = impl_.get();
    for (;;) {
        if (auto st = impl->try_wait()) {
            co_return *st;
        }
        if (impl->pidfd) {
            co_await impl->pidfd->async_wait(asio::posix::stream_descriptor::wait_read,
                                             asio::use_awaitable);
        } else {
            // No pidfd (old kernel): look again shortly.
            asio::steady_timer timer(co_await asio::this_coro::executor);
            timer.expires_after(std::chrono::milliseconds(20));
            co_await timer.async_wait(asio::use_awaitable);
        }
    }
}

std::optional<ExitStatus> ChildProcess::try_wait() {
    return impl_->try_wait();
}

void ChildProcess::kill() {
    impl_->kill();
}

namespace {

std::optional<std::string> find_in_path(const std::string& program) {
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

}  // namespace

std::expected<pid_t, std::system_error> start_detached(const ChildOptions& options) {
    if (options.argv.empty() || options.argv.front().empty()) {
        return std::unexpected(errno_error(EINVAL, "starting a process without a program"));
    }
    const auto program = find_in_path(options.argv.front());
    if (!program) {
        return std::unexpected(errno_error(ENOENT, "starting " + options.argv.front()));
    }
    // Everything the child needs is prepared here: after fork() only async-signal-safe calls.
    std::vector<std::string> argv_store = options.argv;
    auto argv = c_strings(argv_store);
    auto env_store = build_environment(options);
    auto envp = c_strings(env_store);
    const std::string dir = options.working_dir ? options.working_dir->string() : std::string();

    Fd null_fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (null_fd.fd < 0) {
        return std::unexpected(errno_error(errno, "opening /dev/null"));
    }
    // The grandchild reports either its pid and an exec failure, or just its pid (the pipe then
    // closes on exec).
    auto report = make_pipe();
    if (!report) {
        return std::unexpected(report.error());
    }
    const int report_fd = report->write.fd;
    const int devnull = null_fd.fd;

    const pid_t middle = ::fork();
    if (middle < 0) {
        return std::unexpected(errno_error(errno, "starting " + options.argv.front()));
    }
    if (middle == 0) {
        ::setsid();
        const pid_t grandchild = ::fork();
        if (grandchild != 0) {
            ::_exit(grandchild < 0 ? 1 : 0);
        }
        struct {
            pid_t pid;
            int err;
        } msg{::getpid(), 0};
        sigset_t empty;
        sigemptyset(&empty);
        ::sigprocmask(SIG_SETMASK, &empty, nullptr);
        for (int sig = 1; sig < NSIG; ++sig) {
            ::signal(sig, SIG_DFL);
        }
        if (!dir.empty() && ::chdir(dir.c_str()) != 0) {
            msg.err = errno;
        }
        if (msg.err == 0) {
            ::dup2(devnull, 0);
            ::dup2(devnull, 1);
            ::dup2(devnull, 2);
            // Close everything else except the report pipe (close-on-exec already).
            ::syscall(SYS_close_range, 3, report_fd > 3 ? report_fd - 1 : 2, 0);
            ::syscall(SYS_close_range, report_fd + 1, ~0U, 0);
            ssize_t written = ::write(report_fd, &msg, sizeof msg);
            ::execve(program->c_str(), argv.data(), envp.data());
            msg.err = errno;
            (void)written;
        }
        ssize_t written = ::write(report_fd, &msg, sizeof msg);
        (void)written;
        ::_exit(127);
    }
    report->write.reset();
    int st = 0;
    waitpid_retry(middle, &st, 0);

    struct {
        pid_t pid;
        int err;
    } first{-1, 0}, second{-1, 0};
    auto read_msg = [&](auto& m) {
        ssize_t n;
        do {
            n = ::read(report->read.fd, &m, sizeof m);
        } while (n < 0 && errno == EINTR);
        return n == static_cast<ssize_t>(sizeof m);
    };
    if (!read_msg(first)) {
        return std::unexpected(errno_error(ECHILD, "starting " + options.argv.front()));
    }
    if (first.err != 0) {
        return std::unexpected(errno_error(first.err, "starting " + options.argv.front()));
    }
    if (read_msg(second) && second.err != 0) {
        return std::unexpected(errno_error(second.err, "starting " + options.argv.front()));
    }
    return first.pid;
}

std::expected<CompletedChild, std::system_error> run_to_completion(
    ChildOptions options, std::chrono::milliseconds timeout) {
    options.stdout_mode = ChildOutput::capture;
    options.stderr_mode = ChildOutput::capture;
    auto spawned = spawn_child(options);
    if (!spawned) {
        return std::unexpected(spawned.error());
    }
    CompletedChild done;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    bool timed_out = false;
    while (spawned->out.fd >= 0 || spawned->err.fd >= 0) {
        pollfd fds[2] = {{spawned->out.fd, POLLIN, 0}, {spawned->err.fd, POLLIN, 0}};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timed_out = true;
            break;
        }
        const int rc = ::poll(fds, 2, static_cast<int>(left.count()));
        if (rc < 0 && errno == EINTR) {
            continue;
        }
        if (rc <= 0) {
            timed_out = rc == 0;
            break;
        }
        Fd* streams[2] = {&spawned->out, &spawned->err};
        std::string* texts[2] = {&done.stdout_text, &done.stderr_text};
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) {
                continue;
            }
            char chunk[8192];
            const ssize_t n = ::read(fds[i].fd, chunk, sizeof chunk);
            if (n > 0) {
                texts[i]->append(chunk, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                streams[i]->reset();
            }
        }
    }
    // The streams are closed; the child may still run (it closed them itself).
    int st = 0;
    while (!timed_out) {
        const pid_t rc = waitpid_retry(spawned->pid, &st, WNOHANG);
        if (rc == spawned->pid) {
            break;
        }
        if (rc < 0) {
            return std::unexpected(errno_error(errno, "waiting for " + options.argv.front()));
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            timed_out = true;
            break;
        }
        ::usleep(2000);
    }
    if (timed_out) {
        if (options.own_process_group) {
            ::kill(-spawned->pid, SIGKILL);
        }
        ::kill(spawned->pid, SIGKILL);
        waitpid_retry(spawned->pid, &st, 0);
        return std::unexpected(errno_error(ETIMEDOUT, "running " + options.argv.front()));
    }
    done.status = decode_status(st);
    return done;
}

}  // namespace quillmar::platform
