#include "core/async/runtime.hpp"

#include <asio/thread_pool.hpp>

#include <pthread.h>

#include <cstdio>
#include <stdexcept>

namespace quillmar::core {

namespace {
thread_local Runtime* t_current = nullptr;
thread_local bool t_blocking = false;
}  // namespace

Runtime::Runtime(RuntimeOptions options) : options_(std::move(options)) {
    if (options_.worker_threads == 0) {
        options_.worker_threads = 1;
    }
    if (options_.blocking_threads == 0) {
        options_.blocking_threads = 1;
    }
    io_work_ = std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(
        io_.get_executor());
    blocking_work_ = std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(
        blocking_.get_executor());
    start_threads(io_, workers_, options_.worker_threads, false);
    start_threads(blocking_, blocking_threads_, options_.blocking_threads, true);
}

Runtime::~Runtime() {
    shutdown();
    // Coroutines parked in either context die with their handlers, and may hold a strand or
    // work of the other (a download's writes run on a strand of the blocking pool). Destroy
    // every handler of both while both contexts' services still exist: a strand freed after
    // its service is a use after free.
    io_.destroy_handlers();
    blocking_.destroy_handlers();
}

void Runtime::start_threads(asio::io_context& ctx, std::vector<std::thread>& threads,
                            unsigned count, bool blocking) {
    const std::string name = options_.thread_name.substr(0, 15);
    for (unsigned i = 0; i < count; ++i) {
        threads.emplace_back([this, &ctx, name, blocking] {
            pthread_setname_np(pthread_self(), name.c_str());
            t_current = this;
            t_blocking = blocking;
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
        });
    }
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
    io_work_.reset();
    blocking_work_.reset();
    io_.stop();
    blocking_.stop();
    for (auto& t : workers_) {
        t.join();
    }
    for (auto& t : blocking_threads_) {
        t.join();
    }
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
