#include "engine/bridge/runtime.hpp"

#include <cstdio>

namespace quillmar::engine::bridge {
namespace {

// Task-mode calls only start engine work and wait for it, so two threads are plenty.
constexpr unsigned io_thread_count = 2;

unsigned processor_count() {
    unsigned count = std::thread::hardware_concurrency();
    return count == 0 ? 1 : count;
}

}  // namespace

WorkerPool::WorkerPool(unsigned thread_count) {
    for (unsigned i = 0; i < thread_count; ++i) {
        threads_.emplace_back([this] { run(); });
    }
}

WorkerPool::~WorkerPool() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (auto& thread : threads_) {
        thread.join();
    }
}

void WorkerPool::submit(std::move_only_function<void()> job) {
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(job));
    }
    wake_.notify_one();
}

void WorkerPool::run() {
    while (true) {
        std::move_only_function<void()> job;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            if (stopping_) {
                return;
            }
            job = std::move(queue_.front());
            queue_.pop_front();
        }
        // Jobs catch their own panics; this only keeps the thread alive if one slips through.
        try {
            job();
        } catch (...) {
            std::fprintf(stderr, "quillmar_bridge: a job ended with an uncaught exception\n");
        }
    }
}

BridgeRuntime::BridgeRuntime()
    : pool_(processor_count()), keep_running_(asio::make_work_guard(io_)) {
    for (unsigned i = 0; i < io_thread_count; ++i) {
        io_threads_.emplace_back([this] {
            while (true) {
                try {
                    io_.run();
                    return;
                } catch (...) {
                    std::fprintf(stderr,
                                 "quillmar_bridge: a task ended with an uncaught exception\n");
                }
            }
        });
    }
}

BridgeRuntime& bridge_runtime() {
    // Never destroyed: its threads run until the process ends, and destroying it at exit would
    // pull the queue and the io_context from under them.
    static BridgeRuntime* runtime = new BridgeRuntime();
    return *runtime;
}

}  // namespace quillmar::engine::bridge
