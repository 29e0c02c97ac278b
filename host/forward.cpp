/*
 * Passes each browser request to the desktop program and, when no server answers, starts the
 * program and retries until it answers or the wait runs out. forward_to_app tries once. A ping, or
 * any failure other than not_found, ends there with an error reply. Otherwise start_and_forward
 * takes the launch mutex, tries again, launches the program and polls it. Every failure becomes an
 * error_response, so callers only ever see a Response.
 */
#include "host/forward.hpp"

#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <thread>

#include "host/framing.hpp"
#include "ipc/client.hpp"
#include "ipc/io_error.hpp"
#include "ipc/names.hpp"
#include "platform/child_process.hpp"

namespace quillmar::host {

namespace {

using Clock = std::chrono::steady_clock;

// Returns nullopt when the variable is unset, empty, not wholly a decimal number, negative or too
// large for long long. For example, "300" gives 300ms, "300ms" stops at 'm' and is rejected, and
// "-5" parses but fails the sign check.
std::optional<std::chrono::milliseconds> env_millis(const char* name) {
    const char* text = std::getenv(name);
    if (text == nullptr) {
        return std::nullopt;
    }
    const std::string_view value(text);
    long long ms = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), ms);
    if (ec != std::errc{} || end != value.data() + value.size() || ms < 0) {
        return std::nullopt;
    }
    return std::chrono::milliseconds{ms};
}

// Without a reply_timeout, the two-argument overload leaves the bound on the exchange to the
// client, which picks it by request type.
std::expected<ipc::Response, ipc::IoError> send(const ipc::Request& request,
                                                const HostTimes& times) {
    if (times.reply_timeout) {
        return ipc::send_ipc_request(request, times.call_timeout, *times.reply_timeout);
    }
    return ipc::send_ipc_request(request, times.call_timeout);
}

ipc::Response could_not_reach(const ipc::IoError& error) {
    return error_response("could not reach Quillmar: " + error.description);
}

// From the moment no server was found: the launch mutex is held until the reply is ready, so
// that of several hosts only one starts the program and the others find it running.
ipc::Response start_and_forward(const ipc::Request& request, const HostTimes& times) {
    // Waits at most start_wait. A failure means another host held the mutex all that time,
    // presumably while starting the program.
    auto launch = ipc::acquire_instance_mutex(ipc::launch_mutex_suffix, times.start_wait);
    if (!launch) {
        return error_response("Quillmar is still starting, try again");
    }
    // Released when `launch` goes out of scope, before the reply is written.

    auto again = send(request, times);
    // Another host may have started the program between the first failed send and taking the
    // mutex. Its reply is returned, and nothing is launched.
    if (again) {
        return std::move(*again);
    }
    // Only a missing server leads to a launch. A server that exists but fails, for example by
    // timing out, is reported instead.
    if (again.error().kind != ipc::IoErrorKind::not_found) {
        return could_not_reach(again.error());
    }

    if (auto started = launch_app(); !started) {
        return error_response("could not start Quillmar: " + started.error());
    }
    // The deadline is counted from the launch, so the whole wait can reach the mutex wait plus
    // start_wait.
    const auto deadline = Clock::now() + times.start_wait;
    for (;;) {
        // Sleeping before every attempt, the first included, gives the new program time to open
        // its socket. With 600ms and a 250ms poll, the attempts come at about 250, 500 and 750ms.
        std::this_thread::sleep_for(times.start_poll);
        auto reply = send(request, times);
        if (reply) {
            return std::move(*reply);
        }
        // Any failed attempt is retried until the deadline, not only not_found. Only the last
        // attempt's error is reported.
        if (Clock::now() >= deadline) {
            return error_response("Quillmar did not start in time: " + reply.error().description);
        }
    }
}

}  // namespace

// start_wait keeps its default unless the variable is valid. reply_timeout is assigned outright,
// so an unset or invalid variable leaves it empty.
HostTimes HostTimes::from_environment() {
    HostTimes times;
    if (auto wait = env_millis("QUILLMAR_HOST_START_WAIT_MS")) {
        times.start_wait = *wait;
    }
    times.reply_timeout = env_millis("QUILLMAR_HOST_REPLY_TIMEOUT_MS");
    return times;
}

ipc::Response forward_to_app(const ipc::Request& request, const HostTimes& times) {
    auto reply = send(request, times);
    if (reply) {
        return std::move(*reply);
    }
    // This check comes after the first send, so a running program still answers a ping. Every
    // failure of a ping, closed connections included, reads as "not running".
    if (request.type() == ipc::RequestType::ping) {
        // A ping only asks; it never starts the program.
        return error_response("Quillmar is not running");
    }
    if (reply.error().kind != ipc::IoErrorKind::not_found) {
        return could_not_reach(reply.error());
    }
    return start_and_forward(request, times);
}

std::expected<void, std::string> launch_app() {
    std::error_code error;
    // The real path of the running host, with symlinks resolved, so the program is looked for
    // beside the file itself.
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) {
        return std::unexpected(ipc::os_error_description(error.value()));
    }
    const std::filesystem::path folder = self.parent_path();
    platform::ChildOptions options;
    // argv holds only the program's own path, so it gets no arguments.
    options.argv = {(folder / "quillmar").string()};
    options.working_dir = folder;
    auto started = platform::start_detached(options);
    if (!started) {
        return std::unexpected(ipc::os_error_description(started.error().code().value()));
    }
    return {};
}

}  // namespace quillmar::host
