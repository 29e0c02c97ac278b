#pragma once
// One-shot reply: one value from one sender to one receiver. Dropping the sender without
// sending gives the receiver an error. Used for replies awaited across tasks (browser requests).
// Thread affinity: any thread.
//
//   auto [tx, rx] = make_oneshot<IncomingReply>();
//   pending.emplace(id, std::move(tx));                      // someone else answers later
//   auto reply = co_await with_timeout(1800s, rx.receive());  // optional<expected<...>>

#include "core/async/wait_queue.hpp"

#include <asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace quillmar::core {

enum class OneshotError {
    sender_dropped  // the sender was dropped without sending
};

namespace detail {
template <class T>
struct OneshotState {
    std::shared_ptr<WaitQueue> queue = WaitQueue::make();  // its mutex guards the fields below
    std::optional<T> value;
    bool sender_gone = false;
    bool receiver_gone = false;
    bool taken = false;
};
}  // namespace detail

template <class T>
class OneshotSender {
  public:
    OneshotSender() = default;
    explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> s) : state_(std::move(s)) {}
    OneshotSender(OneshotSender&&) noexcept = default;
    OneshotSender& operator=(OneshotSender&& o) noexcept {
        if (this != &o) {
            release();
            state_ = std::move(o.state_);
        }
        return *this;
    }
    ~OneshotSender() { release(); }

    // Delivers `value`. False (value dropped) when the receiver is already gone or the sender
    // was used before.
    bool send(T value) {
        if (!state_) {
            return false;
        }
        bool delivered = false;
        {
            std::lock_guard lock(state_->queue->mutex());
            if (!state_->receiver_gone) {
                state_->value.emplace(std::move(value));
                delivered = true;
            }
            state_->sender_gone = true;
        }
        state_->queue->notify_all();
        state_.reset();
        return delivered;
    }

    // True when the receiver is gone (nobody waits for the value).
    bool is_closed() const {
        if (!state_) {
            return true;
        }
        std::lock_guard lock(state_->queue->mutex());
        return state_->receiver_gone;
    }

    explicit operator bool() const noexcept { return state_ != nullptr; }

  private:
    void release() {
        if (!state_) {
            return;
        }
        {
            std::lock_guard lock(state_->queue->mutex());
            state_->sender_gone = true;
        }
        state_->queue->notify_all();
        state_.reset();
    }

    std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
class OneshotReceiver {
  public:
    OneshotReceiver() = default;
    explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> s) : state_(std::move(s)) {}
    OneshotReceiver(OneshotReceiver&&) noexcept = default;
    OneshotReceiver& operator=(OneshotReceiver&& o) noexcept {
        if (this != &o) {
            release();
            state_ = std::move(o.state_);
        }
        return *this;
    }
    ~OneshotReceiver() { release(); }

    // Waits for the value; sender_dropped when the sender went away without sending (also on a
    // second call after the value was taken). Cancellable (throws operation_aborted; a value
    // that arrives later is still there for the next call).
    asio::awaitable<std::expected<T, OneshotError>> receive() {
        auto state = state_;
        for (;;) {
            if (auto r = try_receive_locked(*state)) {
                co_return std::move(*r);
            }
            co_await state->queue->async_wait(
                [s = state.get()] { return s->value.has_value() || s->sender_gone; });
        }
    }

    // Without waiting: nullopt while the sender is still there and has not sent.
    std::optional<std::expected<T, OneshotError>> try_receive() {
        return try_receive_locked(*state_);
    }

  private:
    static std::optional<std::expected<T, OneshotError>> try_receive_locked(
        detail::OneshotState<T>& s) {
        std::lock_guard lock(s.queue->mutex());
        if (s.value) {
            T v = std::move(*s.value);
            s.value.reset();
            s.taken = true;
            return std::expected<T, OneshotError>(std::move(v));
        }
        if (s.sender_gone) {
            return std::unexpected(OneshotError::sender_dropped);
        }
        return std::nullopt;
    }

    void release() {
        if (!state_) {
            return;
        }
        auto state = std::move(state_);
        std::optional<T> dropped;
        std::lock_guard lock(state->queue->mutex());
        state->receiver_gone = true;
        dropped.swap(state->value);
    }

    std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot() {
    auto state = std::make_shared<detail::OneshotState<T>>();
    return {OneshotSender<T>(state), OneshotReceiver<T>(state)};
}

// Namespace-style alias matching the other channels: Oneshot<T>::channel().
template <class T>
struct Oneshot {
    using Sender = OneshotSender<T>;
    using Receiver = OneshotReceiver<T>;
    static std::pair<Sender, Receiver> channel() { return make_oneshot<T>(); }
};

}  // namespace quillmar::core
