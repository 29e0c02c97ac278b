/*
 * Starts a program detached from this process: it runs in its own session with its standard
 * streams on /dev/null and is not this process's child. A middle child calls setsid, forks the
 * grandchild and exits, and the parent reaps it. The grandchild writes pid/errno records to a
 * close-on-exec pipe: one before execve, then one more only if execve fails, or a single record
 * carrying the error if chdir fails. The parent reads these records to return the grandchild's pid
 * or the errno that stopped it.
 */
#include "platform/child_process.hpp"

#include "platform/process_spawn.hpp"

#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <cerrno>
#include <cstdlib>

namespace quillmar::platform {

using detail::build_environment;
using detail::c_strings;
using detail::errno_error;
using detail::Fd;
using detail::find_program;
using detail::make_pipe;
using detail::waitpid_retry;

std::expected<pid_t, std::system_error> start_detached(const ChildOptions& options) {
    // An empty argv or an empty program name gives EINVAL.
    if (options.argv.empty() || options.argv.front().empty()) {
        return std::unexpected(errno_error(EINVAL, "starting a process without a program"));
    }
    const auto program = find_program(options.argv.front());
    if (!program) {
        return std::unexpected(errno_error(ENOENT, "starting " + options.argv.front()));
    }
    // Everything the child needs is prepared here: after fork() only async-signal-safe calls.
    std::vector<std::string> argv_store = options.argv;
    auto argv = c_strings(argv_store);
    auto env_store = build_environment(options);
    auto envp = c_strings(env_store);
    const std::string dir = options.working_dir ? options.working_dir->string() : std::string();

    // Opened before fork, so the grandchild only needs dup2.
    Fd null_fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (null_fd.get() < 0) {
        return std::unexpected(errno_error(errno, "opening /dev/null"));
    }
    // The grandchild reports either its pid and an exec failure, or just its pid (the pipe then
    // closes on exec).
    auto report = make_pipe();
    if (!report) {
        return std::unexpected(report.error());
    }
    const int report_fd = report->write.get();
    const int devnull = null_fd.get();

    const pid_t middle = ::fork();
    if (middle < 0) {
        return std::unexpected(errno_error(errno, "starting " + options.argv.front()));
    }
    if (middle == 0) {
        ::setsid();
        // The middle child exits 1 when this fork fails; nothing then writes to the pipe, and the
        // parent's empty read becomes ECHILD.
        const pid_t grandchild = ::fork();
        if (grandchild != 0) {
            ::_exit(grandchild < 0 ? 1 : 0);
        }
        struct {
            pid_t pid;
            int err;
        } msg{::getpid(), 0};
        // Clears the signal mask and handlers inherited from the parent before exec.
        sigset_t empty;
        sigemptyset(&empty);
        ::sigprocmask(SIG_SETMASK, &empty, nullptr);
        for (int sig = 1; sig < NSIG; ++sig) {
            ::signal(sig, SIG_DFL);
        }
        // A failed chdir skips exec and sends its errno as the only record.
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
            // Sent before exec; if exec succeeds the pipe closes on exec, and the parent's second
            // read finds end of file.
            ssize_t written = ::write(report_fd, &msg, sizeof msg);
            ::execve(program->c_str(), argv.data(), envp.data());
            // Only reached when execve fails; this errno becomes the second record, and exit code
            // 127 follows.
            msg.err = errno;
            (void)written;
        }
        ssize_t written = ::write(report_fd, &msg, sizeof msg);
        (void)written;
        ::_exit(127);
    }
    // Drops the parent's write end so end of file arrives once the grandchild has exec'd or
    // exited.
    report->write.reset();
    int st = 0;
    // Reaps the middle child, which exits at once after its fork.
    waitpid_retry(middle, &st, 0);

    struct {
        pid_t pid;
        int err;
    } first{-1, 0}, second{-1, 0};
    // True only for a full record; end of file or a short read gives false.
    auto read_msg = [&](auto& m) {
        ssize_t n;
        do {
            n = ::read(report->read.get(), &m, sizeof m);
        } while (n < 0 && errno == EINTR);
        return n == static_cast<ssize_t>(sizeof m);
    };
    if (!read_msg(first)) {
        return std::unexpected(errno_error(ECHILD, "starting " + options.argv.front()));
    }
    if (first.err != 0) {
        return std::unexpected(errno_error(first.err, "starting " + options.argv.front()));
    }
    // A second record exists only when execve failed.
    if (read_msg(second) && second.err != 0) {
        return std::unexpected(errno_error(second.err, "starting " + options.argv.front()));
    }
    return first.pid;
}

}  // namespace quillmar::platform
