#pragma once
// Unbounded multi-producer, single-consumer queue: senders never wait; the receiver awaits the
// next value in send order. Thread affinity: any thread (one coroutine awaits a receiver at a
// time).
//
//   auto [tx, rx] = Mpsc<Request>::channel();
//   tx.send(req);                                  // from any thread, never blocks
//   while (auto r = co_await rx.recv()) { ... }    // nullopt once every sender is gone

#include "core/async/channel_core.hpp"

#include <asio/awaitable.hpp>

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace quillmar::core {

namespace detail {
template <class T>
struct MpscState : ChannelCore {
    std::deque<T> items;
};
}  // namespace detail

// Sending side. Copyable; the channel closes for the receiver when the last copy is dropped.
template <class T>
class MpscSender {
  public:
    MpscSender() = default;
    explicit MpscSender(std::shared_ptr<detail::MpscState<T>> s) : state_(std::move(s)) {}

    // Queues `value`; false (value dropped) when the receiver is gone.
    bool send(T value) {
        {
            std::lock_guard lock(state_->queue->mutex());
            if (state_->receivers == 0) {
                return false;
            }
            state_->items.push_back(std::move(value));
        }
        state_->queue->notify_all();
        return true;
    }

    bool is_closed() const {
        std::lock_guard lock(state_->queue->mutex());
        return state_->receivers == 0;
    }

  private:
    detail::SenderRef<detail::MpscState<T>> state_;
};

// Receiving side. Move-only; dropping it makes further sends fail and discards what is queued.
template <class T>
class MpscReceiver {
  public:
    MpscReceiver() = default;
    explicit MpscReceiver(std::shared_ptr<detail::MpscState<T>> s) : state_(std::move(s)) {}
    MpscReceiver(MpscReceiver&&) noexcept = default;
    MpscReceiver& operator=(MpscReceiver&& o) noexcept {
        if (this != &o) {
            release();
            state_ = std::move(o.state_);
        }
        return *this;
    }
    ~MpscReceiver() { release(); }

    // The next value; nullopt once every sender is gone and the queue is drained. Cancellable
    // while it waits (throws operation_aborted). A value it has already taken when it loses a
    // race is dropped with it: race ready() instead.
    asio::awaitable<std::optional<T>> recv() {
        co_await ready();
        co_return try_recv();  // the only receiver: what ready() saw is still there
    }

    // Completes once a value is queued or every sender is gone, taking nothing. Unlike recv(),
    // it can lose a race (`co_await (rx.ready() || other)`) without losing a value: take them
    // afterwards with try_recv(); nullopt there after ready() means the channel has ended.
    asio::awaitable<void> ready() {
        auto state = state_.shared();
        const auto is_ready = [s = state.get()] {
            return !s->items.empty() || s->senders == 0;
        };
        for (;;) {
            co_await state->queue->async_wait(is_ready);
            // A wake-up is no promise: the value it was for may have been taken meanwhile.
            std::lock_guard lock(state->queue->mutex());
            if (is_ready()) {
                co_return;
            }
        }
    }

    // The next value without waiting; nullopt when the queue is empty.
    std::optional<T> try_recv() {
        std::lock_guard lock(state_->queue->mutex());
        if (state_->items.empty()) {
            return std::nullopt;
        }
        T v = std::move(state_->items.front());
        state_->items.pop_front();
        return v;
    }

  private:
    void release() {
        std::deque<T> dropped;
        state_.reset([&](detail::MpscState<T>& s) { dropped.swap(s.items); });
    }

    detail::ReceiverRef<detail::MpscState<T>> state_;
};

template <class T>
struct Mpsc {
    using Sender = MpscSender<T>;
    using Receiver = MpscReceiver<T>;
    static std::pair<Sender, Receiver> channel() {
        auto state = std::make_shared<detail::MpscState<T>>();
        Receiver rx(state);
        return {Sender(std::move(state)), std::move(rx)};
    }
};

}  // namespace quillmar::core
