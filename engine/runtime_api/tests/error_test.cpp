/*
 * Tests error text layout, `Error` context chaining, the `EventSink` close-on-last-release rule
 * and the outcomes of awaiting an engine task. The `EventSink` tests post through `record`, which
 * appends to a shared global vector under a mutex and answers with the global `accept_posts`, so
 * each of those tests clears `recorded` and sets `accept_posts` before it starts.
 * `run_engine_task` runs the work on a one-thread pool while the awaiting coroutine runs on a
 * separate `io_context`, and hands back the result through a future.
 */
#include "engine/runtime_api/error.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>

#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/runtime_api/engine_task.hpp"
#include "engine/runtime_api/event_sink.hpp"

namespace quillmar::engine {
namespace {

// One table row of the layout test; `what` names the row in the failure trace.
struct FormatCase {
    const char* what;
    std::string message;
    std::vector<std::string> causes;
    std::string backtrace;
    std::string expected;
};

// The expected texts show the rules: a single cause has no index, several causes are numbered from
// 0, continuation lines of a cause are indented to line up under its text, trailing blank lines of
// a backtrace are dropped, and a backtrace that starts with its own "stack backtrace:" line still
// gets only one "Stack backtrace:" heading.
TEST(EngineErrorText, LaysOutMessageCausesAndStack) {
    const std::vector<FormatCase> cases = {
        {"no cause", "no download 5", {}, "", "no download 5"},
        {"one cause",
         "copying to /b",
         {"disk full"},
         "",
         "copying to /b\n\nCaused by:\n    disk full"},
        {"two causes",
         "outer",
         {"middle", "inner"},
         "",
         "outer\n\nCaused by:\n    0: middle\n    1: inner"},
        {"three causes", "a", {"b", "c", "d"}, "", "a\n\nCaused by:\n    0: b\n    1: c\n    2: d"},
        {"two-line cause among several",
         "a",
         {"b\nsecond", "c"},
         "",
         "a\n\nCaused by:\n    0: b\n       second\n    1: c"},
        {"two-line single cause", "a", {"b\nsecond"}, "", "a\n\nCaused by:\n    b\n    second"},
        {"multi-line message", "line one\nline two", {}, "", "line one\nline two"},
        {"stack", "a", {}, "   0: f\n   1: g\n\n", "a\n\nStack backtrace:\n   0: f\n   1: g"},
        {"stack with its own heading",
         "a",
         {"b"},
         "stack backtrace:\n   0: f\n",
         "a\n\nCaused by:\n    b\n\nStack backtrace:\n   0: f"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(format_engine_error(c.message, c.causes, c.backtrace), c.expected);
    }
}

// Indices are padded to the width of the largest one, so " 9:" and "10:" end in the same column:
// four spaces before 9, three before 10.
TEST(EngineErrorText, TwelveCausesKeepTheIndexRightAligned) {
    std::vector<std::string> causes(12, "x");
    std::string text = format_engine_error("m", causes, "");
    EXPECT_NE(text.find("\n    9: x\n   10: x\n   11: x"), std::string::npos) << text;
}

// Each `context` call makes its text the new message and pushes the old message to the front of
// the causes; `one_line` joins message and causes with ": ".
TEST(ErrorValue, ContextWrapsOutermostFirst) {
    Error inner("permission denied (os error 13)");
    Error outer = Error(inner).context("removing /a").context("moving the download");
    EXPECT_EQ(outer.message(), "moving the download");
    EXPECT_EQ(outer.causes(),
              (std::vector<std::string>{"removing /a", "permission denied (os error 13)"}));
    EXPECT_EQ(outer.one_line(),
              "moving the download: removing /a: permission denied (os error 13)");
    // Capture is off in this process: the text has no stack section.
    EXPECT_EQ(outer.engine_error_text(),
              "moving the download\n\nCaused by:\n    0: removing /a\n"
              "    1: permission denied (os error 13)");
}

// A successful result passes through unchanged; only a failure gets the new outer message.
TEST(ErrorValue, WithContextLeavesSuccessAlone) {
    Result<int> ok = 3;
    EXPECT_EQ(with_context(ok, "x").value(), 3);
    Result<int> failed = std::unexpected(Error("inner"));
    auto wrapped = with_context(failed, "outer");
    ASSERT_FALSE(wrapped);
    EXPECT_EQ(wrapped.error().message(), "outer");
}

// ---- EventSink ---------------------------------------------------------------------------------

struct Recorded {
    std::int64_t port;
    std::vector<std::uint8_t> bytes;
    MessageKind kind;
};
// Shared by every `EventSink` test through `record`; the mutex covers posts that may come from
// another thread.
std::mutex recorded_mutex;
std::vector<Recorded> recorded;
// What `record` answers, standing in for whether the UI took the message.
bool accept_posts = true;

bool record(std::int64_t port, std::vector<std::uint8_t> message, MessageKind kind) {
    std::lock_guard lock(recorded_mutex);
    recorded.push_back({port, std::move(message), kind});
    return accept_posts;
}

// The close is posted only when `copy`, the last holder, is destroyed at the end of the block, not
// by `sink.release()`, so three messages arrive in order: two items and then the single close byte
// on port 77.
TEST(EventSinkTest, LastReleaseClosesTheStreamOnce) {
    recorded.clear();
    accept_posts = true;
    {
        EventSink sink(77, &record);
        EventSink copy = sink;
        EXPECT_TRUE(sink.add(api::PowerAction::sleep));
        sink.release();
        EXPECT_TRUE(recorded.size() == 1) << "a copy still holds the stream";
        EXPECT_TRUE(copy.add(std::vector<api::HttpHeader>{}));
    }
    ASSERT_EQ(recorded.size(), 3u);
    EXPECT_EQ(recorded[0].bytes, (std::vector<std::uint8_t>{0, 2, 0, 0, 0}));
    EXPECT_EQ(recorded[0].kind, MessageKind::stream_item);
    EXPECT_EQ(recorded[1].bytes, (std::vector<std::uint8_t>{0, 0, 0, 0, 0}));
    EXPECT_EQ(recorded[2].bytes, (std::vector<std::uint8_t>{2}));
    EXPECT_EQ(recorded[2].kind, MessageKind::close_stream);
    EXPECT_EQ(recorded[2].port, 77);
}

// With `record` refusing, `add` returns false but the sink stays held; `release` still posts the
// close, and afterwards `add` returns false without posting. `accept_posts` is restored at the end
// because it is global.
TEST(EventSinkTest, FailedAddKeepsTheStreamOpen) {
    recorded.clear();
    accept_posts = false;
    EventSink sink(5, &record);
    EXPECT_FALSE(sink.add(api::PowerAction::nothing));
    EXPECT_FALSE(sink.released());
    EXPECT_EQ(recorded.size(), 1u);
    sink.release();
    EXPECT_EQ(recorded.size(), 2u);
    EXPECT_EQ(recorded.back().kind, MessageKind::close_stream);
    EXPECT_FALSE(sink.add(api::PowerAction::nothing)) << "a released holder posts nothing";
    EXPECT_EQ(recorded.size(), 2u);
    accept_posts = true;
}

// ---- engine tasks ------------------------------------------------------------------------------

Result<std::string> run_engine_task(auto work) {
    // Must be constructed before the coroutine captures it by reference; `bridge_side.run()`
    // returns once the spawned coroutine finishes, so `future.get()` never blocks.
    asio::thread_pool engine_runtime(1);
    asio::io_context bridge_side;
    auto future = asio::co_spawn(
        bridge_side,
        [&]() -> asio::awaitable<Result<std::string>> {
            co_return co_await await_engine_task<std::string>(engine_runtime.get_executor(),
                                                              std::move(work));
        },
        asio::use_future);
    bridge_side.run();
    return future.get();
}

// An `Error` result comes back unchanged, a thrown `std::exception` becomes "task N panicked with
// message" plus its quoted `what()` with no causes, and any other thrown value gives only "task N
// panicked".
TEST(EngineTask, OutcomesAndRuntimeTexts) {
    auto value = run_engine_task([]() -> asio::awaitable<Result<std::string>> { co_return "ok"; });
    EXPECT_EQ(value.value(), "ok");

    auto error = run_engine_task([]() -> asio::awaitable<Result<std::string>> {
        co_return std::unexpected(Error("the download has not finished"));
    });
    ASSERT_FALSE(error);
    EXPECT_EQ(error.error().message(), "the download has not finished");

    auto thrown = run_engine_task([]() -> asio::awaitable<Result<std::string>> {
        throw std::runtime_error("bad \"state\"\n");
        co_return "unreached";
    });
    ASSERT_FALSE(thrown);
    const std::string& text = thrown.error().message();
    EXPECT_TRUE(text.starts_with("task ")) << text;
    EXPECT_TRUE(text.ends_with(" panicked with message \"bad \\\"state\\\"\\n\"")) << text;
    EXPECT_TRUE(thrown.error().causes().empty());

    auto silent = run_engine_task([]() -> asio::awaitable<Result<std::string>> {
        throw 42;
        co_return "unreached";
    });
    ASSERT_FALSE(silent);
    EXPECT_TRUE(silent.error().message().ends_with(" panicked")) << silent.error().message();

    // Each task has its own number.
    std::uint64_t a = next_task_number();
    EXPECT_GT(next_task_number(), a);
}

TEST(EngineTask, Texts) {
    EXPECT_EQ(task_panicked_text(7, std::string("boom")), "task 7 panicked with message \"boom\"");
    EXPECT_EQ(task_panicked_text(7, std::nullopt), "task 7 panicked");
    EXPECT_EQ(task_cancelled_text(8), "task 8 was cancelled");
    EXPECT_EQ(quoted(std::string("a\\b\t\x01", 5)), "\"a\\\\b\\t\\u{1}\"");
}

// A panic message is quoted as the pipe reader quotes a string in its refusals: C1 controls
// (U+0080-U+009F) are control characters too.
TEST(EngineTask, QuotesControlCharactersAsTheReaderDoes) {
    // U+0085 and U+009F are escaped like DEL, NBSP (U+00A0) is left as it is, and NUL becomes \0;
    // the NUL input needs the explicit length because a plain literal would end before it.
    const std::pair<std::string, std::string> cases[] = {
        {"\xC2\x85", "\"\\u{85}\""},
        {"a\xC2\x9F"
         "b",
         "\"a\\u{9f}b\""},
        {"\x7F\xC2\xA0", "\"\\u{7f}\xC2\xA0\""},  // NBSP is no control character
        {std::string("\0", 1), "\"\\0\""},
    };
    // Each case is checked both on its own and inside the panic text, so both use the same
    // quoting.
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(quoted(text), expected) << text;
        EXPECT_EQ(task_panicked_text(1, text), "task 1 panicked with message " + expected);
    }
}

}  // namespace
}  // namespace quillmar::engine
