#include "app/src/api/ports.hpp"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>

#include <memory>
#include <utility>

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

std::int64_t PortRegistry::open(PortHandler handler) {
    std::lock_guard lock(mutex_);
    const std::int64_t port = nextPort_++;
    handlers_.emplace(port, std::move(handler));
    return port;
}

void PortRegistry::close(std::int64_t port) {
    PortHandler dropped;
    {
        std::lock_guard lock(mutex_);
        auto it = handlers_.find(port);
        if (it == handlers_.end()) {
            return;
        }
        dropped = std::move(it->second);
        handlers_.erase(it);
    }
    // `dropped` (and what it holds) is released here, outside the lock.
}

bool PortRegistry::isOpen(std::int64_t port) const {
    std::lock_guard lock(mutex_);
    return handlers_.contains(port);
}

bool PortRegistry::post(std::int64_t port, const QuillmarMessage* message) noexcept {
    if (message == nullptr) {
        return false;
    }
    return instance().accept(port, *message);
}

bool PortRegistry::accept(std::int64_t port, const QuillmarMessage& message) noexcept {
    std::lock_guard lock(mutex_);
    if (shutDown_ || !handlers_.contains(port)) {
        refused_.fetch_add(1);
        return false;
    }
    std::shared_ptr<PostedMessage> held;
    try {
        held = std::make_shared<PostedMessage>(message);
    } catch (...) {
        refused_.fetch_add(1);
        return false;  // not taken: the engine releases the bytes
    }
    taken_.fetch_add(1);
    try {
        QMetaObject::invokeMethod(
            receiver_, [this, port, held] { deliver(port, held->bytes()); }, Qt::QueuedConnection);
    } catch (...) {
        // Not queued: the last copy of `held` releases the message on return.
    }
    return true;
}

void PortRegistry::deliver(std::int64_t port, std::span<const std::uint8_t> bytes) {
    PortHandler handler;
    {
        std::lock_guard lock(mutex_);
        auto it = handlers_.find(port);
        if (it == handlers_.end()) {
            return;  // closed meanwhile; the message is released unread
        }
        // A copy: the handler may close its own port while it runs.
        handler = it->second;
    }
    handler(port, bytes);
}

void PortRegistry::shutDown() {
    std::unordered_map<std::int64_t, PortHandler> dropped;
    {
        std::lock_guard lock(mutex_);
        shutDown_ = true;
        dropped.swap(handlers_);
    }
}

PortRegistry::Counts PortRegistry::counts() const {
    return {taken_.load(), released_.load(), refused_.load()};
}

}  // namespace quillmar::ui
