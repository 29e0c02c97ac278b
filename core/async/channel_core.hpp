#pragma once
// What every channel shares: the wait queue whose mutex guards the channel's state, the count
// of senders and receivers still there, and the counted handles that keep those counts. When
// the last handle of one side goes, every waiter wakes (a receiver sees the channel closed).
// Thread affinity: any thread.

#include "core/async/wait_queue.hpp"

#include <cstddef>
#include <memory>
#include <mutex>
#include <utility>

namespace quillmar::core::detail {

struct ChannelCore {
    std::shared_ptr<WaitQueue> queue = WaitQueue::make();  // its mutex guards all of the state
    std::size_t senders = 0;
    std::size_t receivers = 0;
};

// A counted reference to a channel's state (`State` derives from ChannelCore), for one side:
// copies count too, and dropping the last one of its side wakes every waiter.
template <class State, std::size_t ChannelCore::*Count>
class CountedRef {
  public:
    CountedRef() = default;
    explicit CountedRef(std::shared_ptr<State> state) : state_(std::move(state)) { add(); }
    CountedRef(const CountedRef& other) : state_(other.state_) { add(); }
    CountedRef(CountedRef&& other) noexcept = default;
    CountedRef& operator=(CountedRef other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    ~CountedRef() { reset(); }

    // Drops this reference. When it was the last of its side, `on_last` runs on the state
    // under its lock (to take out what nobody will read; destroy that after this returns).
    template <class F>
    void reset(F&& on_last) {
        if (!state_) {
            return;
        }
        bool last = false;
        {
            std::lock_guard lock(state_->queue->mutex());
            last = --(state_.get()->*Count) == 0;
            if (last) {
                std::forward<F>(on_last)(*state_);
            }
        }
        if (last) {
            state_->queue->notify_all();
        }
        state_.reset();
    }
    void reset() {
        reset([](State&) {});
    }

    State* operator->() const noexcept { return state_.get(); }
    State& operator*() const noexcept { return *state_; }
    const std::shared_ptr<State>& shared() const noexcept { return state_; }
    explicit operator bool() const noexcept { return state_ != nullptr; }

  private:
    void add() {
        if (state_) {
            std::lock_guard lock(state_->queue->mutex());
            ++(state_.get()->*Count);
        }
    }

    std::shared_ptr<State> state_;
};

template <class State>
using SenderRef = CountedRef<State, &ChannelCore::senders>;
template <class State>
using ReceiverRef = CountedRef<State, &ChannelCore::receivers>;

}  // namespace quillmar::core::detail
