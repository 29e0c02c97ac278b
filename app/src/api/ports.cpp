#include "app/src/api/ports.hpp"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>

#include <memory>
#include <utility>

#include "engine/api/functions.hpp"

namespace quillmar::ui {

// Owns one posted message until the UI is done with it; the last copy hands the bytes back to
// the engine. Queued events that Qt discards (their receiver or the event loop ended) are
// destroyed too, so a message is released exactly once whatever becomes of it.
class PostedMessage {
  public:
    explicit PostedMessage(const QuillmarMessage& message) : message_(message) {}
    PostedMessage(const PostedMessage&) = delete;
    PostedMessage& operator=(const PostedMessage&) = delete;
    ~PostedMessage() {
        message_.finalizer(nullptr, message_.peer);
        PortRegistry::instance().released_.fetch_add(1);
    }

    std::span<const std::uint8_t> bytes() const {
        return {message_.data, static_cast<std::size_t>(message_.length)};
    }

  private:
    QuillmarMessage message_;
};

PortRegistry& PortRegistry::instance() {
    // Never destroyed: engine threads may post until the process ends.
    static PortRegistry* registry = new PortRegistry();
    return *registry;
}

PortRegistry::PortRegistry() : receiver_(new QObject()) {
    if (QCoreApplication* app = QCoreApplication::instance()) {
        if (receiver_->thread() != app->thread()) {
            receiver_->moveToThread(app->thread());
        }
    }
}

std::int64_t PortRegistry::open(PortHandler handler, PortDelivery delivery,
                                PreparedItems prepared) {
    std::lock_guard lock(mutex_);
    const std::int64_t port = nextPort_++;
    ports_.emplace(port, Port{std::move(handler), delivery, nullptr, std::move(prepared), nullptr});
    return port;
}

void PortRegistry::close(std::int64_t port) {
    Port dropped;
    {
        std::lock_guard lock(mutex_);
        auto it = ports_.find(port);
        if (it == ports_.end()) {
            return;
        }
        dropped = std::move(it->second);
        ports_.erase(it);
    }
    // `dropped` (its handler and a waiting item) is released here, outside the lock.
}

bool PortRegistry::isOpen(std::int64_t port) const {
    std::lock_guard lock(mutex_);
    return ports_.contains(port);
}

bool PortRegistry::post(std::int64_t port, const QuillmarMessage* message) noexcept {
    if (message == nullptr) {
        return false;
    }
    return instance().accept(port, *message);
}

bool PortRegistry::accept(std::int64_t port, const QuillmarMessage& message) noexcept {
    const bool item =
        message.length > 0 && message.data != nullptr &&
        message.data[0] == static_cast<std::uint8_t>(engine::api::ReplyAction::success);
    std::function<std::shared_ptr<void>(std::span<const std::uint8_t>)> prepare;
    if (item) {
        std::lock_guard lock(mutex_);
        auto it = ports_.find(port);
        if (it != ports_.end() && it->second.delivery == PortDelivery::newestItem) {
            try {
                prepare = it->second.prepared.prepare;
            } catch (...) {
                prepare = nullptr;  // delivered as bytes instead
            }
        }
    }
    if (prepare) {
        return acceptPrepared(port, message, prepare);
    }
    // Released after the lock: a replaced item's finalizer runs on this thread, outside it.
    std::shared_ptr<PostedMessage> held;
    std::lock_guard lock(mutex_);
    auto it = ports_.find(port);
    if (shutDown_ || it == ports_.end()) {
        refused_.fetch_add(1);
        return false;
    }
    held = takeOver(message);
    if (!held) {
        return false;  // not taken: the engine releases the bytes
    }
    try {
        if (it->second.delivery == PortDelivery::newestItem && item) {
            if (it->second.waiting) {
                // Its hand-over is already queued and will take this one instead.
                std::swap(it->second.waiting, held);
                replaced_.fetch_add(1);
                return true;
            }
            it->second.waiting = held;
            held.reset();
            QMetaObject::invokeMethod(
                receiver_, [this, port] { deliverWaiting(port); }, Qt::QueuedConnection);
            return true;
        }
        QMetaObject::invokeMethod(
            receiver_, [this, port, held] { deliver(port, held->bytes()); }, Qt::QueuedConnection);
    } catch (...) {
        // Not queued: the last copy of `held` releases the message on return.
    }
    return true;
}

std::shared_ptr<PostedMessage> PortRegistry::takeOver(const QuillmarMessage& message) noexcept {
    try {
        auto held = std::make_shared<PostedMessage>(message);
        taken_.fetch_add(1);
        return held;
    } catch (...) {
        refused_.fetch_add(1);  // out of memory
        return nullptr;
    }
}

bool PortRegistry::acceptPrepared(
    std::int64_t port, const QuillmarMessage& message,
    const std::function<std::shared_ptr<void>(std::span<const std::uint8_t>)>& prepare) noexcept {
    std::shared_ptr<void> ready;
    {
        const std::shared_ptr<PostedMessage> held = takeOver(message);
        if (!held) {
            return false;  // not taken: the engine releases the bytes
        }
        try {
            ready = prepare(held->bytes());
        } catch (...) {
            return true;  // out of memory: the item is lost, as a replaced one would be
        }
        // The bytes go back to the engine here, read.
    }
    // Released after the lock: the item that `ready` replaces is freed on this thread, outside it.
    std::lock_guard lock(mutex_);
    auto it = ports_.find(port);
    if (shutDown_ || it == ports_.end() || !ready) {
        return true;  // closed while it was read; taken all the same
    }
    if (it->second.waitingPrepared) {
        // Its hand-over is already queued and will take this one instead.
        std::swap(it->second.waitingPrepared, ready);
        replaced_.fetch_add(1);
        return true;
    }
    try {
        QMetaObject::invokeMethod(
            receiver_, [this, port] { deliverPrepared(port); }, Qt::QueuedConnection);
        it->second.waitingPrepared = std::move(ready);
    } catch (...) {
        // Not queued: the item is lost, as a replaced one would be.
    }
    return true;
}

PortHandler PortRegistry::handlerOf(std::int64_t port) const {
    std::lock_guard lock(mutex_);
    auto it = ports_.find(port);
    // A copy: the handler may close its own port while it runs.
    return it == ports_.end() ? PortHandler() : it->second.handler;
}

void PortRegistry::deliver(std::int64_t port, std::span<const std::uint8_t> bytes) {
    if (PortHandler handler = handlerOf(port)) {
        handler(port, bytes);
    }
    // Else closed meanwhile; the message is released unread.
}

void PortRegistry::deliverWaiting(std::int64_t port) {
    std::shared_ptr<PostedMessage> newest;
    PortHandler handler;
    {
        std::lock_guard lock(mutex_);
        auto it = ports_.find(port);
        if (it == ports_.end()) {
            return;  // closed meanwhile; the waiting item went with the port
        }
        newest = std::move(it->second.waiting);
        handler = it->second.handler;
    }
    if (newest && handler) {
        handler(port, newest->bytes());
    }
}

void PortRegistry::deliverPrepared(std::int64_t port) {
    std::shared_ptr<void> newest;
    std::function<void(std::int64_t, std::shared_ptr<void>)> take;
    {
        std::lock_guard lock(mutex_);
        auto it = ports_.find(port);
        if (it == ports_.end()) {
            return;  // closed meanwhile; the waiting item went with the port
        }
        newest = std::move(it->second.waitingPrepared);
        take = it->second.prepared.take;
    }
    if (newest && take) {
        take(port, std::move(newest));
    }
}

void PortRegistry::shutDown() {
    std::unordered_map<std::int64_t, Port> dropped;
    {
        std::lock_guard lock(mutex_);
        shutDown_ = true;
        dropped.swap(ports_);
    }
}

PortRegistry::Counts PortRegistry::counts() const {
    return {taken_.load(), released_.load(), refused_.load(), replaced_.load()};
}

}  // namespace quillmar::ui
