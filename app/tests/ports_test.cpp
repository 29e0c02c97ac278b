// Ports and streams fed through the very post function the engine calls, from another thread,
// with messages whose finalizer counts how often the UI gave them back.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QObject>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "app/src/api/ports.hpp"
#include "app/src/api/stream.hpp"
#include "engine/api/codec.hpp"

namespace quillmar::ui {
namespace {

std::atomic<int> finalized{0};

void countingFinalizer(void*, void* peer) {
    std::free(peer);
    finalized.fetch_add(1);
}

// Posts `bytes` as the engine does: a malloc'd copy handed over without a further copy.
bool postFromEngine(std::int64_t port, const std::vector<std::uint8_t>& bytes) {
    auto* data = static_cast<std::uint8_t*>(std::malloc(bytes.size()));
    std::memcpy(data, bytes.data(), bytes.size());
    QuillmarMessage message{data, static_cast<std::int32_t>(bytes.size()), data,
                            &countingFinalizer};
    bool taken = false;
    std::thread engine([&] { taken = PortRegistry::post(port, &message); });
    engine.join();
    if (!taken) {
        std::free(data);  // refused: the engine keeps and releases its bytes
    }
    return taken;
}

void drainEvents() {
    for (int i = 0; i < 5; ++i) {
        QCoreApplication::processEvents();
    }
}

TEST(UiPorts, ItemsBeforeTheListenerArriveInOrderAndEveryMessageIsReleased) {
    const int before = finalized.load();
    auto stream = Stream<PowerAction>::open(true);
    ASSERT_TRUE(postFromEngine(stream.port(), wire::success_message(PowerAction::sleep)));
    ASSERT_TRUE(postFromEngine(stream.port(), wire::success_message(PowerAction::exit_app)));
    drainEvents();  // handled and held back: nobody listens yet
    ASSERT_TRUE(postFromEngine(stream.port(), wire::success_message(PowerAction::shut_down)));

    std::vector<PowerAction> seen;
    bool ended = false;
    QObject context;
    stream.listen(
        &context, [&](PowerAction a) { seen.push_back(a); }, [](const ApiError&) { ADD_FAILURE(); },
        [&] { ended = true; });
    ASSERT_TRUE(postFromEngine(stream.port(), wire::close_stream_message()));
    drainEvents();
    EXPECT_EQ(seen, (std::vector<PowerAction>{PowerAction::sleep, PowerAction::exit_app,
                                              PowerAction::shut_down}));
    EXPECT_TRUE(ended);
    EXPECT_FALSE(PortRegistry::instance().isOpen(stream.port()));
    EXPECT_EQ(finalized.load() - before, 4);
    // The port is closed: a late post is refused and stays the engine's to release.
    EXPECT_FALSE(postFromEngine(stream.port(), wire::success_message(PowerAction::sleep)));
    EXPECT_EQ(finalized.load() - before, 4);
}

TEST(UiPorts, AnErrorOrABadItemEndsTheStreamAfterTheListenerSawIt) {
    struct Case {
        const char* what;
        std::vector<std::uint8_t> message;
        ApiErrorKind kind;
    };
    const std::vector<Case> cases = {
        {"engine error", wire::text_message(wire::ReplyAction::error, "the tools are gone"),
         ApiErrorKind::engine},
        {"panic", wire::text_message(wire::ReplyAction::panic, "boom"), ApiErrorKind::panic},
        {"enum out of range", {0x00, 0x09, 0x00, 0x00, 0x00}, ApiErrorKind::range},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto stream = Stream<PowerAction>::open(true);
        std::vector<PowerAction> seen;
        std::vector<ApiErrorKind> errors;
        int ended = 0;
        QObject context;
        stream.listen(
            &context, [&](PowerAction a) { seen.push_back(a); },
            [&](const ApiError& e) { errors.push_back(e.kind); }, [&] { ++ended; });
        ASSERT_TRUE(postFromEngine(stream.port(), wire::success_message(PowerAction::sleep)));
        ASSERT_TRUE(postFromEngine(stream.port(), c.message));
        // Queued before the stream ended: released unread.
        ASSERT_TRUE(postFromEngine(stream.port(), wire::success_message(PowerAction::nothing)));
        drainEvents();
        EXPECT_EQ(seen, std::vector<PowerAction>{PowerAction::sleep});
        EXPECT_EQ(errors, std::vector<ApiErrorKind>{c.kind});
        EXPECT_EQ(ended, 1);
    }
}

TEST(UiPorts, TheListenersContextEndingCancelsTheStream) {
    const int before = finalized.load();
    auto stream = Stream<PowerAction>::open(true);
    int items = 0;
    {
        QObject context;
        stream.listen(&context, [&](PowerAction) { ++items; });
        ASSERT_TRUE(postFromEngine(stream.port(), wire::success_message(PowerAction::sleep)));
        drainEvents();
    }
    ASSERT_TRUE(postFromEngine(stream.port(), wire::success_message(PowerAction::sleep)));
    drainEvents();
    EXPECT_EQ(items, 1);
    EXPECT_FALSE(PortRegistry::instance().isOpen(stream.port()));
    EXPECT_EQ(finalized.load() - before, 2);
}

TEST(UiPorts, AMessageForAPortClosedWhileQueuedIsReleasedUnread) {
    const int before = finalized.load();
    int handled = 0;
    const std::int64_t port = PortRegistry::instance().open(
        [&](std::int64_t, std::span<const std::uint8_t>) { ++handled; });
    ASSERT_TRUE(postFromEngine(port, {0x00}));
    PortRegistry::instance().close(port);
    drainEvents();
    EXPECT_EQ(handled, 0);
    EXPECT_EQ(finalized.load() - before, 1);
}

}  // namespace
}  // namespace quillmar::ui
