#include "core/http/http_client.hpp"
#include "base/ascii.hpp"

#include "core/async/runtime.hpp"
#include "core/http/curl_multi.hpp"
#include "core/url/url.hpp"
#include "tests/support/content.hpp"
#include "tests/support/test_server.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <asio/steady_timer.hpp>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <tuple>

namespace quillmar::core {
namespace {

using quillmar::test::content_string;
using quillmar::test::Fault;
using quillmar::test::TestServer;

struct Fetched {
    std::uint16_t status = 0;
    std::string url;
    std::string body;
    std::optional<std::string> location;
};

asio::awaitable<std::expected<Fetched, DownloadError>> fetch(
    HttpClient client, std::string url, HeaderMap headers = {},
    std::optional<Duration> head_deadline = std::nullopt) {
    HttpRequest request{std::move(url), std::move(headers)};
    request.head_deadline = head_deadline;
    auto response = co_await client.get(std::move(request));
    if (!response) {
        co_return std::unexpected(response.error());
    }
    Fetched out{response->status(), response->url(), {}, {}};
    if (auto l = response->header("Location"))
        out.location = std::string(*l);
    auto body = co_await response->read_to_end(1 << 30, DownloadError::internal("too large"));
    if (!body) {
        co_return std::unexpected(body.error());
    }
    out.body.assign(body->begin(), body->end());
    co_return out;
}

class HttpClientTest : public ::testing::Test {
  protected:
    HttpClientTest() {
        for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                 "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
            ::unsetenv(name);
        }
    }
    HttpClient client() { return *build_http_client(std::nullopt); }

    Runtime rt{RuntimeOptions{.worker_threads = 4, .blocking_threads = 2}};
    TestServer server;
};

TEST_F(HttpClientTest, GetsBodiesAndHeads) {
    server.serve_generated("/a.bin", 3 * 1048576 + 17, 5);
    auto got = rt.block_on(fetch(client(), server.url("/a.bin")));
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(got->status, 200);
    EXPECT_EQ(got->body, content_string(5, 0, 3 * 1048576 + 17));

    const auto requests = server.requests_for("/a.bin");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].header("User-Agent"), std::string(kUserAgent));
    EXPECT_EQ(requests[0].header("Accept"), "*/*");
    EXPECT_EQ(requests[0].header("Accept-Encoding"), "identity");
    EXPECT_EQ(requests[0].version, "HTTP/1.1");

    // A request's own User-Agent replaces the fixed one; an empty header value is sent.
    HeaderMap headers;
    headers.append("user-agent", "Browser/1.0");
    headers.append("x-empty", "");
    // Bodies are never decoded: a browser's stored Accept-Encoding is not passed on.
    headers.append("accept-encoding", "gzip, deflate, br");
    ASSERT_TRUE(rt.block_on(fetch(client(), server.url("/a.bin"), headers)));
    const auto second = server.requests_for("/a.bin").back();
    EXPECT_EQ(second.header("User-Agent"), "Browser/1.0");
    EXPECT_EQ(second.header("X-Empty"), "");
    EXPECT_EQ(second.header("Accept-Encoding"), "identity");
    EXPECT_EQ(std::count_if(
                  second.headers.begin(), second.headers.end(),
                  [](const auto& h) { return base::ascii_iequals(h.first, "accept-encoding"); }),
              1);
}

// Connections are kept per runtime worker: a task's requests one after the other share one.
TEST_F(HttpClientTest, ReusesConnections) {
    server.serve_body("/small", "hello");
    auto bodies = rt.block_on([](HttpClient c, std::string url) -> asio::awaitable<int> {
        int hellos = 0;
        for (int i = 0; i < 5; ++i) {
            auto got = co_await fetch(c, url);
            hellos += got && got->body == "hello" ? 1 : 0;
        }
        co_return hellos;
    }(client(), server.url("/small")));
    EXPECT_EQ(bodies, 5);
    EXPECT_EQ(server.accepted_connections(), 1u);
}

TEST_F(HttpClientTest, FollowsRedirectsAndGuardsSiteHeaders) {
    server.serve_body("/final", "done");
    server.redirect("/r1", 301, "/r2");
    server.redirect("/r2", 302, server.url("/final"));
    HeaderMap headers;
    headers.append("cookie", "session=1");
    headers.append("referer", "http://127.0.0.1/page");
    headers.append("x-other", "kept");
    auto got = rt.block_on(fetch(client(), server.url("/r1"), headers));
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(got->body, "done");
    EXPECT_EQ(got->url, server.url("/final"));
    EXPECT_EQ(server.requests_for("/final").back().header("Cookie"), "session=1");

    // Another host name for the same server: the site-bound headers stay behind.
    const std::string other = "http://localhost:" + std::to_string(server.port());
    server.redirect("/away", 307, other + "/final");
    got = rt.block_on(fetch(client(), server.url("/away"), headers));
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(got->url, other + "/final");
    const auto last = server.requests_for("/final").back();
    EXPECT_FALSE(last.header("Cookie"));
    EXPECT_FALSE(last.header("Referer"));
    EXPECT_EQ(last.header("X-Other"), "kept");

    // The same host on another port is another origin too.
    TestServer neighbour;
    neighbour.serve_body("/final", "there");
    HeaderMap all = headers;
    all.append("authorization", "Basic dTpw");
    server.redirect("/port", 302, neighbour.url("/final"));
    got = rt.block_on(fetch(client(), server.url("/port"), all));
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(got->body, "there");
    const auto moved = neighbour.requests_for("/final").back();
    EXPECT_FALSE(moved.header("Cookie"));
    EXPECT_FALSE(moved.header("Referer"));
    EXPECT_FALSE(moved.header("Authorization"));
    EXPECT_EQ(moved.header("X-Other"), "kept");
}

TEST_F(HttpClientTest, RedirectLimitsAndSchemes) {
    server.serve_body("/end", "ok");
    for (int i = 0; i < 11; ++i) {
        server.redirect("/c" + std::to_string(i), 302, "/c" + std::to_string(i + 1));
    }
    server.redirect("/c11", 302, "/end");
    // /c1 .. /c11 then /end: ten redirects are followed.
    auto ten = rt.block_on(fetch(client(), server.url("/c2")));
    ASSERT_TRUE(ten) << ten.error().to_string();
    EXPECT_EQ(ten->body, "ok");
    auto eleven = rt.block_on(fetch(client(), server.url("/c1")));
    ASSERT_FALSE(eleven);
    ASSERT_TRUE(eleven.error().http_error());
    EXPECT_EQ(eleven.error().http_error()->kind, HttpErrorKind::Redirect);
    EXPECT_FALSE(eleven.error().is_transient());

    server.redirect("/to-file", 302, "file:///etc/passwd");
    auto file = rt.block_on(fetch(client(), server.url("/to-file")));
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error().http_error()->kind, HttpErrorKind::Redirect);

    for (const char* url : {"file:///etc/passwd", "ftp://127.0.0.1/x", "not a url", "/relative"}) {
        auto bad = rt.block_on(fetch(client(), url));
        ASSERT_FALSE(bad) << url;
        ASSERT_TRUE(bad.error().http_error()) << url;
        EXPECT_EQ(bad.error().http_error()->kind, HttpErrorKind::Build) << url;
        EXPECT_TRUE(bad.error().to_string().starts_with("network error: ")) << url;
    }
}

TEST_F(HttpClientTest, ConnectFailuresAreTransient) {
    auto refused = rt.block_on(fetch(client(), "http://127.0.0.1:1/x"));
    ASSERT_FALSE(refused);
    const auto* e = refused.error().http_error();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->kind, HttpErrorKind::Send);
    EXPECT_TRUE(e->connect);
    EXPECT_TRUE(refused.error().is_transient());
}

TEST_F(HttpClientTest, BodyFailureAfterHead) {
    server.serve_generated("/cut", 1 << 20, 3);
    server.add_fault("/cut", Fault{.close_after_bytes = 1000});
    auto got = rt.block_on(fetch(client(), server.url("/cut")));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().http_error()->kind, HttpErrorKind::Body);
    EXPECT_TRUE(got.error().is_transient());
}

TEST_F(HttpClientTest, PoisonedKeepAliveConnectionIsTransient) {
    // The first answer leaves bytes behind on its connection; the pooled connection's next
    // answer then starts with them and is no HTTP/1.x response at all.
    server.serve_body("/poison", "hello");
    server.add_fault("/poison", Fault{.request = 1, .only = true, .extra_after_body = "junk!"});
    // One task: its requests share the worker's connections. The second gets the first's
    // connection; the third, a repeat, goes over a fresh one.
    using Answer = std::expected<Fetched, DownloadError>;
    auto answers =
        rt.block_on([](HttpClient c, std::string url) -> asio::awaitable<std::vector<Answer>> {
            std::vector<Answer> answers;
            for (int i = 0; i < 3; ++i) {
                answers.push_back(co_await fetch(c, url));
            }
            co_return answers;
        }(client(), server.url("/poison")));
    const auto& [first, second, third] = std::tie(answers[0], answers[1], answers[2]);
    ASSERT_TRUE(first) << first.error().to_string();
    EXPECT_EQ(first->body, "hello");

    ASSERT_FALSE(second) << "the reused connection answered properly";
    ASSERT_TRUE(second.error().http_error());
    EXPECT_EQ(second.error().http_error()->kind, HttpErrorKind::Send) << second.error().to_string();
    EXPECT_TRUE(second.error().is_transient());

    ASSERT_TRUE(third) << third.error().to_string();
    EXPECT_EQ(third->body, "hello");
    EXPECT_EQ(server.accepted_connections(), 2u);
}

TEST_F(HttpClientTest, SilentPooledConnectionIsLeftForAFreshOne) {
    // A server that takes a request on a kept-alive connection and never answers: after the
    // head's deadline the request goes once more, over a new connection. A new connection that
    // stays silent is not tried again: the server itself does not answer.
    server.serve_body("/mute", "hello");
    server.add_fault("/mute", Fault{.request = 1, .only = true, .never_answer = true});
    server.serve_body("/kept", "hello");
    server.add_fault("/kept", Fault{.request = 2, .only = true, .never_answer = true});
    using Answer = std::expected<Fetched, DownloadError>;
    // One task: its requests share the worker's connections, none pooled at the start.
    auto answers = rt.block_on([](HttpClient c, std::string mute,
                                  std::string kept) -> asio::awaitable<std::vector<Answer>> {
        const auto deadline = std::chrono::seconds(2);
        std::vector<Answer> answers;
        answers.push_back(co_await fetch(c, mute, {}, deadline));
        answers.push_back(co_await fetch(c, kept, {}, deadline));
        answers.push_back(co_await fetch(c, kept, {}, deadline));
        co_return answers;
    }(client(), server.url("/mute"), server.url("/kept")));
    const auto& [mute, first, second] = std::tie(answers[0], answers[1], answers[2]);

    ASSERT_FALSE(mute);
    EXPECT_EQ(mute.error().kind(), DownloadError::Kind::Timeout) << mute.error().to_string();
    EXPECT_EQ(server.request_count("/mute"), 1u);

    ASSERT_TRUE(first) << first.error().to_string();
    ASSERT_TRUE(second) << second.error().to_string();
    EXPECT_EQ(second->body, "hello");
    const auto requests = server.requests_for("/kept");
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[1].connection_id, requests[0].connection_id);  // the pooled one, silent
    EXPECT_NE(requests[2].connection_id, requests[1].connection_id);
}

TEST_F(HttpClientTest, UnwatchableSocketFailsItsTransfer) {
    // As when dup() finds no free descriptor: the transfer fails at once, retryable, instead
    // of waiting on a socket nobody watches.
    server.serve_body("/w", "hello");
    http_detail::fail_socket_watches_for_tests(1);
    auto failed =
        rt.block_on(with_timeout(std::chrono::seconds(10), fetch(client(), server.url("/w"))));
    http_detail::fail_socket_watches_for_tests(0);
    ASSERT_TRUE(failed) << "the transfer hung";
    ASSERT_FALSE(*failed);
    EXPECT_TRUE(failed->error().is_transient());
    EXPECT_NE(failed->error().to_string().find("cannot watch the connection's socket"),
              std::string::npos)
        << failed->error().to_string();

    auto again = rt.block_on(fetch(client(), server.url("/w")));
    ASSERT_TRUE(again) << again.error().to_string();
    EXPECT_EQ(again->body, "hello");
}

// A listening socket on loopback whose accept queue is full: the kernel drops every further
// connection request, so a connect to it hangs until the client gives up.
class Unanswering {
  public:
    Unanswering() {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
            ::listen(listener_, 0) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            ADD_FAILURE() << "no listener";
        }
        port_ = ntohs(addr.sin_port);
        // The one connection a queue of no backlog takes.
        filler_ = ::socket(AF_INET, SOCK_STREAM, 0);
        if (::connect(filler_, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
            ADD_FAILURE() << "the queue's filler did not connect";
        }
    }
    ~Unanswering() {
        ::close(filler_);
        ::close(listener_);
    }
    Unanswering(const Unanswering&) = delete;
    Unanswering& operator=(const Unanswering&) = delete;
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/x"; }

  private:
    int listener_ = -1;
    int filler_ = -1;
    std::uint16_t port_ = 0;
};

std::size_t open_descriptors() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/self/fd")) {
        ++n;
    }
    return n;
}

TEST_F(HttpClientTest, AConnectThatTimesOutLeavesNoSocketBehind) {
    // Curl closes a socket whose connect timed out without the close callback. Its watch must
    // end with it (the copy would keep the socket open, connecting, for ever), and the next
    // connection, which gets the freed descriptor number, must be read through its own watch.
    server.serve_body("/warm", "hello");
    TestServer other;
    other.serve_body("/after", "hello");
    Unanswering silent;
    http_detail::set_connect_timeout_for_tests(std::chrono::milliseconds(300));
    using Answer = std::expected<Fetched, DownloadError>;
    // One task: every request goes through one multi handle.
    auto [warm, timed_out, before, between, after] = rt.block_on(
        [](HttpClient c, std::string warm_url, std::string silent_url, std::string after_url)
            -> asio::awaitable<
                std::tuple<Answer, Answer, std::size_t, std::size_t, std::optional<Answer>>> {
            // The multi handle and a pooled connection exist before the count.
            auto warm = co_await fetch(c, warm_url);
            const auto before = open_descriptors();
            auto timed_out = co_await fetch(c, silent_url);
            const auto between = open_descriptors();
            auto after =
                co_await with_timeout(std::chrono::seconds(10), fetch(c, std::move(after_url)));
            co_return std::tuple{std::move(warm), std::move(timed_out), before, between,
                                 std::move(after)};
        }(client(), server.url("/warm"), silent.url(), other.url("/after")));
    http_detail::set_connect_timeout_for_tests(std::chrono::milliseconds(0));

    ASSERT_TRUE(warm) << warm.error().to_string();
    ASSERT_FALSE(timed_out);
    EXPECT_TRUE(timed_out.error().is_transient()) << timed_out.error().to_string();
    EXPECT_EQ(between, before) << "a socket of the connect that timed out is still open";
    ASSERT_TRUE(after) << "the next connection was watched through the old socket's copy";
    ASSERT_TRUE(*after) << after->error().to_string();
    EXPECT_EQ((*after)->body, "hello");
}

TEST(ReceiveWindow, FollowsThePartTheRoundTripAndTheFirstSecond) {
    using std::chrono::milliseconds;
    struct Case {
        std::uint64_t part, limit;
        int rtt_ms;
        unsigned growth;
        bool first_second;
        int expected;
    };
    const Case cases[] = {
        {0, 0, 100, 0, false, 0},                      // no limit: the system's own buffer
        {1000000, 1000000, 0, 0, false, 62500},        // a sixteenth of a second's worth
        {1000000, 1000000, 100, 0, false, 162500},     // and a round trip's
        {1000000, 1000000, 0, 3, false, 500000},       // doubled with each growth
        {1000000, 1000000, 100, 8, false, 1000000},    // at most a second's worth
        {100000, 100000, 2000, 0, false, 206250},      // unless the round trip is longer
        {5000000, 5000000, 20, 0, true, 131072},       // the first second: 128 KiB in all
        {625000, 5000000, 20, 0, true, 16384},         // of which one of eight connections' part
        {100, 100, 0, 0, false, 1024},                 // the system's least
        {100000000, 100000000, 0, 8, false, 4 << 20},  // and its most
    };
    for (const auto& c : cases) {
        EXPECT_EQ(http_detail::receive_window(c.part, c.limit, milliseconds(c.rtt_ms), c.growth,
                                              c.first_second),
                  c.expected)
            << c.part << " B/s of " << c.limit << ", " << c.rtt_ms << " ms, grown " << c.growth;
    }
}

struct SlowRead {
    std::string body;
    std::size_t largest_piece = 0;
    std::uint64_t most_waiting = 0;  // bytes arrived and not taken, at the most
};

// Takes a block at a time (the whole block when `whole`, else whatever the oldest block holds),
// giving the transfer time to run ahead before each take.
asio::awaitable<SlowRead> read_slowly(HttpClient client, std::string url, std::size_t block,
                                      bool whole) {
    HttpRequest request{url, {}, block};
    auto response = co_await client.get(std::move(request));
    SlowRead out;
    std::vector<char> piece;
    for (;;) {
        co_await asio::steady_timer(co_await asio::this_coro::executor,
                                    std::chrono::milliseconds(2))
            .async_wait(asio::use_awaitable);
        out.most_waiting = std::max(out.most_waiting, response->body_received() - out.body.size());
        piece.clear();
        const auto state = response->take_body(piece, whole ? block : 1);
        if (state == HttpResponse::BodyState::Data) {
            out.largest_piece = std::max(out.largest_piece, piece.size());
            out.body.append(piece.begin(), piece.end());
            continue;
        }
        if (state == HttpResponse::BodyState::Pending) {
            co_await response->wait_body(whole ? block : 1);
            continue;
        }
        break;
    }
    co_return out;
}

TEST_F(HttpClientTest, SlowConsumerHoldsABoundedBuffer) {
    // The transfer pauses instead of buffering: what waits for the consumer never exceeds a
    // block and the rest of one socket read, whether the block is smaller than a read or larger,
    // and a consumer taking a block at a time never falls further behind.
    const std::size_t read = static_cast<std::size_t>(http_detail::kCurlBufferSize);
    const std::size_t size = 12u << 20;
    server.serve_generated("/big", size, 9);
    for (const std::size_t block : {std::size_t{64} << 10, kBodyBlockSize, std::size_t{1} << 20}) {
        for (const bool whole : {true, false}) {
            const auto got = rt.block_on(read_slowly(client(), server.url("/big"), block, whole));
            EXPECT_EQ(got.body, content_string(9, 0, size)) << block << " " << whole;
            EXPECT_LE(got.largest_piece, block) << block << " " << whole;
            EXPECT_LT(got.most_waiting, block + read) << block << " " << whole;
        }
    }
}

// Reads the body asking for whole blocks, the way a segment worker does; returns the piece
// sizes and the bytes.
asio::awaitable<std::pair<std::vector<std::size_t>, std::string>> read_in_blocks(
    HttpClient client, std::string url, std::size_t block) {
    HttpRequest request{url, {}, block};
    auto response = co_await client.get(std::move(request));
    std::vector<std::size_t> sizes;
    std::string body;
    std::vector<char> piece;
    for (;;) {
        piece.clear();
        const auto state = response->take_body(piece, block);
        if (state == HttpResponse::BodyState::Data) {
            sizes.push_back(piece.size());
            body.append(piece.begin(), piece.end());
            continue;
        }
        if (state == HttpResponse::BodyState::Pending) {
            co_await response->wait_body(block);
            continue;
        }
        break;
    }
    co_return std::pair{sizes, body};
}

TEST_F(HttpClientTest, ConsumerAskingForBlocksGetsWholeBlocks) {
    // A block ends where the piece of curl's that would not fit begins, so it is short of at
    // most one piece (16 KiB); a consumer slower than the network gets it as it is. Never a
    // piece of the block still filling while the body goes on.
    constexpr std::size_t kPiece = 16 * 1024;
    for (const std::size_t block : {kBodyBlockSize, 4 * kBodyBlockSize}) {
        const std::size_t size = 5 * block + 12345;
        server.serve_generated("/blocks", size, 4);
        const auto [sizes, body] =
            rt.block_on(read_in_blocks(client(), server.url("/blocks"), block));
        EXPECT_EQ(body, content_string(4, 0, size)) << block;
        ASSERT_FALSE(sizes.empty());
        for (std::size_t i = 0; i + 1 < sizes.size(); ++i) {
            EXPECT_LE(sizes[i], block) << "piece " << i;
            EXPECT_GT(sizes[i], block - kPiece) << "piece " << i;
        }
        EXPECT_LE(sizes.back(), block);
    }
}

TEST(BodyBlockPool, KeepsTwoBlocksPerLiveQueueAndShrinksWhenTheyEnd) {
    // Blocks given back to the heap and taken anew cost fresh pages, so while transfers run the
    // pool keeps what they may give back and ask for again at once; without them it keeps less.
    using http_detail::BodyQueue;
    const std::vector<char> data(kBodyBlockSize, 'x');
    {
        std::vector<std::unique_ptr<BodyQueue>> queues;
        std::vector<std::vector<char>> taken;
        for (int i = 0; i < 8; ++i) {
            auto& queue = *queues.emplace_back(std::make_unique<BodyQueue>(kBodyBlockSize));
            for (int b = 0; b < 3; ++b) {
                queue.append(data.data(), data.size());
            }
            while (!queue.empty()) {
                queue.take(taken.emplace_back());
            }
        }
        for (auto& block : taken) {
            BodyQueue::release_block(std::move(block));
        }
        EXPECT_EQ(BodyQueue::pooled_bytes(), 16 * kBodyBlockSize);
    }
    EXPECT_LE(BodyQueue::pooled_bytes(), std::size_t{2} << 20);
}

TEST(ProxyText, Addresses) {
    struct Case {
        std::string text;
        std::string address;
    };
    const Case cases[] = {
        {"127.0.0.1:3128", "http://127.0.0.1:3128"},
        {"proxy.local:8080", "http://proxy.local:8080"},
        {"socks5h://h", "socks5h://h:1080"},
        {"socks4a://h", "socks4a://h:1080"},
        {"http://h", "http://h:80"},
        {"https://h", "https://h:443"},
        {"http://user:pw@h:3128", "http://user:pw@h:3128"},
        {"user:pw@h:3128", "http://user:pw@h:3128"},
    };
    for (const auto& c : cases) {
        auto a = proxy_address(c.text);
        ASSERT_TRUE(a) << c.text << ": " << a.error();
        EXPECT_EQ(*a, c.address) << c.text;
    }
    // Unparsable, or of a scheme no transfer can go through; a scheme without a host is not read
    // as a host of that name.
    for (const char* text : {"http://[::1", "socks9://h:1", "ftp://h:1", "file:///etc/passwd",
                             "FILE:///tmp", "file:/etc/passwd", "ftp:\\\\h", "socks5://"}) {
        EXPECT_FALSE(proxy_address(text))
            << text << " taken as " << proxy_address(text).value_or("");
        auto bad = build_http_client(std::string_view(text));
        ASSERT_FALSE(bad) << text;
        EXPECT_TRUE(bad.error().to_string().starts_with("network error: "))
            << bad.error().to_string();
        EXPECT_EQ(bad.error().http_error()->kind, HttpErrorKind::Build);
    }
}

TEST(ProxyText, EnvironmentOnlyWithoutSetting) {
    ::setenv("HTTP_PROXY", "127.0.0.1:3128", 1);
    ::setenv("https_proxy", "socks5h://10.0.0.1", 1);
    ::setenv("NO_PROXY", "internal.example, .corp", 1);
    for (std::optional<std::string_view> text :
         {std::optional<std::string_view>(), std::optional<std::string_view>(""),
          std::optional<std::string_view>("  \t ")}) {
        auto client = build_http_client(text);
        ASSERT_TRUE(client);
        EXPECT_EQ(client->proxy_for("http://example.com/"), "http://127.0.0.1:3128");
        EXPECT_EQ(client->proxy_for("https://example.com/"), "socks5h://10.0.0.1:1080");
        EXPECT_EQ(client->proxy_for("http://internal.example/"), "");
        EXPECT_EQ(client->proxy_for("http://a.corp/"), "");
    }
    auto configured = build_http_client(std::string_view(" socks5://127.0.0.1:9 "));
    ASSERT_TRUE(configured);
    EXPECT_EQ(configured->proxy_for("http://internal.example/"), "socks5://127.0.0.1:9");
    ::unsetenv("HTTP_PROXY");
    ::unsetenv("https_proxy");
    ::unsetenv("NO_PROXY");
}

TEST(Urls, Origins) {
    struct Case {
        const char* a;
        const char* b;
        bool same;
    };
    const Case cases[] = {
        {"https://example.com/a", "https://EXAMPLE.com:443/b?q", true},
        {"http://example.com:80/a", "http://example.com/b", true},
        {"https://example.com/a", "http://example.com/b", false},
        {"http://example.com/a", "https://example.com/b", false},
        {"https://example.com/a", "https://cdn.example.com/b", false},
        {"http://example.com/a", "http://example.com:8080/a", false},
        {"http://127.0.0.1:8000/a", "http://127.0.0.1:8001/a", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(same_origin(*parse_url(c.a), *parse_url(c.b)), c.same) << c.a << " " << c.b;
    }
}

}  // namespace
}  // namespace quillmar::core
