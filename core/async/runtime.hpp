#pragma once
// The engine runtime: worker threads named "quillmar", each running an io_context of its own,
// a separate blocking pool for the downloads' file work and name resolution, and a queue per
// disk for work on a person's files that may wait on that disk (disk_jobs()). Thread affinity: any
// thread, except that shutdown()/the destructor and block_on() must not run on one of the runtime's
// own threads.
//
// A task stays on the worker it was started on, and so do the tasks it starts on its own
// executor and the transfers it makes: a connection, its body's consumer and the download's
// bookkeeping hand work to each other without waking another thread. New tasks go to the
// workers in turn.
//
//   Runtime rt;                                   // 4 workers, 16 blocking threads
//   rt.spawn(run_download(...));                  // detached, on its own strand of one worker
//   auto n = co_await spawn_blocking([&] { return ::pwrite(fd, p, len, off); });
//   auto moved = co_await run_on_disk(rt.disk_jobs(), disk, [&] { return move_files(...); });
//
// Tests make a small one: Runtime rt(RuntimeOptions{.worker_threads = 2, .blocking_threads = 2});
// and drive a coroutine to its end from the test's thread with rt.block_on(coro()).

#include <asio/any_io_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/async/disk_queue.hpp"

namespace quillmar::core {

struct RuntimeOptions {
    unsigned worker_threads = 4;
    unsigned blocking_threads = 16;
    // How many jobs of one disk the disk queue runs at once (its threads are made on demand).
    unsigned disk_threads_per_disk = 2;
    // Every thread of the runtime (workers and blocking pool) carries this name (at most 15
    // bytes, the kernel's limit).
    std::string thread_name = "quillmar";
};

class Runtime {
  public:
    explicit Runtime(RuntimeOptions options = {});
    // Stops both pools and joins their threads. Coroutines still suspended are destroyed
    // without being resumed.
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // The calling worker's io_context; off the workers, the next worker's in turn.
    asio::io_context& context() noexcept;
    // The executor of context(). One thread runs it, but code written for the runtime does not
    // count on that: whatever must not run at once takes a strand.
    asio::any_io_executor executor() { return context().get_executor(); }
    // A new strand on the next worker's io_context in turn (new work is spread over them).
    asio::any_io_executor make_strand() { return asio::make_strand(next_context()); }
    // The next worker's executor in turn, also on a worker thread (unlike executor()).
    asio::any_io_executor executor_in_turn() { return next_context().get_executor(); }
    // The blocking pool's executor; see spawn_blocking().
    asio::any_io_executor blocking_executor() { return blocking_.get_executor(); }
    // Work on a person's files that may wait on their disk; see run_on_disk(). Its threads
    // count as blocking threads.
    DiskQueue& disk_jobs() noexcept { return *disk_jobs_; }

    // Spawns `task` detached on a new strand; callable from any thread, also under a lock the
    // task takes: the task never starts inside this call. An exception that escapes it is
    // written to standard error and dropped (tasks report their failures as values).
    template <class T>
    void spawn(asio::awaitable<T> task) {
        // Posted: co_spawn itself would start the task inline on a runtime thread.
        auto strand = make_strand();
        asio::post(strand, [strand, task = std::move(task)]() mutable {
            asio::co_spawn(strand, std::move(task),
                           [](std::exception_ptr e, auto&&...) { report_escaped(e); });
        });
    }

    // Runs `task` on a new strand and blocks the calling thread until it ends; returns its value
    // or rethrows its exception. Never call it from a runtime thread (it would wait for itself).
    template <class T>
    T block_on(asio::awaitable<T> task) {
        std::promise<T> promise;
        auto future = promise.get_future();
        if constexpr (std::is_void_v<T>) {
            asio::co_spawn(make_strand(), std::move(task), [&promise](std::exception_ptr e) {
                if (e) {
                    promise.set_exception(e);
                } else {
                    promise.set_value();
                }
            });
        } else {
            asio::co_spawn(make_strand(), wrap(std::move(task)),
                           [&promise](std::exception_ptr e, std::optional<T> v) {
                               if (e) {
                                   promise.set_exception(e);
                               } else {
                                   promise.set_value(std::move(*v));
                               }
                           });
        }
        return future.get();
    }

    // True on one of this runtime's worker threads.
    bool on_worker_thread() const noexcept;
    // True on one of this runtime's blocking-pool threads.
    bool on_blocking_thread() const noexcept;

    // The runtime whose worker or blocking thread is calling, or nullptr.
    static Runtime* current() noexcept;

    // Stops and joins (idempotent). Afterwards spawned work never runs.
    void shutdown();
    // As shutdown(), waiting at most `limit` for the threads to end: true when all did. A thread
    // still inside a file call then (on a disk that does not answer) is left to end on its own:
    // the runtime must never be destroyed after a false answer. For the end of the process.
    bool shutdown_within(std::chrono::milliseconds limit);

  private:
    template <class T>
    static asio::awaitable<std::optional<T>> wrap(asio::awaitable<T> task) {
        co_return std::optional<T>(co_await std::move(task));
    }
    static void report_escaped(std::exception_ptr e) noexcept;

    // An io_context whose pending handlers can be destroyed ahead of the context itself.
    class Context : public asio::io_context {
      public:
        explicit Context(int concurrency_hint) : asio::io_context(concurrency_hint) {}
        void destroy_handlers() { shutdown(); }
    };
    using WorkGuard = asio::executor_work_guard<asio::io_context::executor_type>;

    asio::io_context& next_context() noexcept;
    void start_thread(Context& ctx, bool blocking);
    void enter_thread(asio::io_context* ctx, bool blocking);

    RuntimeOptions options_;
    // Declared before the blocking pool's context: destroyed last, so handlers still queued in
    // the blocking pool (which keep work on a worker's context) are destroyed while it exists.
    std::vector<std::unique_ptr<Context>> workers_io_;
    Context blocking_;
    // Its queued jobs hold work on the workers' contexts: dropped while those exist.
    std::unique_ptr<DiskQueue> disk_jobs_;
    std::vector<WorkGuard> work_;
    std::vector<std::thread> threads_;
    // How many of `threads_` have not ended yet, for a bounded wait on them.
    struct Live {
        std::mutex mutex;
        std::condition_variable ended;
        std::size_t count = 0;
    };
    std::shared_ptr<Live> live_ = std::make_shared<Live>();
    std::atomic<std::size_t> next_worker_{0};
    bool stopped_ = false;
};

namespace detail {

// The blocking executor used by spawn_blocking(fn): the current runtime's pool when called on
// a runtime thread, otherwise a process-wide fallback pool (4 threads, created on first use).
asio::any_io_executor default_blocking_executor();

template <class R>
struct BlockingResult {
    using type = R;
};

}  // namespace detail

namespace detail {

// Hands `fn()` to `post` (which runs what it is given on some other thread) and resumes the
// awaiting coroutine on its own executor with the result, or rethrows what `fn` threw.
template <class Post, class F>
auto run_posted(Post post, F fn) -> asio::awaitable<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    if constexpr (std::is_void_v<R>) {
        co_await asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr)>(
            [post](auto handler, F fn) mutable {
                auto ex = asio::get_associated_executor(handler);
                auto work = asio::prefer(asio::any_io_executor(ex),
                                         asio::execution::outstanding_work.tracked);
                post([handler = std::move(handler), fn = std::move(fn),
                      work = std::move(work)]() mutable {
                    std::exception_ptr e;
                    try {
                        fn();
                    } catch (...) {
                        e = std::current_exception();
                    }
                    asio::post(work, [handler = std::move(handler), e]() mutable {
                        std::move(handler)(e);
                    });
                });
            },
            asio::use_awaitable, std::move(fn));
    } else {
        auto result = co_await asio::async_initiate<const asio::use_awaitable_t<>,
                                                    void(std::exception_ptr, std::optional<R>)>(
            [post](auto handler, F fn) mutable {
                auto ex = asio::get_associated_executor(handler);
                auto work = asio::prefer(asio::any_io_executor(ex),
                                         asio::execution::outstanding_work.tracked);
                post([handler = std::move(handler), fn = std::move(fn),
                      work = std::move(work)]() mutable {
                    std::exception_ptr e;
                    std::optional<R> r;
                    try {
                        r.emplace(fn());
                    } catch (...) {
                        e = std::current_exception();
                    }
                    asio::post(work, [handler = std::move(handler), e, r = std::move(r)]() mutable {
                        std::move(handler)(e, std::move(r));
                    });
                });
            },
            asio::use_awaitable, std::move(fn));
        co_return std::move(*result);
    }
}

}  // namespace detail

// Runs `fn()` on the blocking pool behind `pool` and resumes the awaiting coroutine on its own
// executor with the result. An exception thrown by `fn` is rethrown in the awaiting coroutine.
// The job is not cancellable: once started it runs to its end, and a coroutine awaiting it
// waits for it even when its task is aborted (file work in progress always completes).
template <class F>
auto spawn_blocking(asio::any_io_executor pool, F fn) -> asio::awaitable<std::invoke_result_t<F&>> {
    return detail::run_posted([pool](auto job) { asio::post(pool, std::move(job)); },
                              std::move(fn));
}

namespace detail {

// Posts to a disk queue a job of the disk its awaiting coroutine holds. Only pointers: g++ 12
// mishandles a coroutine argument that owns a string (its short-string buffer moves bitwise).
struct DiskPost {
    DiskQueue* queue;
    const std::string* disk;
    template <class Job>
    void operator()(Job job) const {
        queue->post(*disk, std::move(job));
    }
};

}  // namespace detail

// spawn_blocking through `queue`, as a job of `disk`: a disk that does not answer holds up its
// own jobs alone. The runtime must outlive the wait (its shutdown leaves the job unrun).
template <class F>
auto run_on_disk(DiskQueue& queue, std::string disk, F fn)
    -> asio::awaitable<std::invoke_result_t<F&>> {
    co_return co_await detail::run_posted(detail::DiskPost{&queue, &disk}, std::move(fn));
}

// Where to start a task that should run beside the calling one rather than on its thread (one
// of several connections): the next worker in turn of the calling thread's runtime, or
// `fallback` off a runtime.
inline asio::any_io_executor next_worker_or(asio::any_io_executor fallback) {
    if (auto* runtime = Runtime::current()) {
        return runtime->executor_in_turn();
    }
    return fallback;
}

// spawn_blocking on the current runtime's blocking pool (see default_blocking_executor).
template <class F>
auto spawn_blocking(F fn) -> asio::awaitable<std::invoke_result_t<F&>> {
    return spawn_blocking(detail::default_blocking_executor(), std::move(fn));
}

}  // namespace quillmar::core
