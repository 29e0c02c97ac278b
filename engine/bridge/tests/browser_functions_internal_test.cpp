// Browser requests: the request handler with the UI's incoming stream, the answers, the wait
// for them, and the whole path from the pipe client through the real socket server to the
// stream and back, with a real manager.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "core/async/clock.hpp"
#include "core/async/runtime.hpp"
#include "engine/api/codec.hpp"
#include "engine/bridge/dispatch.hpp"
#include "engine/bridge/functions/browser_requests.hpp"
#include "engine/bridge/functions/system_manager.hpp"
#include "engine/bridge/messaging.hpp"
#include "engine/bridge/tests/functions_harness.hpp"
#include "engine/runtime_api/manager_probe.hpp"
#include "ipc/client.hpp"
#include "ipc/names.hpp"
#include "ipc/tests/process_helpers.hpp"

namespace quillmar::engine::bridge::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using api::IncomingKind;
using api::IncomingReply;
using api::IncomingRequest;

// The post function of the streams made here, onto the recorded ports.
bool post_event(std::int64_t port, std::vector<std::uint8_t> message, MessageKind) {
    return Ports::deliver(port, std::move(message));
}

// A port that refuses posts.
std::int64_t open_closed() {
    const std::int64_t port = Ports::instance().open();
    Ports::instance().close(port);
    return port;
}

IncomingRequest item_of(const Bytes& message) {
    EXPECT_EQ(message.at(0), 0);  // success
    api::Reader in(std::span<const std::uint8_t>(message).subspan(1));
    return api::decode<IncomingRequest>(in);
}

ipc::Response answered(bool use_browser) {
    return ipc::Response{true, std::nullopt, "0.1.0", use_browser};
}
ipc::Response refused(const char* text) {
    return ipc::Response{false, text, std::nullopt, false};
}

ipc::Request download_of(std::string url) {
    ipc::DownloadRequest download;
    download.url = std::move(url);
    return ipc::Request::download(download);
}

class BrowserRequestsTest : public ::testing::Test {
  protected:
    // A fresh UI stream on an open port.
    std::int64_t open_stream() {
        const std::int64_t port = Ports::instance().open();
        (void)watch_incoming(EventSink(port, &post_event));
        return port;
    }

    std::future<ipc::Response> handle(ipc::Request request) {
        std::promise<ipc::Response> promise;
        auto future = promise.get_future();
        asio::co_spawn(
            runtime_.make_strand(),
            [request = std::move(request),
             promise = std::move(promise)]() mutable -> asio::awaitable<void> {
                promise.set_value(co_await handle_ipc_request(std::move(request)));
            },
            asio::detached);
        return future;
    }

    // Hands `request` in, waits for the item on `port`, answers it with `reply`.
    std::pair<IncomingRequest, ipc::Response> round_trip(std::int64_t port, ipc::Request request,
                                                         std::optional<IncomingReply> reply) {
        const std::size_t before = Ports::instance().wait(port, 0).size();
        auto response = handle(std::move(request));
        auto items = Ports::instance().wait(port, before + 1);
        EXPECT_EQ(items.size(), before + 1);
        if (items.size() != before + 1) {
            return {};
        }
        IncomingRequest item = item_of(items.back());
        if (reply) {
            EXPECT_TRUE(respond_incoming(item.id, *reply));
        }
        EXPECT_EQ(response.wait_for(10s), std::future_status::ready);
        return {item, response.get()};
    }

    core::Runtime runtime_{core::RuntimeOptions{.worker_threads = 2, .blocking_threads = 1}};
};

TEST_F(BrowserRequestsTest, RequestsWithoutAUiStreamOrWithARefusedPost) {
    // The UI's port refuses posts (as before the UI opened its stream, or once it is closed).
    (void)watch_incoming(EventSink(open_closed(), &post_event));
    EXPECT_EQ(handle(ipc::Request::ping()).get(), answered(false));
    EXPECT_EQ(handle(ipc::Request::show()).get(), refused(starting_text));
    EXPECT_EQ(handle(download_of("https://e.test/a")).get(), refused(starting_text));
    // Links the engine does not take reach nobody.
    for (const char* url : {"HTTPS://e.test/a", "ftp://e.test/a", " Http://e.test", "e.test/a"}) {
        EXPECT_EQ(handle(download_of(url)).get(), refused(only_http_text)) << url;
    }
}

TEST_F(BrowserRequestsTest, DownloadRequestsAsTheUiSeesThem) {
    const std::int64_t port = open_stream();
    struct Case {
        ipc::DownloadRequest sent;
        IncomingRequest seen;  // id left out of the comparison
    };
    const auto request = [](std::string url) {
        ipc::DownloadRequest r;
        r.url = std::move(url);
        return r;
    };
    std::vector<Case> cases;
    {
        // Blanks around the link go; "http://" alone passes the check.
        Case c{request(" \t https://e.test/a b \u3000"), {}};
        c.seen.url = "https://e.test/a b";
        cases.push_back(c);
        c = Case{request("http://"), {}};
        c.seen.url = "http://";
        cases.push_back(c);
    }
    {
        // A blank file name is none; one with text arrives as the download would take it.
        // Headers trimmed, in the order Cookie, Referer, User-Agent, blank ones left out.
        Case c{request("https://e.test/f"), {}};
        c.sent.file_name = "  a b.zip ";
        c.sent.user_agent = " Agent/1 ";
        c.sent.referrer = "\u00a0https://e.test/page";
        c.sent.cookies = "a=1; b=2";
        c.sent.size = 1234;
        c.sent.mime = "application/zip";
        c.sent.source = "context_menu";
        c.seen.url = "https://e.test/f";
        c.seen.file_name = "a b.zip";
        c.seen.headers = {
            {"Cookie", "a=1; b=2"}, {"Referer", "https://e.test/page"}, {"User-Agent", "Agent/1"}};
        c.seen.size = 1234;
        c.seen.browser_can_download = true;
        cases.push_back(c);
    }
    {
        Case c{request("https://e.test/g"), {}};
        c.sent.file_name = " \u2003 ";
        c.sent.cookies = "";
        c.sent.referrer = "   ";
        c.sent.source = "Browser";
        c.seen.url = "https://e.test/g";
        cases.push_back(c);
        c.sent.source = "browser";
        c.seen.browser_can_download = true;
        cases.push_back(c);
        // A size beyond the signed range is no size, not a negative one.
        c.sent.size = 0xFFFF'FFFF'FFFF'FFFFull;
        cases.push_back(c);
    }
    {
        // What the page proposes, cleaned: no marks that reorder the shown text, no folders,
        // no ending that another download's side file has.
        const std::pair<const char*, const char*> names[] = {
            {"invoice\u202Efdp.exe", "invoicefdp.exe"},
            {"a\u061Cb.pdf", "ab.pdf"},
            {"../../x/report?.pdf", "report_.pdf"},
            {"x.qmpart", "x_qmpart"},
        };
        for (const auto& [sent, seen] : names) {
            Case c{request("https://e.test/n"), {}};
            c.sent.file_name = sent;
            c.seen.url = "https://e.test/n";
            c.seen.file_name = seen;
            cases.push_back(c);
        }
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sent.url);
        auto [item, response] =
            round_trip(port, ipc::Request::download(c.sent), IncomingReply::accepted);
        IncomingRequest expected = c.seen;
        expected.id = item.id;
        expected.kind = IncomingKind::download;
        EXPECT_GT(item.id, 0);
        EXPECT_EQ(item, expected);
        EXPECT_EQ(response, answered(false));
    }
}

TEST_F(BrowserRequestsTest, AnswersAndIds) {
    const std::int64_t port = open_stream();
    const auto download = download_of("https://e.test/x");

    auto [first, accepted] = round_trip(port, download, IncomingReply::accepted);
    EXPECT_EQ(accepted, answered(false));
    auto [second, cancelled] = round_trip(port, download, IncomingReply::cancelled);
    EXPECT_EQ(cancelled, answered(false));
    EXPECT_EQ(second.id, first.id + 1);
    auto [third, browser] = round_trip(port, download, IncomingReply::use_browser);
    EXPECT_EQ(browser, answered(true));

    // A request the UI cannot take still uses up its id.
    (void)watch_incoming(EventSink(open_closed(), &post_event));
    EXPECT_EQ(handle(download).get(), refused(starting_text));
    const std::int64_t next_port = open_stream();
    // The earlier stream was closed when the new one came.
    const auto closed = Ports::instance().wait(port, 4);
    ASSERT_EQ(closed.size(), 4u);
    EXPECT_EQ(closed.back(), Bytes{2});

    auto response = handle(download);
    auto items = Ports::instance().wait(next_port, 1);
    ASSERT_EQ(items.size(), 1u);
    const IncomingRequest fourth = item_of(items[0]);
    EXPECT_EQ(fourth.id, third.id + 2);
    // Answers for unknown ids, for id 0 and for a request already answered change nothing.
    EXPECT_TRUE(respond_incoming(0, IncomingReply::accepted));
    EXPECT_TRUE(respond_incoming(first.id, IncomingReply::use_browser));
    EXPECT_TRUE(respond_incoming(fourth.id + 100, IncomingReply::use_browser));
    EXPECT_EQ(response.wait_for(50ms), std::future_status::timeout);
    EXPECT_TRUE(respond_incoming(fourth.id, IncomingReply::cancelled));
    EXPECT_TRUE(respond_incoming(fourth.id, IncomingReply::use_browser));
    EXPECT_EQ(response.get(), answered(false));
}

TEST_F(BrowserRequestsTest, ShowReachesTheStreamWithoutAnId) {
    const std::int64_t port = open_stream();
    auto response = handle(ipc::Request::show());
    EXPECT_EQ(response.get(), answered(false));
    auto items = Ports::instance().wait(port, 1);
    ASSERT_EQ(items.size(), 1u);
    IncomingRequest expected;
    expected.id = 0;
    expected.kind = IncomingKind::show_window;
    EXPECT_EQ(item_of(items[0]), expected);
}

TEST(BrowserRequestsWait, NoAnswerInTimeLetsTheBrowserDownload) {
    core::ClockOverride clock(100'000.0);  // the 1800 s wait takes 18 ms
    core::Runtime runtime(core::RuntimeOptions{.worker_threads = 2, .blocking_threads = 1});
    const std::int64_t port = Ports::instance().open();
    (void)watch_incoming(EventSink(port, &post_event));
    auto response = runtime.block_on(handle_ipc_request(download_of("https://e.test/late")));
    EXPECT_EQ(response, answered(true));
    auto items = Ports::instance().wait(port, 1);
    ASSERT_EQ(items.size(), 1u);
    // The late answer finds nobody waiting.
    EXPECT_TRUE(respond_incoming(item_of(items[0]).id, IncomingReply::accepted));
}

// The whole path with the real manager: the pipe client, the socket server started by
// watch_incoming, the UI's stream, and the answer through the dispatcher.
class BrowserRequestsEndToEndTest : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directory(folder_ / "run");
        fs::permissions(folder_ / "run", fs::perms::owner_all, fs::perm_options::replace);
        ::setenv("XDG_RUNTIME_DIR", (folder_ / "run").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (folder_ / "config").c_str(), 1);
        ::setenv("USERNAME", "topics.test", 1);
        store_post_function(&Ports::post);
    }

    quillmar::testing::TempFolder folder_{"quillmar-functions-"};
};

TEST_F(BrowserRequestsEndToEndTest, FromThePipeClientToTheUiAndBack) {
    // Before the manager: an error, no server, and the stream waits in its slot, open.
    const auto [early_reply, early_stream] = open_stream(42);
    auto early = Ports::instance().wait(early_reply, 1);
    ASSERT_EQ(early.size(), 1u);
    EXPECT_EQ(early[0][0], 1);
    EXPECT_TRUE(Ports::instance().now(early_stream).empty());
    EXPECT_EQ(ipc::send_ipc_request(ipc::Request::ping(), 0s).error().kind,
              ipc::IoErrorKind::not_found);

    ASSERT_TRUE(init_manager((folder_ / "data").string(), (folder_ / "downloads").string()));
    const auto [first_reply, first_stream] = open_stream(42);
    EXPECT_EQ(Ports::instance().wait(first_reply, 1), std::vector<Bytes>{Bytes{0}});
    // The new stream takes the slot; only now does the early one get its close message.
    EXPECT_EQ(Ports::instance().wait_closed(early_stream), std::vector<Bytes>{Bytes{2}});

    auto ping = ipc::send_ipc_request(ipc::Request::ping(), 1s);
    ASSERT_TRUE(ping) << ping.error().description;
    EXPECT_EQ(*ping, answered(false));
    auto show = ipc::send_ipc_request(ipc::Request::show(), 1s);
    ASSERT_TRUE(show) << show.error().description;
    EXPECT_EQ(*show, answered(false));
    ASSERT_EQ(Ports::instance().wait(first_stream, 1).size(), 1u);

    // A second subscription replaces the first stream; the server is not started again.
    const auto [second_reply, second_stream] = open_stream(42);
    EXPECT_EQ(Ports::instance().wait(second_reply, 1), std::vector<Bytes>{Bytes{0}});
    EXPECT_EQ(Ports::instance().wait(first_stream, 2).back(), Bytes{2});

    ipc::DownloadRequest download;
    download.url = "https://e.test/file.iso";
    download.cookies = "s=1";
    download.source = "browser";
    auto waiting = std::async(std::launch::async, [&] {
        return ipc::send_ipc_request(ipc::Request::download(download), 1s);
    });
    auto items = Ports::instance().wait(second_stream, 1);
    ASSERT_EQ(items.size(), 1u);
    const IncomingRequest item = item_of(items[0]);
    EXPECT_EQ(item.url, "https://e.test/file.iso");
    EXPECT_EQ(item.headers, (std::vector<api::HttpHeader>{{"Cookie", "s=1"}}));
    EXPECT_TRUE(item.browser_can_download);
    EXPECT_EQ(call_sync(25, encode(item.id, IncomingReply::use_browser)), Bytes{0});
    auto reply = waiting.get();
    ASSERT_TRUE(reply) << reply.error().description;
    EXPECT_EQ(*reply, answered(true));
    EXPECT_EQ(Ports::instance().wait(first_stream, 2).size(), 2u);  // nothing more for the old one
}

}  // namespace
}  // namespace quillmar::engine::bridge::testing
