#include "core/async/runtime.hpp"

#include <asio/thread_pool.hpp>

#include <pthread.h>

#include <cstdio>
#include <stdexcept>

namespace quillmar::core {

namespace {
thread_local Runtime* t_current = nullptr;
thread_local bool t_blocking = false;
thread_local asio::io_context* t_context = nullptr;  // a worker's own context
}  // namespace

Runtime::Runtime(RuntimeOptions options)
    : options_(std::move(options)), blocking_(ASIO_CONCURRENCY_HINT_DEFAULT) {
    if (options_.worker_threads == 0) {
        options_.worker_threads = 1;
    }
    if (options_.blocking_threads == 0) {
        options_.blocking_threads = 1;
    }
    // One thread per worker context: a handler posted from that thread to its own context is
    // queued without a lock or a wake-up.
    for (unsigned i = 0; i < options_.worker_threads; ++i) {
        workers_io_.push_back(std::make_unique<Context>(1));
    }
    for (auto& ctx : workers_io_) {
        work_.emplace_back(ctx->get_executor());
    }
    work_.emplace_back(blocking_.get_executor());
    for (auto& ctx : workers_io_) {
        start_thread(*ctx, false);
    }
    for (unsigned i = 0; i < options_.blocking_threads; ++i) {
        start_thread(blocking_, true);
    }
    disk_jobs_ = std::make_unique<DiskQueue>(options_.disk_threads_per_disk,
                                             [this] { enter_thread(nullptr, true); });
}

Runtime::~Runtime() {
    shutdown();
    // Coroutines parked in any context die with their handlers, and may hold a strand or work
    // of another (a download's writes run on a strand of the blocking pool). Destroy every
    // handler of all of them while every context's services still exist: a strand freed after
    // its service is a use after free.
    disk_jobs_->drop_queued();
    for (auto& ctx : workers_io_) {
        ctx->destroy_handlers();
    }
    blocking_.destroy_handlers();
}

void Runtime::enter_thread(asio::io_context* ctx, bool blocking) {
    pthread_setname_np(pthread_self(), options_.thread_name.substr(0, 15).c_str());
    t_current = this;
    t_blocking = blocking;
    t_context = ctx;
}

void Runtime::start_thread(Context& ctx, bool blocking) {
    {
        std::lock_guard lock(live_->mutex);
        ++live_->count;
    }
    threads_.emplace_back([this, &ctx, blocking, live = live_] {
        enter_thread(blocking ? nullptr : &ctx, blocking);
        for (;;) {
            try {
                ctx.run();
                break;
            } catch (const std::exception& e) {
                // A handler let an exception escape; the thread keeps serving.
                std::fprintf(stderr, "quillmar: exception in runtime handler: %s\n", e.what());
            } catch (...) {
                std::fprintf(stderr, "quillmar: unknown exception in runtime handler\n");
            }
        }
        t_current = nullptr;
        t_context = nullptr;
        std::lock_guard lock(live->mutex);
        if (--live->count == 0) {
            live->ended.notify_all();
        }
    });
}

asio::io_context& Runtime::context() noexcept {
    if (t_current == this && t_context != nullptr) {
        return *t_context;
    }
    return next_context();
}

asio::io_context& Runtime::next_context() noexcept {
    const auto i = next_worker_.fetch_add(1, std::memory_order_relaxed);
    return *workers_io_[i % workers_io_.size()];
}

bool Runtime::on_worker_thread() const noexcept {
    return t_current == this && !t_blocking;
}

bool Runtime::on_blocking_thread() const noexcept {
    return t_current == this && t_blocking;
}

Runtime* Runtime::current() noexcept {
    return t_current;
}

void Runtime::shutdown() {
    if (stopped_) {
        return;
    }
    if (t_current == this) {
        throw std::logic_error("a runtime cannot be shut down from one of its own threads");
    }
    stopped_ = true;
    work_.clear();
    for (auto& ctx : workers_io_) {
        ctx->stop();
    }
    blocking_.stop();
    disk_jobs_->shutdown();
    for (auto& t : threads_) {
        t.join();
    }
}

bool Runtime::shutdown_within(std::chrono::milliseconds limit) {
    if (stopped_) {
        return true;
    }
    if (t_current == this) {
        throw std::logic_error("a runtime cannot be shut down from one of its own threads");
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    stopped_ = true;
    work_.clear();
    for (auto& ctx : workers_io_) {
        ctx->stop();
    }
    blocking_.stop();
    const bool disk_jobs_ended = disk_jobs_->shutdown_within(limit);
    bool all_ended = false;
    {
        std::unique_lock lock(live_->mutex);
        all_ended = live_->ended.wait_until(lock, deadline, [&] { return live_->count == 0; });
    }
    for (auto& t : threads_) {
        // A thread left inside a file call ends with the process.
        all_ended ? t.join() : t.detach();
    }
    return all_ended && disk_jobs_ended;
}

void Runtime::report_escaped(std::exception_ptr e) noexcept {
    if (!e) {
        return;
    }
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        std::fprintf(stderr, "quillmar: task ended by an exception: %s\n", ex.what());
    } catch (...) {
        std::fprintf(stderr, "quillmar: task ended by an unknown exception\n");
    }
}

namespace detail {

asio::any_io_executor default_blocking_executor() {
    if (auto* rt = Runtime::current()) {
        return rt->blocking_executor();
    }
    // Never destroyed: coroutines on executors other than a runtime's may use it until exit.
    static auto* fallback = new asio::thread_pool(4);
    return fallback->get_executor();
}

}  // namespace detail

}  // namespace quillmar::core
