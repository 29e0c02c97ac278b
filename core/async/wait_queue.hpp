#pragma once
// Parking place for coroutines waiting on a condition that another thread makes true.
// Building block of the channels, the cancellation token and the task set; not meant for direct
// use outside core/async. Thread affinity: any thread.
//
// A waiter is an Asio asynchronous operation with the signature void(std::error_code): it
// completes with success when notified and with operation_aborted when its cancellation slot
// fires (which is how `co_await (a || b)` and task aborts take a loser out). Completion is
// always queued to the waiter's own executor (deferred), never run inline on the notifying
// thread.
// Parked waiters are also registered with a service of their execution context, so that an
// io_context destroyed with coroutines still parked here destroys them cleanly instead of
// leaving handlers that point into freed memory.

#include <asio/any_io_executor.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/defer.hpp>
#include <asio/error.hpp>
#include <asio/execution.hpp>
#include <asio/execution_context.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/system_executor.hpp>
#include <asio/use_awaitable.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

namespace quillmar::core::detail {

class WaitQueue;

// One parked operation: its handler and the work it keeps alive on its executor.
class ParkedOp {
  public:
    virtual ~ParkedOp() = default;
    // Posts the handler to its executor with `ec`. Called at most once.
    virtual void complete(std::error_code ec) = 0;
};

// Tracks the parked operations of one execution context so that its shutdown can destroy them.
class ParkingService : public asio::execution_context::service {
  public:
    using key_type = ParkingService;
    static inline asio::execution_context::id id;

    explicit ParkingService(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

    // False once the context is shutting down: the caller must then drop the operation.
    bool add(const std::shared_ptr<WaitQueue>& queue, std::uint64_t op_id);
    void remove(const WaitQueue* queue, std::uint64_t op_id);

  private:
    void shutdown() override;

    std::mutex mu_;
    bool shut_down_ = false;
    std::map<std::pair<const WaitQueue*, std::uint64_t>, std::weak_ptr<WaitQueue>> ops_;
};

class WaitQueue : public std::enable_shared_from_this<WaitQueue> {
  public:
    WaitQueue() = default;
    WaitQueue(const WaitQueue&) = delete;
    WaitQueue& operator=(const WaitQueue&) = delete;
    ~WaitQueue();

    static std::shared_ptr<WaitQueue> make() { return std::make_shared<WaitQueue>(); }

    // The mutex that guards the owner's condition; `async_wait` checks `ready` under it.
    std::mutex& mutex() { return mu_; }

    // Completes at once when `ready()` (called under the mutex) is true, otherwise parks until
    // notify_all() or cancellation. The owner changes its condition under the mutex and calls
    // notify_all() afterwards, so no wake-up is lost.
    template <class Ready, class CompletionToken = asio::use_awaitable_t<>>
    auto async_wait(Ready ready, CompletionToken&& token = {}) {
        return asio::async_initiate<CompletionToken, void(std::error_code)>(
            [self = shared_from_this()](auto handler, Ready ready) {
                self->initiate(std::move(handler), std::move(ready));
            },
            token, std::move(ready));
    }

    // Wakes every parked waiter. Call without holding the mutex.
    void notify_all();

    // Number of parked waiters (for tests and diagnostics).
    std::size_t parked() const;

    // Internal: completes one waiter with operation_aborted (cancellation slot) or destroys it
    // without completing it (context shutdown).
    void cancel_one(std::uint64_t op_id);
    void drop_one(std::uint64_t op_id);

  private:
    template <class Handler>
    class Op final : public ParkedOp {
      public:
        using Executor = asio::associated_executor_t<Handler, asio::any_io_executor>;

        Op(Handler h, const Executor& ex)
            : handler_(std::move(h))
            , work_(asio::prefer(ex, asio::execution::outstanding_work.tracked)) {}

        void complete(std::error_code ec) override {
            auto ex = work_;
            // Deferred, not posted: when the notifier runs on a thread of the waiter's own
            // io_context, the waiter is queued behind the notifier's handler on that thread
            // instead of waking another thread for it. From any other thread it is a post.
            asio::defer(ex, [h = std::move(handler_), ec]() mutable { std::move(h)(ec); });
        }

      private:
        Handler handler_;
        asio::any_io_executor work_;
    };

    struct Canceller {
        std::weak_ptr<WaitQueue> queue;
        std::uint64_t op_id;
        void operator()(asio::cancellation_type type) const {
            if (type == asio::cancellation_type::none) {
                return;
            }
            if (auto q = queue.lock()) {
                q->cancel_one(op_id);
            }
        }
    };

    template <class Handler, class Ready>
    void initiate(Handler handler, Ready ready) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto ex =
            asio::get_associated_executor(handler, asio::any_io_executor(asio::system_executor()));
        std::unique_lock lock(mu_);
        if (ready()) {
            lock.unlock();
            Op<Handler>(std::move(handler), ex).complete({});
            return;
        }
        const std::uint64_t op_id = ++next_id_;
        auto& ctx = asio::query(ex, asio::execution::context);
        auto& service = asio::use_service<ParkingService>(ctx);
        if (!service.add(shared_from_this(), op_id)) {
            lock.unlock();
            return;  // the context is shutting down: the handler is destroyed unrun
        }
        ops_.emplace(op_id, Entry{std::make_unique<Op<Handler>>(std::move(handler), ex), &service});
        if (slot.is_connected()) {
            slot.template emplace<Canceller>(Canceller{weak_from_this(), op_id});
        }
    }

    struct Entry {
        std::unique_ptr<ParkedOp> op;
        ParkingService* service;
    };

    mutable std::mutex mu_;
    std::uint64_t next_id_ = 0;
    std::map<std::uint64_t, Entry> ops_;
};

}  // namespace quillmar::core::detail
