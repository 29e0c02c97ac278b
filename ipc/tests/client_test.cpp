/*
 * Tests send_ipc_request against Unix socket servers run inside the test, bound at the path the
 * client derives from XDG_RUNTIME_DIR and USERNAME. The helpers bind listeners, fill a listen
 * queue, and serve one scripted reply per connection while capturing the request line. The tests
 * check the error kind, code and description the client reports for a missing socket, a stale
 * socket, malformed replies, a silent server, a busy server and a socket owned by another user,
 * together with how long each call takes.
 */
#include "ipc/client.hpp"

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include "ipc/codec.hpp"
#include "ipc/names.hpp"
#include "ipc/tests/process_helpers.hpp"

namespace quillmar::ipc {
namespace {

using namespace std::chrono_literals;
using quillmar::testing::TempFolder;
using Clock = std::chrono::steady_clock;

// Because the address is zero-initialised, copying at most size-1 bytes keeps sun_path
// NUL-terminated. A failed bind or listen is only recorded, and the descriptor is returned
// regardless.
int listening_socket(const std::filesystem::path& path, int backlog = 16) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(fd, backlog), 0);
    return fd;
}

// Non-blocking, so connecting to a listener whose queue is full returns at once instead of
// waiting.
int connect_raw(const std::filesystem::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    return fd;
}

// Reads one byte at a time so nothing past the line feed is consumed. The result keeps the '\n'
// and stops early at end of stream or on an error.
std::string read_request_line(int fd) {
    std::string line;
    char c;
    while (::read(fd, &c, 1) == 1) {
        line += c;
        if (c == '\n') {
            break;
        }
    }
    return line;
}

// MSG_NOSIGNAL turns a peer that has already closed into an error return instead of SIGPIPE; any
// error just ends the send.
void send_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0) {
            return;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

class PipeClientTest : public ::testing::Test {
  protected:
    // USERNAME "client.test" becomes the suffix "client_test", so socket_path_ matches what
    // ipc_pipe_name builds inside the temporary runtime folder.
    void SetUp() override {
        ::setenv("XDG_RUNTIME_DIR", runtime_.path().c_str(), 1);
        ::setenv("USERNAME", "client.test", 1);
        socket_path_ = runtime_ / "tolvex.quillmar.client_test";
    }

    // Serves one connection: reads the request line, then writes `reply` and closes.
    std::future<std::string> serve_once(std::string reply, int listener) {
        // Returns the received request line so the test can compare it with write_request's
        // output.
        return std::async(std::launch::async, [listener, reply = std::move(reply)] {
            const int fd = ::accept(listener, nullptr, nullptr);
            std::string line = read_request_line(fd);
            send_all(fd, reply);
            ::close(fd);
            return line;
        });
    }

    TempFolder runtime_;
    std::filesystem::path socket_path_;
};

// With no socket file the client must give up at once with ENOENT's text instead of retrying for
// the 5 s timeout.
TEST_F(PipeClientTest, NoServerIsNotFoundAtOnce) {
    const auto start = Clock::now();
    auto result = send_ipc_request(Request::show(), 5s);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, IoErrorKind::not_found);
    EXPECT_EQ(result.error().description, "No such file or directory (os error 2)");
    EXPECT_LT(Clock::now() - start, 1s);
}

// Closing the listener leaves the socket file behind; the resulting refused connection is also
// reported as not_found.
TEST_F(PipeClientTest, ASocketLeftByAnEndedProgramIsNotFound) {
    ::close(listening_socket(socket_path_));
    ASSERT_TRUE(std::filesystem::exists(socket_path_));
    auto result = send_ipc_request(Request::ping(), 1s);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, IoErrorKind::not_found);
    EXPECT_EQ(result.error().description, "Connection refused (os error 111)");
}

// Without a response the case expects a failure of this kind and description; the kind defaults to
// os_error.
struct ReplyCase {
    const char* name;
    std::string reply;
    std::optional<Response> response;
    IoErrorKind kind = IoErrorKind::os_error;
    std::string description;
};

TEST_F(PipeClientTest, ReadsOneReplyLineOrNamesWhatIsWrongWithIt) {
    const std::string ok_line =
        R"({"ok":true,"error":null,"app_version":"0.1.0","use_browser":false})";
    const Response ok{true, std::nullopt, "0.1.0", false};
    const std::string long_error(100 * 1024, 'e');
    // The column numbers count bytes on the line: in {"ok":true} x the x is byte 13, {"ok":tru
    // ends at byte 9, and in {"ok":"yes"} the string's closing quote is byte 11.
    const ReplyCase cases[] = {
        {"closed without a reply", "", std::nullopt, IoErrorKind::unexpected_end,
         "app closed the connection"},
        {"text after the line is ignored", ok_line + "\nmore text", ok},
        {"no final line feed", ok_line, ok},
        {"ok false is a reply", "{\"ok\":false,\"error\":\"x\"}\n",
         Response{.ok = false, .error = "x"}},
        {"a 100 KB line is read whole", R"({"ok":true,"error":")" + long_error + "\"}\n",
         Response{.ok = true, .error = long_error}},
        {"extra characters on the line", "{\"ok\":true} x\n", std::nullopt,
         IoErrorKind::invalid_data, "trailing characters at line 1 column 13"},
        {"cut inside the value", R"({"ok":tru)", std::nullopt, IoErrorKind::unexpected_end,
         "EOF while parsing a value at line 1 column 9"},
        {"not UTF-8", "{\"ok\":true,\"error\":\"\xff\"}\n", std::nullopt, IoErrorKind::invalid_data,
         "stream did not contain valid UTF-8"},
        {"wrong kind of value", "{\"ok\":\"yes\"}\n", std::nullopt, IoErrorKind::invalid_data,
         "invalid type: string \"yes\", expected a boolean at line 1 column 11"},
    };
    const Request request =
        Request::download({.url = "https://example.test/a b", .cookies = "k=v"});
    // A single listener serves all cases one after another, each with its own serve_once
    // connection.
    const int listener = listening_socket(socket_path_);
    for (const auto& c : cases) {
        auto received = serve_once(c.reply, listener);
        auto result = send_ipc_request(request, 2s);
        // Every reply, even a bad one, must follow a request line that matches write_request
        // exactly.
        EXPECT_EQ(received.get(), write_request(request)) << c.name;
        if (c.response) {
            ASSERT_TRUE(result.has_value()) << c.name << ": " << result.error().description;
            EXPECT_EQ(*result, *c.response) << c.name;
        } else {
            ASSERT_FALSE(result.has_value()) << c.name;
            EXPECT_EQ(result.error().kind, c.kind) << c.name;
            EXPECT_EQ(result.error().description, c.description) << c.name;
        }
    }
    ::close(listener);
}

TEST_F(PipeClientTest, AServerThatNeverRepliesMeetsTheReplyDeadline) {
    const int listener = listening_socket(socket_path_);
    std::promise<void> done;
    auto server = std::async(std::launch::async, [&, finished = done.get_future()] {
        const int fd = ::accept(listener, nullptr, nullptr);
        read_request_line(fd);
        finished.wait();
        ::close(fd);
    });
    const auto start = Clock::now();
    // Connect timeout 2 s, reply deadline 200 ms; the server reads the request and then stays
    // silent with the connection open.
    auto result = send_ipc_request(Request::download({.url = "https://x.test/"}), 2s, 200ms);
    const auto waited = Clock::now() - start;
    // The server is released only after the wait has been measured, so its closing cannot end the
    // wait early.
    done.set_value();
    server.get();
    ::close(listener);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, IoErrorKind::os_error);
    EXPECT_EQ(result.error().description, "Connection timed out (os error 110)");
    EXPECT_GE(waited, 200ms);
    EXPECT_LT(waited, 5s);
}

TEST_F(PipeClientTest, ABusyServerIsTriedAgainUntilTheTimeOut) {
    // A backlog of 0 holds one waiting connection; the next one finds the server busy.
    const int listener = listening_socket(socket_path_, 0);
    // filler takes the only queue slot, so later connects find the server busy.
    const int filler = connect_raw(socket_path_);

    auto start = Clock::now();
    // A zero timeout makes exactly one attempt and reports EAGAIN.
    auto once = send_ipc_request(Request::ping(), 0s);
    ASSERT_FALSE(once.has_value());
    EXPECT_EQ(once.error().code, EAGAIN);
    EXPECT_LT(Clock::now() - start, 1s) << "a zero time-out makes one attempt";

    start = Clock::now();
    // With 200 ms the client keeps retrying and fails no sooner than that.
    auto busy = send_ipc_request(Request::ping(), 200ms);
    ASSERT_FALSE(busy.has_value());
    EXPECT_EQ(busy.error().description, "Resource temporarily unavailable (os error 11)");
    EXPECT_GE(Clock::now() - start, 200ms);

    // Once the server takes the waiting connection, the retry gets through.
    auto server = std::async(std::launch::async, [&] {
        // After 150 ms the server accepts and closes filler's connection, which frees the slot,
        // then serves the retrying client.
        std::this_thread::sleep_for(150ms);
        ::close(::accept(listener, nullptr, nullptr));
        const int fd = ::accept(listener, nullptr, nullptr);
        read_request_line(fd);
        send_all(fd, "{\"ok\":true}\n");
        ::close(fd);
    });
    auto served = send_ipc_request(Request::ping(), 5s);
    server.get();
    ASSERT_TRUE(served.has_value()) << served.error().description;
    EXPECT_TRUE(served->ok);
    ::close(filler);
    ::close(listener);
}

TEST_F(PipeClientTest, NothingIsSentToAServerOfAnotherUser) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to run a server as another user";
    }
    // The other user's server listens in a folder of its own; our runtime folder points at it.
    TempFolder theirs("quillmar-other-");
    // The other user's folder goes to uid and gid 65534, under which the server runs, so it can
    // create its socket there.
    ASSERT_EQ(::chown(theirs.path().c_str(), 65534, 65534), 0);
    const auto their_socket = theirs / "socket";
    const auto log = theirs / "log";
    // Our expected socket path becomes a symlink into the other user's folder.
    std::filesystem::create_symlink(their_socket, socket_path_);
    quillmar::testing::Process server(
        {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", QUILLMAR_FAKE_APP},
        quillmar::testing::environment_with({{"FAKE_APP_SOCKET", their_socket.string()},
                                             {"FAKE_APP_LOG", log.string()},
                                             {"FAKE_APP_LIFETIME_MS", "20000"}}));
    ASSERT_TRUE(quillmar::testing::wait_for_line(log, "listening"))
        << quillmar::testing::read_text(log);

    // The client must refuse with EACCES, reported as not_found, without sending the request.
    auto result =
        send_ipc_request(Request::download({.url = "https://x.test/", .cookies = "secret"}), 2s);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, IoErrorKind::not_found);
    EXPECT_EQ(result.error().code, EACCES);
    // A short pause lets anything that was sent reach the server's log before the log is checked
    // for the cookie.
    std::this_thread::sleep_for(100ms);
    const std::string seen = quillmar::testing::read_text(log);
    EXPECT_EQ(seen.find("secret"), std::string::npos) << seen;
}

}  // namespace
}  // namespace quillmar::ipc
