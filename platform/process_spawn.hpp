#pragma once
// Process-start helpers shared by the owned and the detached child processes; not part of the
// platform's public interface. Thread affinity: any thread.
#include "base/fd.hpp"
#include "platform/child_process.hpp"

#include <expected>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace quillmar::platform::detail {

std::system_error errno_error(int err, const std::string& what);

using base::Fd;

// The inherited environment with the options' removals and additions, as NAME=value entries.
std::vector<std::string> build_environment(const ChildOptions& options);
// Null-terminated pointer array over `items` (which must outlive it).
std::vector<char*> c_strings(std::vector<std::string>& items);

// The program a bare name stands for, searched in this process's PATH as execvp would (an
// empty part is the current folder); a name with a slash as it is. None when nothing fits.
std::optional<std::string> find_program(const std::string& program);

struct Pipe {
    Fd read;
    Fd write;
};
// A close-on-exec pipe.
std::expected<Pipe, std::system_error> make_pipe();

struct Spawned {
    pid_t pid = -1;
    Fd out;  // read ends, when captured
    Fd err;
};

// Starts a child with standard input from /dev/null, the given output modes, a clean signal
// state and every descriptor above 2 closed, which is killed (SIGKILL) when this process ends
// in any way. Children are forked by one thread that lasts as long as the process, since the
// parent-death signal follows the thread that forked.
std::expected<Spawned, std::system_error> spawn_child(const ChildOptions& options);

ExitStatus decode_status(int wait_status);
pid_t waitpid_retry(pid_t pid, int* wait_status, int flags);

}  // namespace quillmar::platform::detail
