// Posting, the shutdown callback and the worker pool, tested inside the process on the bridge's
// own objects, so that each step can be observed as it happens.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/bridge/messaging.hpp"
#include "engine/bridge/runtime.hpp"

namespace quillmar::engine::bridge {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Guards the state below, which receive fills from whatever thread posts; SetUp resets received
// and port_open between tests, but seen_finalizer keeps its last value.
std::mutex received_mutex;
std::vector<std::pair<std::int64_t, Bytes>> received;
QuillmarFinalizer seen_finalizer = nullptr;
bool port_open = true;

// The post function the tests install: with the port closed it returns false without calling the
// finalizer; otherwise it copies the bytes, records the finalizer and calls it with the peer to
// release the buffer, as the UI runtime does.
bool receive(std::int64_t port, const QuillmarMessage* message) {
    std::lock_guard lock(received_mutex);
    if (!port_open) {
        return false;
    }
    received.emplace_back(port, Bytes(message->data, message->data + message->length));
    seen_finalizer = message->finalizer;
    message->finalizer(nullptr, message->peer);
    return true;
}

class Messaging : public ::testing::Test {
  protected:
    // Each test starts from an empty record and an open port, and receive is stored again because
    // a test may have stored nullptr.
    void SetUp() override {
        received.clear();
        port_open = true;
        store_post_function(&receive);
    }
};

// Captures stdout around one post of the bytes {1, 2, 3}, so a test can check whether a warning
// was printed; the post's result comes back through result.
std::string posting_output(std::int64_t port, MessageKind kind, bool* result) {
    ::testing::internal::CaptureStdout();
    *result = post_message(port, Bytes{1, 2, 3}, kind);
    return ::testing::internal::GetCapturedStdout();
}

TEST_F(Messaging, AcceptedPostsHandOverTheBytesWithTheExportedFinalizer) {
    bool ok = false;
    EXPECT_EQ(posting_output(9, MessageKind::reply, &ok), "");
    EXPECT_TRUE(ok);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0], (std::pair<std::int64_t, Bytes>{9, {1, 2, 3}}));
    EXPECT_EQ(seen_finalizer, &bridge_free_typed_buffer);
}

TEST_F(Messaging, LostMessagesAreFreedAndOnlyRepliesAndClosesWarn) {
    // Two ways a post fails: the port refuses (stored) or no post function is stored. In both,
    // reply and close_stream print a warning, stream_item prints nothing, and every post returns
    // false.
    for (bool stored : {true, false}) {
        SCOPED_TRACE(stored ? "port refuses" : "no post function");
        if (stored) {
            port_open = false;
        } else {
            store_post_function(nullptr);
        }
        bool ok = true;
        EXPECT_NE(posting_output(4, MessageKind::reply, &ok).find("warning"), std::string::npos);
        EXPECT_FALSE(ok);
        EXPECT_NE(posting_output(4, MessageKind::close_stream, &ok).find("warning"),
                  std::string::npos);
        EXPECT_FALSE(ok);
        EXPECT_EQ(posting_output(4, MessageKind::stream_item, &ok), "");
        EXPECT_FALSE(ok);
    }
    EXPECT_TRUE(received.empty());
}

TEST_F(Messaging, AfterTheLastShutdownCallbackEveryPostSucceedsAndDeliversNothing) {
    // Each callback stands for one live UI runtime: after the first is called, one is left, so a
    // post still reaches receive.
    QuillmarFinalizer first = create_shutdown_callback();
    QuillmarFinalizer second = create_shutdown_callback();
    first(nullptr, nullptr);
    EXPECT_TRUE(post_message(1, Bytes{0}, MessageKind::reply));
    EXPECT_EQ(received.size(), 1u) << "one UI runtime is still alive";

    second(nullptr, nullptr);
    second(nullptr, nullptr);  // a stray extra call changes nothing
    bool ok = false;
    for (MessageKind kind :
         {MessageKind::reply, MessageKind::stream_item, MessageKind::close_stream}) {
        EXPECT_EQ(posting_output(2, kind, &ok), "");
        EXPECT_TRUE(ok);
    }
    EXPECT_EQ(received.size(), 1u);

    // An event sink's items count as delivered too, so a stream pump would keep running.
    {
        // The sink posts on port 3 through post_message, so its add reports what post_message
        // returns.
        EventSink sink(3, &post_message);
        EXPECT_TRUE(sink.add(api::PowerAction::sleep));
    }
    EXPECT_EQ(received.size(), 1u);
}

TEST(WorkerPoolTest, OneThreadRunsJobsInQueueOrder) {
    WorkerPool pool(1);
    std::vector<int> order;
    std::promise<void> done;
    // With one thread the jobs run one at a time in submission order; waiting on the last job's
    // promise means all 50 earlier jobs have written order before it is compared.
    for (int i = 0; i < 50; ++i) {
        pool.submit([&order, i] { order.push_back(i); });
    }
    pool.submit([&done] { done.set_value(); });
    done.get_future().wait();
    std::vector<int> expected(50);
    for (int i = 0; i < 50; ++i) {
        expected[i] = i;
    }
    EXPECT_EQ(order, expected);
}

TEST(WorkerPoolTest, AThrowingJobDoesNotStopItsThread) {
    WorkerPool pool(1);
    std::thread::id thrower;
    std::promise<std::thread::id> next;
    pool.submit([&thrower] {
        thrower = std::this_thread::get_id();
        throw std::runtime_error("job failed");
    });
    pool.submit([&next] { next.set_value(std::this_thread::get_id()); });
    // The job after the throw runs, and on the same thread: the pool neither lost nor replaced it.
    EXPECT_EQ(next.get_future().get(), thrower);
}

TEST(BridgeRuntimeTest, HasOneWorkerPerProcessor) {
    // hardware_concurrency may return 0, so one worker is the floor; the second check shows
    // bridge_runtime returns the same object on every call.
    unsigned expected = std::max(1u, std::thread::hardware_concurrency());
    EXPECT_EQ(bridge_runtime().pool().thread_count(), expected);
    EXPECT_EQ(&bridge_runtime(), &bridge_runtime());
}

}  // namespace
}  // namespace quillmar::engine::bridge
