/*
 * Keeps each token's state behind its wait queue's mutex: cancel sets the flag once, wakes
 * waiters, runs callbacks outside the lock in ascending id order, then cancels live children
 * recursively. Registrations hold a weak state and an id. Withdrawing one either erases the
 * pending callback or, if cancel already took it, waits on a condition variable until cancel's
 * progress passes that id. Children are held weakly, and expired ones are pruned once the list
 * reaches a threshold.
 */
#include "core/async/cancellation.hpp"

#include "core/async/wait_queue.hpp"

#include <atomic>
#include <condition_variable>
#include <map>
#include <thread>
#include <vector>

namespace quillmar::core {

namespace detail {

struct TokenState {
    // The queue's mutex guards every field except `cancelled`, which is also read without it.
    std::shared_ptr<WaitQueue> queue = WaitQueue::make();
    std::atomic<bool> cancelled{false};
    std::vector<std::weak_ptr<TokenState>> children;
    // Size at which child() next drops expired children, so pruning cost is spread over many
    // additions.
    std::size_t prune_at = 16;
    std::map<std::uint64_t, std::function<void()>> callbacks;
    // Ids start at 1, because 0 means both "nothing registered" and "no callback running".
    std::uint64_t next_callback = 0;
    // The callback being run by cancel(), so that withdrawing it can wait for the run to end.
    std::uint64_t running_callback = 0;
    std::thread::id running_thread;
    std::condition_variable callback_done;
};

namespace {

void cancel_state(const std::shared_ptr<TokenState>& state) {
    std::vector<std::weak_ptr<TokenState>> children;
    std::map<std::uint64_t, std::function<void()>> callbacks;
    {
        std::lock_guard lock(state->queue->mutex());
        // Later calls return here, which makes cancel idempotent and keeps callbacks from running
        // twice.
        if (state->cancelled.load()) {
            return;
        }
        state->cancelled.store(true);
        // Swapping the lists out lets callbacks and children run without the lock, while later
        // on_cancel or child calls see the flag already set.
        children.swap(state->children);
        callbacks.swap(state->callbacks);
        // Mark the callbacks as running before the lock is released, so that a registration
        // withdrawn from another thread in between waits instead of returning early.
        if (!callbacks.empty()) {
            state->running_callback = callbacks.begin()->first;
            state->running_thread = std::this_thread::get_id();
        }
    }
    state->queue->notify_all();
    for (auto it = callbacks.begin(); it != callbacks.end();) {
        it->second();
        auto next = std::next(it);
        {
            std::lock_guard lock(state->queue->mutex());
            // With callbacks 3 and 7, after 3 runs this becomes 7, so a reset waiting on id 3 sees
            // 7 > 3 and returns; after 7 it becomes 0.
            state->running_callback = next == callbacks.end() ? 0 : next->first;
        }
        state->callback_done.notify_all();
        it = next;
    }
    for (auto& weak : children) {
        if (auto child = weak.lock()) {
            cancel_state(child);
        }
    }
}

asio::awaitable<void> wait_cancelled(std::shared_ptr<TokenState> state) {
    co_await state->queue->async_wait([s = state.get()] { return s->cancelled.load(); });
}

}  // namespace
}  // namespace detail

CancellationToken::CancellationToken() : state_(std::make_shared<detail::TokenState>()) {}

CancellationToken::CancellationToken(std::shared_ptr<detail::TokenState> state)
    : state_(std::move(state)) {}

void CancellationToken::cancel() const {
    detail::cancel_state(state_);
}

bool CancellationToken::is_cancelled() const noexcept {
    return state_->cancelled.load();
}

CancellationToken CancellationToken::child() const {
    auto child = std::make_shared<detail::TokenState>();
    {
        std::lock_guard lock(state_->queue->mutex());
        if (state_->cancelled.load()) {
            child->cancelled.store(true);
        } else {
            auto& children = state_->children;
            if (children.size() >= state_->prune_at) {
                std::erase_if(children, [](const auto& w) { return w.expired(); });
                // With 16 children of which 10 expired, 6 remain and prune_at stays max(16, 12) =
                // 16; with 20 alive it becomes 40.
                state_->prune_at = std::max<std::size_t>(16, children.size() * 2);
            }
            children.push_back(child);
        }
    }
    return CancellationToken(std::move(child));
}

asio::awaitable<void> CancellationToken::cancelled() const {
    return detail::wait_cancelled(state_);
}

CancelRegistration CancellationToken::on_cancel(std::function<void()> fn) const {
    std::uint64_t id = 0;
    {
        std::lock_guard lock(state_->queue->mutex());
        if (!state_->cancelled.load()) {
            id = ++state_->next_callback;
            state_->callbacks.emplace(id, std::move(fn));
        }
    }
    // Id 0 means the token was already cancelled, so fn runs here and an empty registration is
    // returned.
    if (id == 0) {
        fn();
        return CancelRegistration();
    }
    return CancelRegistration(state_, id);
}

CancelRegistration::CancelRegistration(CancelRegistration&& other) noexcept
    : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}

CancelRegistration& CancelRegistration::operator=(CancelRegistration&& other) noexcept {
    if (this != &other) {
        reset();
        state_ = std::move(other.state_);
        id_ = std::exchange(other.id_, 0);
    }
    return *this;
}

CancelRegistration::~CancelRegistration() {
    reset();
}

void CancelRegistration::reset() {
    auto state = state_.lock();
    state_.reset();
    const auto id = std::exchange(id_, 0);
    if (!state || id == 0) {
        return;
    }
    std::unique_lock lock(state->queue->mutex());
    // Erasing succeeds only while cancel has not yet taken the callback.
    if (state->callbacks.erase(id) > 0) {
        return;
    }
    // Waiting here would block the very thread that must advance running_callback.
    if (state->running_thread == std::this_thread::get_id()) {
        return;  // withdrawn from inside a callback run by this thread's cancel()
    }
    // cancel() has taken it: wait until it has run, so the caller may free what it uses.
    state->callback_done.wait(
        lock, [&] { return state->running_callback == 0 || state->running_callback > id; });
}

}  // namespace quillmar::core
