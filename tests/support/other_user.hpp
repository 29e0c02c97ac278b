#pragma once
// Another local user, for tests that run as root and play the person: scripts run as uid and
// gid 65534 through setpriv.
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace quillmar::test {

inline constexpr uid_t kOtherUser = 65534;

// Whether the test can act as two users.
inline bool can_play_two_users() {
    return ::geteuid() == 0 && ::access("/usr/bin/setpriv", X_OK) == 0;
}

// Runs `script` in `folder` as the other user; its exit status.
inline int as_other_user(const std::filesystem::path& folder, const std::string& script) {
    const pid_t child = ::fork();
    if (child == 0) {
        if (::chdir(folder.c_str()) != 0) {
            ::_exit(126);
        }
        ::execl("/usr/bin/setpriv", "setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                "/bin/sh", "-c", script.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    if (::waitpid(child, &status, 0) != child) {
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace quillmar::test
