/*
 * Parked waiters are kept in two places at once. Each WaitQueue holds its waiters under an op id,
 * and the ParkingService of each waiter's execution context records the pair (queue, id) with a
 * weak reference. Notify and cancel take entries out of the queue under its mutex, then unregister
 * them from the service and complete them after the lock is released. Context shutdown empties the
 * service and asks every queue still alive to drop its op unrun.
 */
#include "core/async/wait_queue.hpp"

namespace quillmar::core::detail {

bool ParkingService::add(const std::shared_ptr<WaitQueue>& queue, std::uint64_t op_id) {
    std::lock_guard lock(mu_);
    if (shut_down_) {
        return false;
    }
    // Keyed by the raw pointer so that remove() works from the queue's destructor, when no
    // shared_ptr to it can be made any more.
    ops_.emplace(std::pair{queue.get(), op_id}, queue);
    return true;
}

void ParkingService::remove(const WaitQueue* queue, std::uint64_t op_id) {
    std::lock_guard lock(mu_);
    ops_.erase(std::pair{queue, op_id});
}

void ParkingService::shutdown() {
    std::map<std::pair<const WaitQueue*, std::uint64_t>, std::weak_ptr<WaitQueue>> ops;
    {
        std::lock_guard lock(mu_);
        shut_down_ = true;
        ops.swap(ops_);
    }
    // Destroying a parked handler destroys the coroutine frames it owns; their destructors may
    // park or notify again, so no lock is held here.
    for (auto& [key, weak] : ops) {
        // A failed lock means the queue is already being destroyed; its destructor unregisters its
        // ops itself.
        if (auto queue = weak.lock()) {
            queue->drop_one(key.second);
        }
    }
}

WaitQueue::~WaitQueue() {
    for (auto& [op_id, entry] : ops_) {
        entry.service->remove(this, op_id);
    }
}

void WaitQueue::notify_all() {
    std::map<std::uint64_t, Entry> ops;
    {
        std::lock_guard lock(mu_);
        // Swapping takes out every waiter parked so far, and completions then run unlocked. A
        // waiter that parks after the swap waits for the next notify_all.
        ops.swap(ops_);
    }
    for (auto& [op_id, entry] : ops) {
        entry.service->remove(this, op_id);
        entry.op->complete({});
    }
}

std::size_t WaitQueue::parked() const {
    std::lock_guard lock(mu_);
    return ops_.size();
}

void WaitQueue::cancel_one(std::uint64_t op_id) {
    Entry entry{};
    {
        std::lock_guard lock(mu_);
        auto it = ops_.find(op_id);
        if (it == ops_.end()) {
            // Already notified or dropped: a late cancellation does nothing, so no op completes
            // twice.
            return;
        }
        entry = std::move(it->second);
        ops_.erase(it);
    }
    entry.service->remove(this, op_id);
    entry.op->complete(asio::error::operation_aborted);
}

void WaitQueue::drop_one(std::uint64_t op_id) {
    Entry entry{};
    {
        std::lock_guard lock(mu_);
        auto it = ops_.find(op_id);
        if (it == ops_.end()) {
            return;
        }
        entry = std::move(it->second);
        ops_.erase(it);
    }
    // Called from the service's shutdown, which has already forgotten this op.
    entry.op.reset();
}

}  // namespace quillmar::core::detail
