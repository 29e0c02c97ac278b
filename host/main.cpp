// quillmar-host: the browser's native-messaging host. It reads each framed request from the
// browser, passes it to the running desktop program (starting that when needed), and writes the
// reply back, until the browser closes our standard input.
#include <csignal>
#include <cstdio>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "base/file_io.hpp"
#include "host/forward.hpp"
#include "host/framing.hpp"
#include "ipc/codec.hpp"

namespace {

// Writes the fatal line and gives the exit code: a fault is not a success.
int fatal(const quillmar::host::Fatal& fault) {
    const std::string line = "quillmar-host: " + fault.description + "\n";
    (void)quillmar::base::write_all(STDERR_FILENO, line);
    return 1;
}

}  // namespace

int main() {
    using namespace quillmar;

    // A browser that has gone away must make a write fail, not end us silently.
    std::signal(SIGPIPE, SIG_IGN);
    // Programs we start never get the browser's streams.
    for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        if (const int flags = ::fcntl(fd, F_GETFD); flags >= 0) {
            ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
        }
    }

    const host::HostTimes times = host::HostTimes::from_environment();
    host::MessageReader input(STDIN_FILENO);
    host::MessageWriter output(STDOUT_FILENO);
    for (;;) {
        auto message = input.read_message();
        if (!message) {
            return fatal(message.error());
        }
        if (!*message) {
            return 0;
        }
        auto request = ipc::read_request(**message);
        const ipc::Response reply =
            request ? host::forward_to_app(*request, times)
                    : host::error_response("bad message: " + request.error().message);
        if (auto written = output.write_message(reply); !written) {
            return fatal(written.error());
        }
    }
}
