// Ports and streams fed through the very post function the engine calls, from another thread,
// with messages whose finalizer counts how often the UI gave them back.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QObject>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "app/src/api/ports.hpp"
#include "app/src/api/records.hpp"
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

// Lists of downloads, as the engine posts them: each replaces the one before.
std::vector<DownloadItem> listOf(std::int64_t firstId, int count) {
    std::vector<DownloadItem> list(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        list[static_cast<std::size_t>(i)].id = firstId + i;
        list[static_cast<std::size_t>(i)].file_name = "file-" + std::to_string(firstId + i);
    }
    return list;
}

TEST(UiPorts, AListWaitingForTheUiIsDroppedWhenANewerOneArrives) {
    using List = std::vector<DownloadItem>;
    const int before = finalized.load();
    const auto countsBefore = PortRegistry::instance().counts();
    auto stream = Stream<List>::open(true, PortDelivery::newestItem);
    std::vector<std::int64_t> seen;  // first id of each list the listener got
    int ended = 0;
    std::vector<ApiErrorKind> errors;
    QObject context;
    stream.listen(
        &context, [&](List&& list) { seen.push_back(list.front().id); },
        [&](const ApiError& e) { errors.push_back(e.kind); }, [&] { ++ended; });

    // Three lists while the UI thread is busy elsewhere: only the newest is decoded and handed
    // over; the two before it go back to the engine unread.
    for (std::int64_t first : {10, 20, 30}) {
        ASSERT_TRUE(postFromEngine(stream.port(), wire::success_message(listOf(first, 3))));
    }
    drainEvents();
    EXPECT_EQ(seen, (std::vector<std::int64_t>{30}));
    EXPECT_EQ(finalized.load() - before, 3);
    EXPECT_EQ(PortRegistry::instance().counts().replaced - countsBefore.replaced, 2);

    // An error is never dropped, and keeps its place after the newest list before it.
    ASSERT_TRUE(postFromEngine(stream.port(), wire::success_message(listOf(40, 2))));
    ASSERT_TRUE(postFromEngine(stream.port(), wire::success_message(listOf(50, 2))));
    ASSERT_TRUE(
        postFromEngine(stream.port(), wire::text_message(wire::ReplyAction::panic, "boom")));
    drainEvents();
    EXPECT_EQ(seen, (std::vector<std::int64_t>{30, 50}));
    EXPECT_EQ(errors, std::vector<ApiErrorKind>{ApiErrorKind::panic});
    EXPECT_EQ(ended, 1);
    EXPECT_EQ(finalized.load() - before, 6);
}

// The whole list takes milliseconds to decode: that is done on the engine's posting thread, so
// its bytes are back with the engine before the UI thread has run at all.
TEST(UiPorts, AListIsReadOnThePostingThreadAndABadOneStillEndsTheStream) {
    using List = std::vector<DownloadItem>;
    auto stream = Stream<List>::open(true, PortDelivery::newestItem);
    std::vector<std::int64_t> seen;
    std::vector<ApiErrorKind> errors;
    int ended = 0;
    QObject context;
    stream.listen(
        &context, [&](List&& list) { seen.push_back(list.front().id); },
        [&](const ApiError& e) { errors.push_back(e.kind); }, [&] { ++ended; });

    int before = finalized.load();
    ASSERT_TRUE(postFromEngine(stream.port(), wire::success_message(listOf(7, 2))));
    EXPECT_EQ(finalized.load() - before, 1);
    EXPECT_TRUE(seen.empty());
    drainEvents();
    EXPECT_EQ(seen, (std::vector<std::int64_t>{7}));

    // A list cut short fails to decode there, and ends the stream here like any bad item.
    std::vector<std::uint8_t> cut = wire::success_message(listOf(8, 2));
    cut.resize(cut.size() - 3);
    before = finalized.load();
    ASSERT_TRUE(postFromEngine(stream.port(), cut));
    EXPECT_EQ(finalized.load() - before, 1);
    drainEvents();
    EXPECT_EQ(seen, (std::vector<std::int64_t>{7}));
    EXPECT_EQ(errors.size(), 1u);
    EXPECT_EQ(ended, 1);
    EXPECT_FALSE(PortRegistry::instance().isOpen(stream.port()));
}

TEST(UiPorts, BeforeAnyoneListensOnlyTheNewestListIsKept) {
    using List = std::vector<DownloadItem>;
    auto stream = Stream<List>::open(true, PortDelivery::newestItem);
    // Each handed to the stream on its own turn of the event loop, with nobody listening yet.
    for (std::int64_t first : {1, 5, 9}) {
        ASSERT_TRUE(postFromEngine(stream.port(), wire::success_message(listOf(first, 2))));
        drainEvents();
    }
    ASSERT_TRUE(postFromEngine(stream.port(), wire::close_stream_message()));
    drainEvents();
    std::vector<std::int64_t> seen;
    bool ended = false;
    QObject context;
    stream.listen(
        &context, [&](const List& list) { seen.push_back(list.front().id); },
        [](const ApiError&) { ADD_FAILURE(); }, [&] { ended = true; });
    drainEvents();
    EXPECT_EQ(seen, (std::vector<std::int64_t>{9}));
    EXPECT_TRUE(ended);
}

}  // namespace
}  // namespace quillmar::ui
