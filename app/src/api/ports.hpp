#pragma once
// The UI runtime's receive ports: numbered mailboxes to which the engine library posts messages
// (asynchronous replies and stream items) from any of its threads. The post function queues each
// message onto the Qt event loop of the UI thread, where the port's handler reads it; the
// message's bytes go back to the engine through its finalizer once the handler is done, when
// the port was closed before the message got there, or when a newer item replaced it.
// Thread affinity: open, close and the handlers on the UI thread; post from any thread.

#include <QObject>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <unordered_map>

#include "engine/bridge/quillmar_bridge.h"

namespace quillmar::ui {

class PostedMessage;

// Runs on the UI thread with the port's number and the message's bytes, which stay valid until
// it returns.
using PortHandler = std::function<void(std::int64_t port, std::span<const std::uint8_t> bytes)>;

// How a port's messages reach its handler.
enum class PortDelivery {
    // Every message, in order.
    every,
    // For a stream whose items each replace the one before (the whole download list): an item
    // still waiting for the UI thread is dropped when a newer one arrives, so a busy UI thread
    // never falls behind. Error, panic and close messages are never dropped and keep their
    // place after the items posted before them.
    newestItem,
};

// For a `newestItem` port: each item's bytes are read where they are posted, so the UI thread
// only takes the result (the whole download list costs milliseconds to decode). `prepare` runs on
// the posting thread and must be safe there; `take` runs on the UI thread with what it made.
// Error, panic and close messages still go to the port's handler as bytes.
struct PreparedItems {
    std::function<std::shared_ptr<void>(std::span<const std::uint8_t> bytes)> prepare;
    std::function<void(std::int64_t port, std::shared_ptr<void> item)> take;
};

class PortRegistry {
  public:
    // The one registry of the process; first used on the UI thread (EngineLib::init does).
    static PortRegistry& instance();

    std::int64_t open(PortHandler handler, PortDelivery delivery = PortDelivery::every,
                      PreparedItems prepared = {});
    // Later messages to the port are refused, queued ones are released unread.
    void close(std::int64_t port);
    bool isOpen(std::int64_t port) const;

    // The post function handed to the engine library (QuillmarPostFn).
    static bool post(std::int64_t port, const QuillmarMessage* message) noexcept;

    // The UI runtime is ending: every later post is refused.
    void shutDown();

    // Counts of messages, for diagnostics and tests: taken by a port, given back through the
    // finalizer, refused (port closed or unknown), and replaced by a newer item before the UI
    // thread got to them.
    struct Counts {
        std::int64_t taken = 0;
        std::int64_t released = 0;
        std::int64_t refused = 0;
        std::int64_t replaced = 0;
    };
    Counts counts() const;

  private:
    PortRegistry();
    friend class PostedMessage;

    struct Port {
        PortHandler handler;
        PortDelivery delivery = PortDelivery::every;
        // newestItem: the item waiting for the UI thread, with its hand-over queued.
        std::shared_ptr<PostedMessage> waiting;
        PreparedItems prepared;
        // The same, prepared.
        std::shared_ptr<void> waitingPrepared;
    };

    bool accept(std::int64_t port, const QuillmarMessage& message) noexcept;
    // The message, now the UI's to release; none (counted as refused) when memory runs out.
    std::shared_ptr<PostedMessage> takeOver(const QuillmarMessage& message) noexcept;
    bool acceptPrepared(std::int64_t port, const QuillmarMessage& message,
                        const std::function<std::shared_ptr<void>(std::span<const std::uint8_t>)>&
                            prepare) noexcept;
    void deliver(std::int64_t port, std::span<const std::uint8_t> bytes);
    void deliverWaiting(std::int64_t port);
    void deliverPrepared(std::int64_t port);
    // A copy of the port's handler, or none when the port is closed.
    PortHandler handlerOf(std::int64_t port) const;

    QObject* receiver_;  // lives on the UI thread for the life of the process
    mutable std::mutex mutex_;
    std::unordered_map<std::int64_t, Port> ports_;
    std::int64_t nextPort_ = 1;
    bool shutDown_ = false;
    std::atomic<std::int64_t> taken_{0};
    std::atomic<std::int64_t> released_{0};
    std::atomic<std::int64_t> refused_{0};
    std::atomic<std::int64_t> replaced_{0};
};

}  // namespace quillmar::ui
