#pragma once
// One-shot reply: one value from one sender to one receiver. Dropping the sender without
// sending gives the receiver an error. Used for replies awaited across tasks (browser requests).
// Thread affinity: any thread.
//
//   auto [tx, rx] = make_oneshot<IncomingReply>();
//   pending.emplace(id, std::move(tx));                      // someone else answers later
//   auto reply = co_await with_timeout(1800s, rx.receive());  // optional<expected<...>>

#include "core/async/channel_core.hpp"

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
struct OneshotState : ChannelCore {
    std::optional<T> value;
    bool taken = false;
};
}  // namespace detail

template <class T>
class OneshotSender {
  public:
    OneshotSender() = default;
    explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> s) : state_(std::move(s)) {}
    OneshotSender(OneshotSender&&) noexcept = default;
    OneshotSender& operator=(OneshotSender&&) noexcept = default;

    // Delivers `value`. False (value dropped) when the receiver is already gone or the sender
    // was used before.
    bool send(T value) {
        if (!state_) {
            return false;
        }
        bool delivered = false;
        state_.reset([&](detail::OneshotState<T>& s) {
            if (s.receivers > 0) {
                s.value.emplace(std::move(value));
                delivered = true;
            }
        });
        return delivered;
    }

    // True when the receiver is gone (nobody waits for the value).
    bool is_closed() const {
        if (!state_) {
            return true;
        }
        std::lock_guard lock(state_->queue->mutex());
        return state_->receivers == 0;
    }

    explicit operator bool() const noexcept { return static_cast<bool>(state_); }

  private:
    detail::SenderRef<detail::OneshotState<T>> state_;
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
        auto state = state_.shared();
        for (;;) {
            if (auto r = try_receive_locked(*state)) {
                co_return std::move(*r);
            }
            co_await state->queue->async_wait(
                [s = state.get()] { return s->value.has_value() || s->senders == 0; });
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
        if (s.senders == 0) {
            return std::unexpected(OneshotError::sender_dropped);
        }
        return std::nullopt;
    }

    void release() {
        std::optional<T> dropped;
        state_.reset([&](detail::OneshotState<T>& s) { dropped.swap(s.value); });
    }

    detail::ReceiverRef<detail::OneshotState<T>> state_;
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
