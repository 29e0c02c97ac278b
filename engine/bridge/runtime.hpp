#pragma once
// The bridge runtime: a worker pool (one thread per logical processor, one first-in first-out
// queue) for jobs and stream set-ups, and a small io_context for task-mode calls. Created by the
// first dispatch, kept until the process ends; never torn down. Any thread.

#include <asio/io_context.hpp>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace quillmar::engine::bridge {

class WorkerPool {
  public:
    explicit WorkerPool(unsigned thread_count);
    // Lets the running jobs finish, drops the waiting ones and joins the threads. The bridge's
    // own pool is never destroyed.
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Queues a job; the oldest waiting job goes to the next free thread.
    void submit(std::move_only_function<void()> job);
    std::size_t thread_count() const { return threads_.size(); }

  private:
    void run();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::move_only_function<void()>> queue_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

class BridgeRuntime {
  public:
    BridgeRuntime();
    BridgeRuntime(const BridgeRuntime&) = delete;
    BridgeRuntime& operator=(const BridgeRuntime&) = delete;

    WorkerPool& pool() { return pool_; }
    asio::io_context& io() { return io_; }

  private:
    WorkerPool pool_;
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> keep_running_;
    std::vector<std::thread> io_threads_;
};

// The process's bridge runtime, created on first use under a once-only initialisation.
BridgeRuntime& bridge_runtime();

}  // namespace quillmar::engine::bridge
