// A stand-in for the desktop program in tests: it serves the per-user local socket with a
// scripted behaviour, set through the environment:
//   FAKE_APP_MODE            reply (default), close (read the request, close without a reply),
//                            hang (read it and never answer), never (never serve the socket)
//   FAKE_APP_REPLY           the bytes written back (default: an ok reply and a line feed)
//   FAKE_APP_REPLY_SIZE      instead: an ok reply whose "error" text makes it this many bytes
//   FAKE_APP_REPLY_DELAY_MS  pause before replying
//   FAKE_APP_START_DELAY_MS  pause before serving
//   FAKE_APP_SOCKET          where to listen (default: the per-user socket path)
//   FAKE_APP_LOG             file that gets a "start ..." line and a "request ..." line each
//   FAKE_APP_LIFETIME_MS     ends by itself after this long (default 30000)
// The host starts it under the name "quillmar"; tests also start it directly.
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "ipc/names.hpp"

namespace {

std::string env_or(const char* name, std::string fallback) {
    const char* value = std::getenv(name);
    return value ? value : fallback;
}

std::chrono::milliseconds env_ms(const char* name, long long fallback) {
    return std::chrono::milliseconds{std::atoll(env_or(name, std::to_string(fallback)).c_str())};
}

void log_line(const std::string& text) {
    const std::string path = env_or("FAKE_APP_LOG", "");
    if (path.empty()) {
        return;
    }
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd >= 0) {
        const std::string line = text + "\n";
        ssize_t ignored = ::write(fd, line.data(), line.size());
        (void)ignored;
        ::close(fd);
    }
}

std::string reply_text() {
    if (const char* size = std::getenv("FAKE_APP_REPLY_SIZE")) {
        const std::string head = R"({"ok":true,"error":")";
        const std::string tail = R"(","app_version":null,"use_browser":false})";
        const std::size_t total = std::strtoull(size, nullptr, 10);
        return head + std::string(total - head.size() - tail.size(), 'x') + tail + "\n";
    }
    return env_or("FAKE_APP_REPLY",
                  "{\"ok\":true,\"error\":null,\"app_version\":\"0.1.0\","
                  "\"use_browser\":false}\n");
}

void serve(int fd) {
    std::string request;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) {
            break;
        }
        request.append(buffer, static_cast<std::size_t>(n));
        if (request.find('\n') != std::string::npos) {
            break;
        }
    }
    if (!request.empty() && request.back() == '\n') {
        request.pop_back();
    }
    log_line("request " + request);
    const std::string mode = env_or("FAKE_APP_MODE", "reply");
    if (mode == "hang") {
        std::this_thread::sleep_for(std::chrono::hours{1});
    }
    if (mode == "reply") {
        std::this_thread::sleep_for(env_ms("FAKE_APP_REPLY_DELAY_MS", 0));
        const std::string reply = reply_text();
        std::string_view rest = reply;
        while (!rest.empty()) {
            const ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
            if (n <= 0) {
                break;
            }
            rest.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
}

int listen_on(const std::filesystem::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        if (errno != EADDRINUSE) {
            return -1;
        }
        // A live server already owns the name: we are the second instance.
        const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const bool live =
            ::connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        ::close(probe);
        if (live) {
            return -2;
        }
        ::unlink(path.c_str());
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            return -1;
        }
    }
    return ::listen(fd, 64) == 0 ? fd : -1;
}

}  // namespace

int main(int argc, char**) {
    char stdin_target[256] = {};
    ssize_t ignored = ::readlink("/proc/self/fd/0", stdin_target, sizeof stdin_target - 1);
    (void)ignored;
    log_line("start pid=" + std::to_string(::getpid()) + " sid=" + std::to_string(::getsid(0)) +
             " cwd=" + std::filesystem::current_path().string() + " stdin=" + stdin_target +
             " args=" + std::to_string(argc - 1));

    const auto lifetime = env_ms("FAKE_APP_LIFETIME_MS", 30000);
    std::this_thread::sleep_for(env_ms("FAKE_APP_START_DELAY_MS", 0));
    if (env_or("FAKE_APP_MODE", "reply") == "never") {
        std::this_thread::sleep_for(lifetime);
        return 0;
    }
    std::filesystem::path path = env_or("FAKE_APP_SOCKET", "");
    if (path.empty()) {
        auto pipe_path = quillmar::ipc::ipc_pipe_path();
        if (!pipe_path) {
            log_line(std::string("error ") + pipe_path.error().what());
            return 2;
        }
        path = *pipe_path;
    }
    const int listener = listen_on(path);
    if (listener == -2) {
        log_line("already running");
        return 0;
    }
    if (listener < 0) {
        log_line("error listening: " + std::string(std::strerror(errno)));
        return 2;
    }
    log_line("listening");
    std::thread([listener] {
        for (;;) {
            const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                std::thread(serve, fd).detach();
            }
        }
    }).detach();
    std::this_thread::sleep_for(lifetime);
    std::_Exit(0);
}
