#pragma once
// Latest-value channel: one sender keeps a current value with a version; receivers wait for a
// version they have not seen. A slow receiver skips intermediate values but always sees the
// latest one. Used for download progress and the "downloads changed" signal.
// Thread affinity: any thread (sender and receivers may be used from different threads; one
// receiver object should be awaited by one coroutine at a time).
//
//   auto [tx, rx] = Watch<DownloadProgress>::channel(DownloadProgress{});
//   tx.send_modify([&](DownloadProgress& p) { p.downloaded = n; });   // publish + wake
//   while (auto p = co_await rx.changed()) { show(*p); }              // nullopt: sender gone

#include "core/async/channel_core.hpp"

#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace quillmar::core {

template <class T>
class WatchReceiver;

namespace detail {
template <class T>
struct WatchState : ChannelCore {
    explicit WatchState(T v) : value(std::move(v)) {}
    T value;
    std::uint64_t version = 0;
};
}  // namespace detail

// Sending side. Move-only; dropping it closes the channel (receivers then drain and end).
template <class T>
class WatchSender {
  public:
    WatchSender() = default;
    explicit WatchSender(std::shared_ptr<detail::WatchState<T>> s) : state_(std::move(s)) {}
    WatchSender(WatchSender&&) noexcept = default;
    WatchSender& operator=(WatchSender&&) noexcept = default;

    // Replaces the value, bumps the version and wakes every receiver. Works with no receiver.
    void send(T value) {
        send_modify([&](T& v) { v = std::move(value); });
    }

    // Changes the value in place (under the channel's lock: keep `fn` short, no waiting), bumps
    // the version and wakes every receiver.
    template <class F>
    void send_modify(F&& fn) {
        {
            std::lock_guard lock(state_->queue->mutex());
            std::forward<F>(fn)(state_->value);
            ++state_->version;
        }
        state_->queue->notify_all();
    }

    // Like send_modify, but bumps and wakes only when `fn` returns true.
    template <class F>
    bool send_if_modified(F&& fn) {
        {
            std::lock_guard lock(state_->queue->mutex());
            if (!std::forward<F>(fn)(state_->value)) {
                return false;
            }
            ++state_->version;
        }
        state_->queue->notify_all();
        return true;
    }

    // A copy of the current value.
    T borrow() const {
        std::lock_guard lock(state_->queue->mutex());
        return state_->value;
    }

    // A new receiver that has seen the current version (it wakes on the next send).
    WatchReceiver<T> subscribe() const;

    std::size_t receiver_count() const {
        std::lock_guard lock(state_->queue->mutex());
        return state_->receivers;
    }

    explicit operator bool() const noexcept { return static_cast<bool>(state_); }

  private:
    detail::SenderRef<detail::WatchState<T>> state_;
};

// Receiving side. Copyable: a copy starts with the same seen version.
template <class T>
class WatchReceiver {
  public:
    WatchReceiver() = default;
    WatchReceiver(std::shared_ptr<detail::WatchState<T>> s, std::uint64_t seen)
        : state_(std::move(s)), seen_(seen) {}

    // Waits for a version newer than the last one this receiver saw and returns the current
    // value, marking its version seen. Returns at once when such a version is already there.
    // nullopt when the sender is gone and no unseen version is left. Cancellable through the
    // awaiting operation's slot (then throws operation_aborted and nothing is marked seen).
    asio::awaitable<std::optional<T>> changed() {
        auto state = state_.shared();
        for (;;) {
            {
                std::lock_guard lock(state->queue->mutex());
                if (state->version != seen_) {
                    seen_ = state->version;
                    co_return std::optional<T>(state->value);
                }
                if (state->senders == 0) {
                    co_return std::nullopt;
                }
            }
            const std::uint64_t seen = seen_;
            co_await state->queue->async_wait(
                [s = state.get(), seen] { return s->version != seen || s->senders == 0; });
        }
    }

    // The current value, marking its version seen.
    T get() {
        std::lock_guard lock(state_->queue->mutex());
        seen_ = state_->version;
        return state_->value;
    }

    // The current value, leaving the seen version alone.
    T borrow() const {
        std::lock_guard lock(state_->queue->mutex());
        return state_->value;
    }

    bool has_changed() const {
        std::lock_guard lock(state_->queue->mutex());
        return state_->version != seen_;
    }

    void mark_seen() {
        std::lock_guard lock(state_->queue->mutex());
        seen_ = state_->version;
    }

    // True once the sender is gone.
    bool is_closed() const {
        std::lock_guard lock(state_->queue->mutex());
        return state_->senders == 0;
    }

    explicit operator bool() const noexcept { return static_cast<bool>(state_); }

  private:
    detail::ReceiverRef<detail::WatchState<T>> state_;
    std::uint64_t seen_ = 0;
};

template <class T>
WatchReceiver<T> WatchSender<T>::subscribe() const {
    std::uint64_t version = 0;
    {
        std::lock_guard lock(state_->queue->mutex());
        version = state_->version;
    }
    return WatchReceiver<T>(state_.shared(), version);
}

// Namespace of the latest-value channel.
template <class T>
struct Watch {
    using Sender = WatchSender<T>;
    using Receiver = WatchReceiver<T>;

    // A new channel holding `initial` (version 0); the receiver has seen it.
    static std::pair<Sender, Receiver> channel(T initial = T{}) {
        auto state = std::make_shared<detail::WatchState<T>>(std::move(initial));
        Receiver rx(state, 0);
        return {Sender(std::move(state)), std::move(rx)};
    }
};

}  // namespace quillmar::core
