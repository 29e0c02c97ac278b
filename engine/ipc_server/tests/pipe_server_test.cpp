// The engine's socket server on a real socket in a private runtime folder, driven by the real
// pipe client, by raw sockets for what the client never sends, by the real browser host
// program, and by a second serving process (the fake desktop program).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "core/async/clock.hpp"
#include "core/async/runtime.hpp"
#include "engine/ipc_server/pipe_server.hpp"
#include "ipc/client.hpp"
#include "ipc/codec.hpp"
#include "ipc/names.hpp"
#include "ipc/tests/process_helpers.hpp"

namespace quillmar::engine::ipc_server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quillmar::testing::Process;
using quillmar::testing::TempFolder;

const std::string ping_reply =
    R"({"ok":true,"error":null,"app_version":"0.1.0","use_browser":false})"
    "\n";

std::string bad_request_reply(const std::string& message) {
    return R"({"ok":false,"error":"bad request: )" + message +
           R"(","app_version":null,"use_browser":false})"
           "\n";
}

// A handler that answers at once, records what it was given, and holds a download whose link
// is "http://hold" until released.
struct ScriptedHandler {
    std::mutex mutex;
    std::vector<ipc::Request> requests;
    std::atomic<bool> released{false};

    asio::awaitable<ipc::Response> handle(ipc::Request request) {
        {
            std::lock_guard lock(mutex);
            requests.push_back(request);
        }
        ipc::Response reply{true, std::nullopt, "0.1.0", false};
        if (const ipc::DownloadRequest* download = request.download_request()) {
            if (download->url == "http://hold") {
                for (int i = 0; i < 2000 && !released; ++i) {
                    co_await core::sleep_for(5ms);
                }
            }
            reply.use_browser = download->source == "browser";
            reply.error = "seen " + download->url.substr(0, 40);
        }
        co_return reply;
    }

    std::size_t calls() {
        std::lock_guard lock(mutex);
        return requests.size();
    }
};

// A raw connection for bytes the pipe client never sends.
class RawClient {
  public:
    explicit RawClient(const fs::path& path) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, path.c_str());
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        timeval limit{10, 0};  // a server that never answers fails the test, not hangs it
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    }
    ~RawClient() { ::close(fd_); }

    bool connected() const { return connected_; }

    void send(std::string_view data) {
        while (!data.empty()) {
            const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
            if (n <= 0) {
                return;  // the server stopped reading at its limit
            }
            data.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    void finish_sending() { ::shutdown(fd_, SHUT_WR); }

    // Everything the server writes, up to its close (a reset after the data counts as a close).
    std::string receive_all() {
        std::string out;
        char buffer[8192];
        for (;;) {
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0) {
                return out;
            }
            out.append(buffer, static_cast<std::size_t>(n));
        }
    }

  private:
    int fd_ = -1;
    bool connected_ = false;
};

class PipeServerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        runtime_dir_ = folder_ / "run";
        fs::create_directory(runtime_dir_);
        fs::permissions(runtime_dir_, fs::perms::owner_all, fs::perm_options::replace);
        ::setenv("XDG_RUNTIME_DIR", runtime_dir_.c_str(), 1);
        ::setenv("USERNAME", "server.test", 1);
        path_ = *ipc::ipc_pipe_path();
        ASSERT_EQ(path_, runtime_dir_ / "tolvex.quillmar.server_test");
    }

    void start() {
        auto acceptor = create_first_instance(runtime_.executor(), path_);
        ASSERT_TRUE(acceptor) << acceptor.error().what();
        start_pipe_server(runtime_, std::move(*acceptor), shared_handler());
    }

    SharedHandler shared_handler() {
        return std::make_shared<const RequestHandler>(
            [this](ipc::Request request) { return handler_.handle(std::move(request)); });
    }

    // Sends raw bytes, half-closes, and returns everything the server wrote back.
    std::string exchange(std::string_view bytes) {
        RawClient client(path_);
        EXPECT_TRUE(client.connected());
        std::thread writer([&] {
            client.send(bytes);
            client.finish_sending();
        });
        std::string reply = client.receive_all();
        writer.join();
        return reply;
    }

    TempFolder folder_{"quillmar-server-"};
    fs::path runtime_dir_;
    fs::path path_;
    ScriptedHandler handler_;
    core::Runtime runtime_{core::RuntimeOptions{.worker_threads = 4, .blocking_threads = 2}};
};

TEST_F(PipeServerTest, AnswersThePipeClientThroughTheHandler) {
    start();
    auto ping = ipc::send_ipc_request(ipc::Request::ping(), 1s);
    ASSERT_TRUE(ping) << ping.error().description;
    EXPECT_EQ(*ping, (ipc::Response{true, std::nullopt, "0.1.0", false}));

    ipc::DownloadRequest download;
    download.url = "https://example.test/file.zip";
    download.cookies = "a=1";
    download.size = 12;
    download.source = "browser";
    auto reply = ipc::send_ipc_request(ipc::Request::download(download), 1s);
    ASSERT_TRUE(reply) << reply.error().description;
    EXPECT_EQ(*reply, (ipc::Response{true, "seen https://example.test/file.zip", "0.1.0", true}));

    std::lock_guard lock(handler_.mutex);
    ASSERT_EQ(handler_.requests.size(), 2u);
    EXPECT_EQ(handler_.requests[0], ipc::Request::ping());
    EXPECT_EQ(handler_.requests[1], ipc::Request::download(download));
    // The socket is for our user alone.
    EXPECT_EQ(fs::status(path_).permissions() & (fs::perms::group_all | fs::perms::others_all),
              fs::perms::none);
}

TEST_F(PipeServerTest, LinesTheHandlerNeverSees) {
    start();
    struct Case {
        std::string bytes;
        std::string reply;  // empty: closed without a reply
    };
    const std::vector<Case> cases = {
        // Connect and close at once: an empty line.
        {"", bad_request_reply("EOF while parsing a value at line 1 column 0")},
        {"{\"type\":\"Ping\"}\n",
         bad_request_reply("unknown variant `Ping`, expected one of `ping`, `show`, `download` at "
                           "line 1 column 14")},
        {"{\"type\":\"ping\"} x\n", bad_request_reply("trailing characters at line 1 column 17")},
        // Not UTF-8: no reply at all.
        {"{\"type\":\"download\",\"url\":\"\xff\"}\n", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(exchange(c.bytes), c.reply);
    }
    EXPECT_EQ(handler_.calls(), 0u);
}

TEST_F(PipeServerTest, ReadsOnlyTheFirstLineAndAlsoOneWithoutLineFeed) {
    start();
    EXPECT_EQ(exchange("{\"type\":\"ping\"}\n{\"type\":\"show\"}\n"), ping_reply);
    EXPECT_EQ(exchange("{\"type\":\"show\"}"), ping_reply);
    std::lock_guard lock(handler_.mutex);
    EXPECT_EQ(handler_.requests,
              (std::vector<ipc::Request>{ipc::Request::ping(), ipc::Request::show()}));
}

TEST_F(PipeServerTest, LineLimitCutsTheRequest) {
    start();
    // A download request whose JSON text is exactly `size` bytes long.
    const auto request_of_size = [](std::size_t size, char fill) {
        const std::string head = R"({"type":"download","url":"http://x/)";
        const std::string tail = R"("})";
        return head + std::string(size - head.size() - tail.size(), fill) + tail;
    };
    // Exactly at the limit, the line feed beyond it: read and handled.
    const std::string at_limit = request_of_size(request_line_limit, 'a');
    EXPECT_EQ(exchange(at_limit + "\n"), R"({"ok":true,"error":"seen http://x/)" +
                                             std::string(40 - 9, 'a') +
                                             R"(","app_version":"0.1.0","use_browser":false})"
                                             "\n");
    // One byte more: the closing brace is cut off.
    const std::string reply = exchange(request_of_size(request_line_limit + 1, 'a') + "\n");
    EXPECT_EQ(reply, bad_request_reply("EOF while parsing an object at line 1 column " +
                                       std::to_string(request_line_limit)));
    // Cut inside a two-byte character: not UTF-8, no reply.
    std::string split = request_of_size(request_line_limit + 1, 'a');
    split[request_line_limit - 1] = '\xC3';
    split[request_line_limit] = '\xA9';
    EXPECT_EQ(exchange(split + "\n"), "");
    EXPECT_EQ(handler_.calls(), 1u);
}

TEST_F(PipeServerTest, ServesClientsAtTheSameTime) {
    start();
    ipc::DownloadRequest held;
    held.url = "http://hold";
    auto waiting = std::async(std::launch::async, [&] {
        return ipc::send_ipc_request(ipc::Request::download(held), 1s);
    });
    // A connection that sends nothing and stays open holds nobody up either.
    RawClient silent(path_);
    ASSERT_TRUE(silent.connected());

    std::vector<std::future<bool>> pings;
    for (int i = 0; i < 8; ++i) {
        pings.push_back(std::async(std::launch::async, [] {
            auto reply = ipc::send_ipc_request(ipc::Request::ping(), 1s);
            return reply && reply->ok;
        }));
    }
    for (auto& ping : pings) {
        EXPECT_TRUE(ping.get());
    }
    EXPECT_EQ(waiting.wait_for(0s), std::future_status::timeout);
    handler_.released = true;
    auto reply = waiting.get();
    ASSERT_TRUE(reply) << reply.error().description;
    EXPECT_EQ(reply->error, "seen http://hold");
}

TEST_F(PipeServerTest, TakesOverAStaleSocketButNeverALiveOne) {
    // A socket file left by a process that ended without removing it.
    {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, path_.c_str());
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ::close(fd);
    }
    ASSERT_TRUE(fs::is_socket(path_));
    start();
    auto ping = ipc::send_ipc_request(ipc::Request::ping(), 1s);
    ASSERT_TRUE(ping) << ping.error().description;

    // A second server in this process while the first lives: refused, the first unharmed.
    auto second = create_first_instance(runtime_.executor(), path_);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().code(), std::errc::address_in_use);
    EXPECT_TRUE(ipc::send_ipc_request(ipc::Request::ping(), 1s));
    EXPECT_EQ(handler_.calls(), 2u);
}

TEST_F(PipeServerTest, RefusedWhileAnotherProcessServesThenTakesOverAfterItDied) {
    const fs::path log = folder_ / "fake.log";
    auto other = std::make_unique<Process>(
        std::vector<std::string>{QUILLMAR_FAKE_APP},
        quillmar::testing::environment_with({{"FAKE_APP_LOG", log.string()},
                                             {"FAKE_APP_LIFETIME_MS", "20000"},
                                             {"FAKE_APP_REPLY", R"({"ok":true,"error":"other"})"
                                                                "\n"}}));
    ASSERT_TRUE(quillmar::testing::wait_for_line(log, "listening"));

    auto refused = create_first_instance(runtime_.executor(), path_);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), std::errc::address_in_use);
    auto reply = ipc::send_ipc_request(ipc::Request::ping(), 1s);
    ASSERT_TRUE(reply) << reply.error().description;
    EXPECT_EQ(reply->error, "other");  // still the other program's socket

    ::kill(other->pid(), SIGKILL);
    other->wait();
    ASSERT_TRUE(fs::is_socket(path_));  // left behind
    start();
    reply = ipc::send_ipc_request(ipc::Request::ping(), 1s);
    ASSERT_TRUE(reply) << reply.error().description;
    EXPECT_EQ(*reply, (ipc::Response{true, std::nullopt, "0.1.0", false}));
}

TEST_F(PipeServerTest, LeavesAFileThatIsNotASocketAlone) {
    std::ofstream(path_) << "keep";
    auto refused = create_first_instance(runtime_.executor(), path_);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), std::errc::address_in_use);
    EXPECT_EQ(quillmar::testing::read_text(path_), "keep");
}

// The real browser host: its framed messages reach the handler, and its replies the browser.
class HostThroughServerTest : public PipeServerTest {
  protected:
    std::unique_ptr<Process> start_host() {
        return std::make_unique<Process>(std::vector<std::string>{QUILLMAR_HOST_BINARY},
                                         quillmar::testing::environment_with({}));
    }

    static std::string frame(const std::string& body) {
        const auto n = static_cast<std::uint32_t>(body.size());
        std::string out{static_cast<char>(n & 0xFF), static_cast<char>((n >> 8) & 0xFF),
                        static_cast<char>((n >> 16) & 0xFF), static_cast<char>(n >> 24)};
        return out + body;
    }

    static std::optional<std::string> ask(Process& host, const std::string& body) {
        std::thread writer([&] { host.write(frame(body)); });
        auto prefix = host.read_stdout(4);
        std::optional<std::string> reply;
        if (prefix) {
            const auto* b = reinterpret_cast<const unsigned char*>(prefix->data());
            reply = host.read_stdout(b[0] | b[1] << 8 | b[2] << 16 | std::uint32_t{b[3]} << 24);
        }
        writer.join();
        return reply;
    }
};

TEST_F(HostThroughServerTest, PingDownloadAndTheLargestMessageTheHostTakes) {
    start();
    auto host = start_host();
    EXPECT_EQ(ask(*host, R"({"type":"ping"})"),
              R"({"ok":true,"error":null,"app_version":"0.1.0","use_browser":false})");
    EXPECT_EQ(ask(*host, R"({"type":"download","url":"https://e.test/a","source":"browser"})"),
              R"({"ok":true,"error":"seen https://e.test/a","app_version":"0.1.0",)"
              R"("use_browser":true})");

    // The host takes browser messages of up to 4 MiB (a long Cookie header, say); the server
    // must read all of what the host forwards, which is a little longer still.
    const std::string head = R"({"type":"download","url":"https://e.test/big","cookies":")";
    const std::string tail = R"("})";
    const std::string largest =
        head + std::string(4 * 1024 * 1024 - head.size() - tail.size(), 'c') + tail;
    EXPECT_EQ(ask(*host, largest),
              R"({"ok":true,"error":"seen https://e.test/big","app_version":"0.1.0",)"
              R"("use_browser":false})");
    {
        std::lock_guard lock(handler_.mutex);
        ASSERT_EQ(handler_.requests.size(), 3u);
        EXPECT_EQ(handler_.requests[2].download_request()->cookies->size(),
                  4 * 1024 * 1024 - head.size() - tail.size());
    }
    host->close_stdin();
    EXPECT_EQ(host->wait(), 0);
}

}  // namespace
}  // namespace quillmar::engine::ipc_server
