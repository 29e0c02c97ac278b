#pragma once
// Broadcast channel with a fixed room: every receiver gets every value sent after it subscribed,
// as long as it keeps up. send() never blocks: the oldest value is dropped when the room is full,
// and a receiver that fell behind by more than the room gets Lagged(n) once, then continues from
// the oldest value still kept. Used for power actions.
// Thread affinity: any thread (one receiver object is awaited by one coroutine at a time).
//
//   auto [tx, rx0] = Broadcast<PowerAction>::channel(4);
//   auto rx = tx.subscribe();
//   tx.send(PowerAction::sleep);
//   auto r = co_await rx.recv();   // value, or error {lagged, n} / {closed}

#include "core/async/channel_core.hpp"

#include <asio/awaitable.hpp>

#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>

namespace quillmar::core {

struct BroadcastRecvError {
    enum class Kind {
        lagged,  // `skipped` values were dropped before this receiver read them
        closed   // every sender is gone and this receiver has read everything
    };
    Kind kind = Kind::closed;
    std::uint64_t skipped = 0;
};

namespace detail {
template <class T>
struct BroadcastState : ChannelCore {
    explicit BroadcastState(std::size_t r) : room(r) {}
    std::size_t room;
    std::deque<T> items;     // the last `room` values
    std::uint64_t head = 0;  // position of items.front()
    std::uint64_t tail = 0;  // position of the next value sent
};
}  // namespace detail

template <class T>
class BroadcastReceiver;

// Sending side. Copyable; the channel closes when the last copy is dropped.
template <class T>
class BroadcastSender {
  public:
    BroadcastSender() = default;
    explicit BroadcastSender(std::shared_ptr<detail::BroadcastState<T>> s) : state_(std::move(s)) {}

    // Stores `value` for every receiver and wakes them. Never blocks. Returns the number of
    // receivers at this moment (0 is no error: the value is kept for nobody).
    std::size_t send(T value) {
        std::size_t receivers = 0;
        {
            std::lock_guard lock(state_->queue->mutex());
            receivers = state_->receivers;
            state_->items.push_back(std::move(value));
            ++state_->tail;
            if (state_->items.size() > state_->room) {
                state_->items.pop_front();
                ++state_->head;
            }
        }
        state_->queue->notify_all();
        return receivers;
    }

    // A new receiver that gets the values sent from now on.
    BroadcastReceiver<T> subscribe() const;

    std::size_t receiver_count() const {
        std::lock_guard lock(state_->queue->mutex());
        return state_->receivers;
    }

  private:
    detail::SenderRef<detail::BroadcastState<T>> state_;
};

// Receiving side. Move-only.
template <class T>
class BroadcastReceiver {
  public:
    BroadcastReceiver() = default;
    BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> s, std::uint64_t next)
        : state_(std::move(s)), next_(next) {}
    BroadcastReceiver(BroadcastReceiver&& o) noexcept
        : state_(std::move(o.state_)), next_(o.next_) {}
    BroadcastReceiver& operator=(BroadcastReceiver&& o) noexcept {
        if (this != &o) {
            state_ = std::move(o.state_);
            next_ = o.next_;
        }
        return *this;
    }
    BroadcastReceiver(const BroadcastReceiver&) = delete;
    BroadcastReceiver& operator=(const BroadcastReceiver&) = delete;

    // The next value; Lagged(n) when n values were dropped before this receiver read them (the
    // next call returns the oldest value kept); Closed when the senders are gone and everything
    // is read. Waits while nothing is there. Cancellable (throws operation_aborted, loses
    // nothing).
    asio::awaitable<std::expected<T, BroadcastRecvError>> recv() {
        auto state = state_.shared();
        for (;;) {
            if (auto r = try_recv_locked(*state)) {
                co_return std::move(*r);
            }
            const std::uint64_t next = next_;
            co_await state->queue->async_wait(
                [s = state.get(), next] { return s->tail != next || s->senders == 0; });
        }
    }

    // Like recv() without waiting: nullopt when nothing is there yet.
    std::optional<std::expected<T, BroadcastRecvError>> try_recv() {
        return try_recv_locked(*state_);
    }

  private:
    std::optional<std::expected<T, BroadcastRecvError>> try_recv_locked(
        detail::BroadcastState<T>& s) {
        std::lock_guard lock(s.queue->mutex());
        if (next_ < s.head) {
            const std::uint64_t skipped = s.head - next_;
            next_ = s.head;
            return std::unexpected(BroadcastRecvError{BroadcastRecvError::Kind::lagged, skipped});
        }
        if (next_ < s.tail) {
            T value = s.items[static_cast<std::size_t>(next_ - s.head)];
            ++next_;
            return std::expected<T, BroadcastRecvError>(std::move(value));
        }
        if (s.senders == 0) {
            return std::unexpected(BroadcastRecvError{BroadcastRecvError::Kind::closed, 0});
        }
        return std::nullopt;
    }

    detail::ReceiverRef<detail::BroadcastState<T>> state_;
    std::uint64_t next_ = 0;
};

template <class T>
BroadcastReceiver<T> BroadcastSender<T>::subscribe() const {
    std::uint64_t tail = 0;
    {
        std::lock_guard lock(state_->queue->mutex());
        tail = state_->tail;
    }
    return BroadcastReceiver<T>(state_.shared(), tail);
}

// Namespace of the broadcast channel.
template <class T>
struct Broadcast {
    using Sender = BroadcastSender<T>;
    using Receiver = BroadcastReceiver<T>;

    // A new channel keeping the last `room` values (room >= 1).
    static std::pair<Sender, Receiver> channel(std::size_t room) {
        if (room == 0) {
            throw std::invalid_argument("broadcast room must be at least 1");
        }
        auto state = std::make_shared<detail::BroadcastState<T>>(room);
        Receiver rx(state, 0);
        return {Sender(std::move(state)), std::move(rx)};
    }
};

}  // namespace quillmar::core
