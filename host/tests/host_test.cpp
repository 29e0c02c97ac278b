// The real quillmar-host driven through its standard streams, against a real local socket
// server standing for the desktop program.
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include "host/framing.hpp"
#include "ipc/tests/process_helpers.hpp"

namespace quillmar::host {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quillmar::testing::Process;
using quillmar::testing::TempFolder;
using Env = std::vector<std::pair<std::string, std::optional<std::string>>>;

// The exact bytes of a successful reply. The tests compare whole strings, so field order and the
// spelling of null matter.
const std::string ok_reply =
    R"({"ok":true,"error":null,"app_version":"0.1.0","use_browser":false})";

// Inserts text without escaping, so it only suits texts without quotes or backslashes.
std::string error_reply(const std::string& text) {
    return R"({"ok":false,"error":")" + text + R"(","app_version":null,"use_browser":false})";
}

// A length prefix with no body, for sending a length the host must refuse or an input that ends
// inside a body.
std::string length_prefix(std::uint32_t length) {
    return std::string{static_cast<char>(length & 0xFF), static_cast<char>((length >> 8) & 0xFF),
                       static_cast<char>((length >> 16) & 0xFF), static_cast<char>(length >> 24)};
}

class HostTest : public ::testing::Test {
  protected:
    // runtime_ becomes XDG_RUNTIME_DIR, where the socket and the launch lock live. Its permissions
    // are set to owner-only.
    void SetUp() override {
        runtime_ = folder_ / "run";
        fs::create_directory(runtime_);
        fs::permissions(runtime_, fs::perms::owner_all, fs::perm_options::replace);
        // /proc/self/exe names the real file, so the host is copied, not linked, beside the
        // program it starts.
        fs::copy_file(QUILLMAR_HOST_BINARY, folder_ / "quillmar-host");
    }

    void TearDown() override {
        // Programs the host started live on detached: end them by the pids they logged.
        std::istringstream log(quillmar::testing::read_text(app_log()));
        for (std::string line; std::getline(log, line);) {
            if (line.rfind("start pid=", 0) == 0) {
                ::kill(std::stoi(line.substr(10)), SIGKILL);
            }
        }
    }

    // Only tests that call this give the host a program to launch. The others see the launch fail
    // or never happen.
    void put_program_beside_host() { fs::copy_file(QUILLMAR_FAKE_APP, folder_ / "quillmar"); }

    fs::path app_log() const { return folder_ / "app.log"; }
    fs::path server_log() const { return folder_ / "server.log"; }
    // The place where the leftover socket and the other user's symlink are put, so that under
    // base_env the host looks for its server there.
    fs::path socket_path() const { return runtime_ / "tolvex.quillmar.host_test"; }

    // Unsets both host wait variables, so the environment running the tests cannot shorten the
    // host's waits unless a test passes them in extra.
    Env base_env(const Env& extra) const {
        Env env = {{"XDG_RUNTIME_DIR", runtime_.string()},
                   {"USERNAME", "host.test"},
                   {"FAKE_APP_LOG", app_log().string()},
                   {"FAKE_APP_LIFETIME_MS", "20000"},
                   {"QUILLMAR_HOST_START_WAIT_MS", std::nullopt},
                   {"QUILLMAR_HOST_REPLY_TIMEOUT_MS", std::nullopt}};
        env.insert(env.end(), extra.begin(), extra.end());
        return env;
    }

    // Runs the copy in folder_, so /proc/self/exe points there and a launch looks for
    // folder_/quillmar.
    std::unique_ptr<Process> start_host(const Env& extra = {}) {
        return std::make_unique<Process>(
            std::vector<std::string>{(folder_ / "quillmar-host").string()},
            quillmar::testing::environment_with(base_env(extra)));
    }

    // The desktop program already running, serving the socket.
    std::unique_ptr<Process> start_server(const Env& extra = {}) {
        fs::remove(server_log());  // a log of an earlier server says nothing of this one
        Env env = base_env(extra);
        // The server logs apart from app.log, so app.log records only programs the host itself
        // started. Several tests use its absence as proof that nothing was started.
        env.emplace_back("FAKE_APP_LOG", server_log().string());
        auto server = std::make_unique<Process>(std::vector<std::string>{QUILLMAR_FAKE_APP},
                                                quillmar::testing::environment_with(env));
        // Waits for "listening" so the host's first attempt finds the socket served.
        EXPECT_TRUE(quillmar::testing::wait_for_line(server_log(), "listening"));
        return server;
    }

    // Mirrors read_message. Gives nullopt when no four prefix bytes arrive, for example when the
    // host has ended. A zero length returns an empty body without reading further.
    static std::optional<std::string> read_reply(Process& host) {
        auto prefix = host.read_stdout(4);
        if (!prefix) {
            return std::nullopt;
        }
        const auto* b = reinterpret_cast<const unsigned char*>(prefix->data());
        // b[3] is widened before the shift, because a top byte of 0x80 or more shifted 24 places
        // would not fit the int it is promoted to.
        const std::uint32_t length = b[0] | b[1] << 8 | b[2] << 16 | std::uint32_t{b[3]} << 24;
        if (length == 0) {
            return std::string();
        }
        return host.read_stdout(length);
    }

    // One request, then its reply. The host handles messages one at a time, in order.
    static std::optional<std::string> ask(Process& host, const std::string& body) {
        host.write(frame(body));
        return read_reply(host);
    }

    TempFolder folder_{"quillmar-host-"};
    fs::path runtime_;
};

TEST_F(HostTest, EndsQuietlyWhenTheInputEndsAtOrInsideALength) {
    // Covers no input at all, and input ending after two of the four length bytes. Both must exit
    // 0 silently with nothing written.
    for (const std::string& input : {std::string(), std::string("\x05\x00", 2)}) {
        auto host = start_host();
        host->write(input);
        host->close_stdin();
        EXPECT_EQ(host->wait(), 0);
        EXPECT_EQ(host->read_stderr(), "");
        EXPECT_EQ(host->read_stdout(1, 100ms), std::nullopt);
    }
}

// Each decode failure gets its own error reply, and the loop keeps reading. The last request shows
// that a ping does not launch even with the program present.
TEST_F(HostTest, AnswersBadMessagesAndGoesOn) {
    put_program_beside_host();
    auto host = start_host();
    EXPECT_EQ(ask(*host, ""),
              error_reply("bad message: EOF while parsing a value at line 1 column 0"));
    EXPECT_EQ(ask(*host, R"({"type":"Ping"})"),
              error_reply("bad message: unknown variant `Ping`, expected one of `ping`, `show`, "
                          "`download` at line 1 column 14"));
    EXPECT_EQ(ask(*host, R"({"type":"download","url":null})"),
              error_reply("bad message: invalid type: null, expected a string"));
    EXPECT_EQ(ask(*host, R"({"type":"ping"})"), error_reply("Quillmar is not running"));
    host->close_stdin();
    EXPECT_EQ(host->wait(), 0);
    EXPECT_EQ(host->read_stderr(), "");
    EXPECT_FALSE(fs::exists(app_log())) << "a ping never starts the program";
}

TEST_F(HostTest, TakesAMessageOfFourMebibytesAndStopsAtOneByteMore) {
    const std::string head = R"({"type":"ping","pad":")";
    const std::string tail = R"("})";
    // head plus padding plus tail is exactly max_message_size, the largest accepted body. With no
    // server running, it gets the ping's "not running" reply.
    const std::string largest =
        head + std::string(max_message_size - head.size() - tail.size(), 'x') + tail;
    ASSERT_EQ(largest.size(), 4194304u);
    auto host = start_host();
    EXPECT_EQ(ask(*host, largest), error_reply("Quillmar is not running"));

    auto refused = start_host();
    // The prefix alone is enough: the host refuses the length before reading any body, exits 1 and
    // writes no reply.
    refused->write(length_prefix(4194305));
    EXPECT_EQ(refused->wait(), 1);
    EXPECT_EQ(refused->read_stderr(), "quillmar-host: message too large\n");
    EXPECT_EQ(refused->read_stdout(1, 100ms), std::nullopt);
}

TEST_F(HostTest, AnInputThatEndsInsideABodyIsFatal) {
    auto host = start_host();
    // A length of 100 followed by 10 bytes, then end of input: a short body, which is fatal.
    host->write(length_prefix(100) + "{\"type\":\"p");
    host->close_stdin();
    EXPECT_EQ(host->wait(), 1);
    EXPECT_EQ(host->read_stderr(), "quillmar-host: failed to fill whole buffer\n");
}

TEST_F(HostTest, ABrowserThatWentAwayEndsTheHostWithAFault) {
    auto host = start_host();
    // Closing the host's stdout first makes the reply write fail with EPIPE. SIGPIPE is ignored in
    // main, so the host reports the fault instead of dying.
    host->close_stdout();
    host->write(frame(R"({"type":"ping"})"));
    EXPECT_EQ(host->wait(), 1);
    EXPECT_EQ(host->read_stderr(), "quillmar-host: Broken pipe (os error 32)\n");
}

TEST_F(HostTest, PassesRequestsAndRepliesOfTheRunningProgram) {
    auto server = start_server();
    auto host = start_host();
    EXPECT_EQ(ask(*host, R"({"type":"ping"})"), ok_reply);
    EXPECT_EQ(ask(*host, R"({"type":"show","extra":1})"), ok_reply);
    EXPECT_EQ(
        ask(*host, R"({"url":"https://x.test/f","cookies":"a=1","size":7,"type":"download"})"),
        ok_reply);
    host->close_stdin();
    EXPECT_EQ(host->wait(), 0);

    const std::string log = quillmar::testing::read_text(server_log());
    // The server sees each request as the host re-encoded it. The unknown "extra" is dropped, and
    // download fields come in a fixed order with null for absent ones.
    EXPECT_NE(log.find("request {\"type\":\"ping\"}\n"), std::string::npos) << log;
    EXPECT_NE(log.find("request {\"type\":\"show\"}\n"), std::string::npos) << log;
    EXPECT_NE(
        log.find("request {\"type\":\"download\",\"url\":\"https://x.test/f\",\"file_name\":null,"
                 "\"referrer\":null,\"cookies\":\"a=1\",\"user_agent\":null,\"size\":7,"
                 "\"mime\":null,\"source\":null}\n"),
        std::string::npos)
        << log;
}

TEST_F(HostTest, WritesEveryReplyInItsFixedForm) {
    // The server's reply has its fields in another order and lacks app_version and use_browser.
    // The host still writes the full fixed form.
    auto server = start_server({{"FAKE_APP_REPLY", "{\"error\":\"nope\",\"ok\":false}\n"}});
    auto host = start_host();
    EXPECT_EQ(ask(*host, R"({"type":"show"})"), error_reply("nope"));
}

TEST_F(HostTest, AReplyAboveOneMebibyteBecomesAnErrorReply) {
    {
        auto server = start_server({{"FAKE_APP_REPLY_SIZE", "1048576"}});
        auto host = start_host();
        auto reply = ask(*host, R"({"type":"ping"})");
        ASSERT_TRUE(reply.has_value());
        // 1048576 equals max_reply_size, the largest reply allowed.
        EXPECT_EQ(reply->size(), 1048576u) << "the largest reply passes unchanged";
    }
    auto server = start_server({{"FAKE_APP_REPLY_SIZE", "1048577"}});
    auto host = start_host();
    EXPECT_EQ(ask(*host, R"({"type":"ping"})"), error_reply("response too large"));
}

// One behaviour of the running server, the host's extra environment, and the reply expected for
// the request.
struct FailureCase {
    const char* name;
    Env server_env;
    Env host_env;
    std::string request;
    std::string reply;
};

// On a closed connection, show reports unexpected end, while ping still says "not running". A hang
// with a 300ms reply bound times out. A 400ms delay falls within the client's own bound when no
// reply timeout is set.
TEST_F(HostTest, FailuresOfTheRunningProgramBecomeReplies) {
    const std::string download = R"({"type":"download","url":"https://x.test/"})";
    const FailureCase cases[] = {
        {"closes without replying, show",
         {{"FAKE_APP_MODE", "close"}},
         {},
         R"({"type":"show"})",
         error_reply("could not reach Quillmar: app closed the connection")},
        {"closes without replying, ping",
         {{"FAKE_APP_MODE", "close"}},
         {},
         R"({"type":"ping"})",
         error_reply("Quillmar is not running")},
        {"never replies",
         {{"FAKE_APP_MODE", "hang"}},
         {{"QUILLMAR_HOST_REPLY_TIMEOUT_MS", "300"}},
         download,
         error_reply("could not reach Quillmar: Connection timed out (os error 110)")},
        {"answers slowly", {{"FAKE_APP_REPLY_DELAY_MS", "400"}}, {}, download, ok_reply},
    };
    for (const auto& c : cases) {
        auto server = start_server(c.server_env);
        auto host = start_host(c.host_env);
        EXPECT_EQ(ask(*host, c.request), c.reply) << c.name;
    }
    // None of these failures is not_found, so none leads to a launch.
    EXPECT_FALSE(fs::exists(app_log())) << "nothing was started";
}

TEST_F(HostTest, ShowStartsTheProgramBesideTheHostDetached) {
    put_program_beside_host();
    // The 300ms start delay makes the first show go through launch and polling. The second show
    // finds the program running.
    auto host = start_host({{"FAKE_APP_START_DELAY_MS", "300"}});
    EXPECT_EQ(ask(*host, R"({"type":"show"})"), ok_reply);
    EXPECT_EQ(ask(*host, R"({"type":"show"})"), ok_reply) << "the second finds it running";

    const std::string log = quillmar::testing::read_text(app_log());
    ASSERT_EQ(quillmar::testing::count_lines_starting(log, "start "), 1u) << log;
    const std::string start = log.substr(0, log.find('\n'));
    // The test's own session id must not appear, which shows the program runs in a session of its
    // own.
    EXPECT_EQ(start.find(" sid=" + std::to_string(::getsid(0)) + " "), std::string::npos)
        << "a session of its own: " << start;
    EXPECT_NE(start.find(" cwd=" + folder_.path().string() + " "), std::string::npos) << start;
    EXPECT_NE(start.find(" stdin=/dev/null "), std::string::npos) << start;
    EXPECT_NE(start.find(" args=0"), std::string::npos) << start;

    host->close_stdin();
    EXPECT_EQ(host->wait(), 0) << "the host ends without waiting for the program";
}

TEST_F(HostTest, ASocketLeftBehindIsNotARunningProgram) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ::strncpy(address.sun_path, socket_path().c_str(), sizeof address.sun_path - 1);
    // The socket is bound but never listened on, then closed, so its file remains. A connect there
    // is refused, and a refused connection counts as no server.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);

    put_program_beside_host();
    auto host = start_host();
    EXPECT_EQ(ask(*host, R"({"type":"ping"})"), error_reply("Quillmar is not running"));
    EXPECT_EQ(ask(*host, R"({"type":"show"})"), ok_reply);
    EXPECT_EQ(
        quillmar::testing::count_lines_starting(quillmar::testing::read_text(app_log()), "start "),
        1u);
}

TEST_F(HostTest, TwoHostsAtOnceStartTheProgramOnce) {
    put_program_beside_host();
    // Both hosts send show at once while the program takes 300ms to start. The launch mutex must
    // allow only one start line.
    const Env env = {{"FAKE_APP_START_DELAY_MS", "300"}};
    auto first = start_host(env);
    auto second = start_host(env);
    first->write(frame(R"({"type":"show"})"));
    second->write(frame(R"({"type":"show"})"));
    EXPECT_EQ(read_reply(*first), ok_reply);
    EXPECT_EQ(read_reply(*second), ok_reply);
    const std::string log = quillmar::testing::read_text(app_log());
    EXPECT_EQ(quillmar::testing::count_lines_starting(log, "start "), 1u) << log;
}

TEST_F(HostTest, StartFailuresAreReported) {
    {
        // No program beside the host, so the launch itself fails.
        auto host = start_host();
        EXPECT_EQ(ask(*host, R"({"type":"show"})"),
                  error_reply("could not start Quillmar: No such file or directory (os error 2)"));
    }
    put_program_beside_host();
    // The started program never serves its socket, so every attempt fails not_found until the
    // 600ms deadline, and the last error is reported.
    auto host = start_host({{"FAKE_APP_MODE", "never"}, {"QUILLMAR_HOST_START_WAIT_MS", "600"}});
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(
        ask(*host, R"({"type":"download","url":"https://x.test/"})"),
        error_reply("Quillmar did not start in time: No such file or directory (os error 2)"));
    EXPECT_GE(std::chrono::steady_clock::now() - begin, 600ms);
}

TEST_F(HostTest, AnotherHostStartingTheProgramTooLongGivesStillStarting) {
    put_program_beside_host();
    const fs::path ready = folder_ / "ready";
    const std::string script = "touch '" + ready.string() + "'; exec sleep 30";
    // flock holds the host's launch lock file in another process. The ready file shows the lock is
    // taken before the host starts.
    Process holder(
        {"flock", "--no-fork", (runtime_ / "tolvex.quillmar.host_test.launch.lock").string(), "sh",
         "-c", script},
        quillmar::testing::environment_with({}));
    // Polls for up to 1000 × 10ms, ten seconds.
    for (int i = 0; i < 1000 && !fs::exists(ready); ++i) {
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(fs::exists(ready));

    auto host = start_host({{"QUILLMAR_HOST_START_WAIT_MS", "300"}});
    // The host's 300ms mutex wait runs out while the lock is held, so nothing is launched.
    EXPECT_EQ(ask(*host, R"({"type":"show"})"),
              error_reply("Quillmar is still starting, try again"));
    EXPECT_FALSE(fs::exists(app_log()));
}

TEST_F(HostTest, AServerOfAnotherUserIsNotTrusted) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to run a server as another user";
    }
    TempFolder theirs("quillmar-other-");
    ASSERT_EQ(::chown(theirs.path().c_str(), 65534, 65534), 0);
    const auto log = theirs / "log";
    // The socket path leads, through a symlink, to a socket served by a process running under
    // another user id.
    fs::create_symlink(theirs / "socket", socket_path());
    Process server(
        {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", QUILLMAR_FAKE_APP},
        quillmar::testing::environment_with(
            {{"FAKE_APP_SOCKET", (theirs / "socket").string()}, {"FAKE_APP_LOG", log.string()}}));
    ASSERT_TRUE(quillmar::testing::wait_for_line(log, "listening"));

    auto host = start_host();
    // The peer check finds another user and counts it as no server, so the ping says "not running"
    // and no request is sent.
    EXPECT_EQ(ask(*host, R"({"type":"ping"})"), error_reply("Quillmar is not running"));
    // It sees a connection come and go, and nothing on it.
    const std::string seen = quillmar::testing::read_text(log);
    EXPECT_EQ(seen.find("type"), std::string::npos) << seen;
}

}  // namespace
}  // namespace quillmar::host
