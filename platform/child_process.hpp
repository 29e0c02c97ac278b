#pragma once
// Child processes without a shell: standard input from /dev/null, standard output and error
// captured through pipes or discarded, and no other inherited descriptor. The owning object
// kills (SIGKILL) and reaps its child when it is dropped, so a task that is dropped takes its
// child process with it and leaves no zombie.
//
// Thread affinity: a ChildProcess is used by one task at a time (its reads and wait() are
// Asio operations on the executor given at start, cancellable through their cancellation slots);
// kill() and pid() may be called from any thread. start_detached() and run_to_completion() may be
// called from any thread.
//
//   auto child = ChildProcess::start(ex, {.argv = {ffmpeg, "-i", in, out},
//                                         .stderr_mode = ChildOutput::capture});
//   while (auto line = co_await child->read_stderr_line()) { ... }
//   ExitStatus st = co_await child->wait();

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace quillmar::platform {

enum class ChildOutput {
    discard,  // /dev/null
    capture   // a pipe, read through the ChildProcess
};

struct ChildOptions {
    // argv[0] is the program: a path, or a bare name searched in the PATH of this process.
    std::vector<std::string> argv;
    std::optional<std::filesystem::path> working_dir;
    // Added to the inherited environment; a name already there gets the new value.
    std::vector<std::pair<std::string, std::string>> extra_env;
    // Names removed from the inherited environment.
    std::vector<std::string> remove_env;
    ChildOutput stdout_mode = ChildOutput::discard;
    ChildOutput stderr_mode = ChildOutput::discard;
    // The child leads a process group of its own, and kill() signals the whole group, so that
    // helpers it started (yt-dlp's ffmpeg) end with it.
    bool own_process_group = true;
};

struct ExitStatus {
    int code = -1;   // exit code when the child exited normally, else -1
    int signal = 0;  // the signal that ended it, else 0
    bool success() const { return signal == 0 && code == 0; }
};

class ChildProcess {
  public:
    // Starts the child. Errors: errno of the pipes, of finding or executing the program
    // (ENOENT for a missing program, EACCES), or EINVAL for an empty argv.
    static std::expected<ChildProcess, std::system_error> start(asio::any_io_executor executor,
                                                                ChildOptions options);

    ChildProcess(ChildProcess&&) noexcept;
    ChildProcess& operator=(ChildProcess&&) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    // Kills the child (and its group) when it has not been reaped yet, and reaps it.
    ~ChildProcess();

    pid_t pid() const;

    // The next line of the captured stream without its "\n" (and a "\r" before it); the last
    // unterminated piece counts as a line. nullopt at the end of the stream, on a read error or
    // when the stream is not captured.
    asio::awaitable<std::optional<std::string>> read_stdout_line();
    asio::awaitable<std::optional<std::string>> read_stderr_line();
    // Everything (left) on the captured stream, up to its end.
    asio::awaitable<std::string> read_stdout_all();
    asio::awaitable<std::string> read_stderr_all();

    // Waits for the child to end and reaps it; afterwards returns the same status at once.
    asio::awaitable<ExitStatus> wait();
    // The status when the child has ended (reaping it), without waiting.
    std::optional<ExitStatus> try_wait();

    // Sends SIGKILL to the child (its group when it has one). Does nothing once it is reaped.
    void kill();

  private:
    struct Impl;
    explicit ChildProcess(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Starts a program that outlives us: double fork, a new session, standard streams on
// /dev/null, no inherited descriptors, never waited for (the intermediate process is reaped at
// once, so no zombie stays). Returns the program's pid once it has executed, or the errno of
// finding or executing it.
std::expected<pid_t, std::system_error> start_detached(const ChildOptions& options);

struct CompletedChild {
    ExitStatus status;
    std::string stdout_text;
    std::string stderr_text;
};

// Blocking convenience for short helper programs (xdg-user-dir, tar): runs the child to its end
// on the calling thread with both streams captured. A child still running after `timeout` is
// killed and ETIMEDOUT returned.
std::expected<CompletedChild, std::system_error> run_to_completion(
    ChildOptions options, std::chrono::milliseconds timeout = std::chrono::seconds(30));

}  // namespace quillmar::platform
