/*
 * Starts children through spawn_child and wraps them either as an Asio-driven ChildProcess or as a
 * blocking run. A ChildProcess owns an Impl holding the pid, the captured pipes as stream
 * descriptors with their read buffers, an optional pidfd, and a reaped flag guarded by a mutex.
 * Reads pull one chunk at a time through fill, and read_line or read_all carve results out of the
 * buffer. Moving another child in, or destroying the object, kills and reaps the child it held.
 * run_to_completion instead polls both pipes until they close, then waits for the child, killing
 * it when the deadline passes.
 */
#include "platform/child_process.hpp"

#include "platform/process_spawn.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace quillmar::platform {

using detail::decode_status;
using detail::errno_error;
using detail::Fd;
using detail::spawn_child;
using detail::waitpid_retry;

// State shared by all ChildProcess calls; it lives on the heap so a moved ChildProcess keeps
// pointing at the same buffers and pid.
struct ChildProcess::Impl {
    asio::any_io_executor executor;
    pid_t pid = -1;
    bool group = false;

    std::mutex mu;  // guards reaped and status
    bool reaped = false;
    // Keeps its default (code -1, signal 0) when the child was reaped elsewhere, so such a child
    // never reports success.
    ExitStatus status;

    // Empty when that stream is not captured; the readers then return only what the buffer already
    // holds.
    std::optional<asio::posix::stream_descriptor> out;
    std::optional<asio::posix::stream_descriptor> err;
    // Empty when pidfd_open failed; wait() then polls on a timer instead.
    std::optional<asio::posix::stream_descriptor> pidfd;
    std::string out_buf;
    std::string err_buf;
    bool out_eof = false;
    bool err_eof = false;

    // Reaping and killing share the mutex, so kill() never signals a pid this object has already
    // reaped.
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
        // A negative pid signals the whole process group the child leads.
        if (group) {
            ::kill(-pid, SIGKILL);
        }
        ::kill(pid, SIGKILL);
    }

    // Blocks in waitpid while holding the lock; reaped is set even when waitpid fails, so later
    // calls do nothing.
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

    // Example: with buf "ab\r\ncd", the first call returns "ab" and leaves "cd"; once eof is set
    // the next returns "cd", and after that nullopt.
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

    // Returns the buffer and leaves it empty, so a second call after the end returns "".
    static asio::awaitable<std::string> read_all(
        std::optional<asio::posix::stream_descriptor>& stream, std::string& buf, bool& eof) {
        while (!eof && stream) {
            co_await fill(*stream, buf, eof);
        }
        co_return std::exchange(buf, std::string());
    }

    // One read of at most 8192 bytes per call; any error other than cancellation, end of stream
    // included, sets eof after the bytes already read are appended.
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
// The current child is killed and reaped before another's Impl replaces it, so no child is left
// unowned.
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
    // release() hands the descriptor to the stream_descriptor, which closes it from then on.
    if (spawned->out.get() >= 0) {
        impl->out.emplace(executor, spawned->out.release());
    }
    if (spawned->err.get() >= 0) {
        impl->err.emplace(executor, spawned->err.release());
    }
    // A pidfd becomes readable when the process ends, which lets wait() sleep on it instead of
    // polling; on failure it is simply left unset.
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

// The returned coroutine refers to impl_'s members, so the ChildProcess must outlive the awaited
// read.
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
        // Checked first, so a child that has already ended is returned without any waiting.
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

std::expected<CompletedChild, std::system_error> run_to_completion(
    ChildOptions options, std::chrono::milliseconds timeout) {
    // Both streams are forced to pipes, whatever the caller asked, since their text is returned.
    options.stdout_mode = ChildOutput::capture;
    options.stderr_mode = ChildOutput::capture;
    auto spawned = spawn_child(options);
    if (!spawned) {
        return std::unexpected(spawned.error());
    }
    CompletedChild done;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    bool timed_out = false;
    while (spawned->out.get() >= 0 || spawned->err.get() >= 0) {
        // A stream already reset has descriptor -1, which poll ignores and reports with revents 0.
        pollfd fds[2] = {{spawned->out.get(), POLLIN, 0}, {spawned->err.get(), POLLIN, 0}};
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
        // rc 0 means the deadline passed; any other poll error ends reading without a timeout, and
        // the child is then waited for.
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
    // WNOHANG with 2 ms sleeps keeps the deadline enforced even when the child closed its streams
    // but still runs.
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
        // The killed child is reaped here, so a timeout leaves no zombie.
        waitpid_retry(spawned->pid, &st, 0);
        return std::unexpected(errno_error(ETIMEDOUT, "running " + options.argv.front()));
    }
    done.status = decode_status(st);
    return done;
}

}  // namespace quillmar::platform
