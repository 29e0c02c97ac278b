#pragma once
// A set of spawned coroutines whose owner awaits whichever ends next and aborts the rest when
// it is dropped. Used for segment workers and HLS jobs.
// Thread affinity: one owner task calls the members; the spawned tasks run on any thread.
//
//   TaskSet<WorkerResult> workers(co_await asio::this_coro::executor);
//   TaskId id = workers.spawn(segment_worker(job, index));
//   while (auto done = co_await workers.next()) {
//       if (!done->result) { /* aborted or threw: done->result.error().message */ }
//   }
//
// Aborting a task cancels its token: the awaitable is raced against it (see with_cancel), so
// the wait in progress is cancelled through its cancellation slot, and every later co_await of
// the task throws operation_aborted. A task blocked in spawn_blocking ends after the job ends.

#include "core/async/cancellation.hpp"
#include "core/async/wait_queue.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>

#include <cstdint>
#include <deque>
#include <exception>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace quillmar::core {

namespace detail {
// The executor under the strands of `ex` (a strand of a strand would run its handlers one at a
// time with the outer strand's).
inline asio::any_io_executor base_executor(asio::any_io_executor ex) {
    using Io = asio::io_context::executor_type;
    using IoNeverBlocking =
        decltype(asio::require(std::declval<Io>(), asio::execution::blocking.never));
    if (auto* s = ex.target<asio::strand<Io>>()) {
        return s->get_inner_executor();
    }
    if (auto* s = ex.target<asio::strand<IoNeverBlocking>>()) {
        return s->get_inner_executor();
    }
    if (auto* s = ex.target<asio::strand<asio::any_io_executor>>()) {
        return base_executor(s->get_inner_executor());
    }
    return ex;
}
}  // namespace detail

using TaskId = std::uint64_t;

// How a task ended when it did not return a value.
struct TaskFailure {
    enum class Kind {
        aborted,  // abort()/abort_all()/the set was dropped
        panicked  // an exception escaped the task
    };
    Kind kind = Kind::panicked;
    std::string message;  // "task was aborted", or the exception's what()
};

template <class T>
struct TaskOutcome {
    TaskId id = 0;
    std::expected<T, TaskFailure> result;
};

template <class T>
class TaskSet {
  public:
    // Tasks run on the executor under `executor`'s strands (so that a set made inside a task
    // running on a strand does not serialise its tasks with the owner), each on its own strand.
    explicit TaskSet(asio::any_io_executor executor)
        : executor_(detail::base_executor(std::move(executor)))
        , state_(std::make_shared<State>()) {}

    // Aborts every task still running. Their outcomes are dropped.
    ~TaskSet() { abort_all(); }

    TaskSet(const TaskSet&) = delete;
    TaskSet& operator=(const TaskSet&) = delete;

    // Starts `task` and returns its id (ids count up from 1 within one set). The task never
    // starts running inside this call.
    TaskId spawn(asio::awaitable<T> task) { return spawn_on(executor_, std::move(task)); }

    // As spawn(), but on its own strand of the context under `executor` rather than the set's:
    // to spread tasks over the runtime's workers.
    TaskId spawn_on(asio::any_io_executor executor, asio::awaitable<T> task) {
        std::optional<CancellationToken> token;
        TaskId id = 0;
        {
            std::lock_guard lock(state_->queue->mutex());
            token = state_->root.child();
            id = ++state_->next_id;
            state_->running.emplace(id, *token);
        }
        // Posted, never run inline (co_spawn would start the task on this thread when it runs
        // the io_context): the caller may hold a lock the task wants.
        asio::any_io_executor strand =
            asio::make_strand(detail::base_executor(std::move(executor)));
        asio::post(strand, [strand, coro = run(state_, id, *token, std::move(task))]() mutable {
            asio::co_spawn(strand, std::move(coro), asio::detached);
        });
        return id;
    }

    // The next task to end, in the order they ended; nullopt when the set is empty (nothing
    // running and nothing left to collect). Cancellable: when the awaiting task is aborted it
    // throws operation_aborted and no outcome is lost (it stays for the next call).
    asio::awaitable<std::optional<TaskOutcome<T>>> next() {
        auto state = state_;
        for (;;) {
            {
                std::lock_guard lock(state->queue->mutex());
                if (!state->finished.empty()) {
                    auto out = std::move(state->finished.front());
                    state->finished.pop_front();
                    co_return std::optional<TaskOutcome<T>>(std::move(out));
                }
                if (state->running.empty()) {
                    co_return std::nullopt;
                }
            }
            co_await state->queue->async_wait(
                [s = state.get()] { return !s->finished.empty() || s->running.empty(); });
        }
    }

    // The executor spawn() starts tasks on (each on a strand of its own).
    const asio::any_io_executor& executor() const { return executor_; }

    // Tasks spawned and not yet collected by next() (running or finished).
    std::size_t size() const {
        std::lock_guard lock(state_->queue->mutex());
        return state_->running.size() + state_->finished.size();
    }
    bool empty() const { return size() == 0; }
    // Tasks still running.
    std::size_t running() const {
        std::lock_guard lock(state_->queue->mutex());
        return state_->running.size();
    }

    // Asks one task to stop; its outcome (usually TaskFailure::aborted) still comes from next().
    void abort(TaskId id) {
        std::optional<CancellationToken> token;
        {
            std::lock_guard lock(state_->queue->mutex());
            if (auto it = state_->running.find(id); it != state_->running.end()) {
                token = it->second;
            }
        }
        if (token) {
            token->cancel();
        }
    }

    // Asks every running task to stop; their outcomes still come from next(). Tasks spawned
    // afterwards run normally.
    void abort_all() {
        std::optional<CancellationToken> old_root;
        {
            std::lock_guard lock(state_->queue->mutex());
            old_root = std::exchange(state_->root, CancellationToken());
        }
        old_root->cancel();
    }

  private:
    struct State {
        std::shared_ptr<detail::WaitQueue> queue = detail::WaitQueue::make();
        CancellationToken root;
        TaskId next_id = 0;
        std::map<TaskId, CancellationToken> running;
        std::deque<TaskOutcome<T>> finished;
    };

    static void finish(const std::shared_ptr<State>& state, TaskId id,
                       std::expected<T, TaskFailure> result) {
        {
            std::lock_guard lock(state->queue->mutex());
            state->running.erase(id);
            state->finished.push_back(TaskOutcome<T>{id, std::move(result)});
        }
        state->queue->notify_all();
    }

    static TaskFailure aborted() {
        return TaskFailure{TaskFailure::Kind::aborted, "task was aborted"};
    }

    static asio::awaitable<void> run(std::shared_ptr<State> state, TaskId id,
                                     CancellationToken token, asio::awaitable<T> task) {
        std::expected<T, TaskFailure> result = std::unexpected(aborted());
        try {
            if constexpr (std::is_void_v<T>) {
                if (co_await with_cancel(token, std::move(task))) {
                    result = std::expected<void, TaskFailure>();
                }
            } else {
                if (auto value = co_await with_cancel(token, std::move(task))) {
                    result = std::move(*value);
                }
            }
        } catch (const std::exception& e) {
            if (!token.is_cancelled()) {
                result = std::unexpected(TaskFailure{TaskFailure::Kind::panicked, e.what()});
            }
        } catch (...) {
            if (!token.is_cancelled()) {
                result = std::unexpected(
                    TaskFailure{TaskFailure::Kind::panicked, "task ended by an unknown exception"});
            }
        }
        finish(state, id, std::move(result));
    }

    asio::any_io_executor executor_;
    std::shared_ptr<State> state_;
};

}  // namespace quillmar::core
