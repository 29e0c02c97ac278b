#include "platform/process_spawn.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <optional>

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
}  // namespace quillmar::platform::detail
