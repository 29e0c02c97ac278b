#pragma once
// An asynchronous mutex: one holder at a time, waiters queue without blocking a thread, and a
// waiter whose task is aborted leaves the queue.
// Thread affinity: any thread (the guard may be dropped on another thread than the lock).
//
//   AsyncMutex lock(executor);
//   auto guard = co_await lock.lock();   // held until `guard` is dropped

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/concurrent_channel.hpp>

#include <system_error>
#include <utility>

namespace quillmar::core {

class AsyncMutex {
  public:
    explicit AsyncMutex(asio::any_io_executor executor) : slots_(std::move(executor), 1) {}

    class Guard {
      public:
        explicit Guard(AsyncMutex* owner) : owner_(owner) {}
        Guard(Guard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
        Guard& operator=(Guard&&) = delete;
        ~Guard() {
            if (owner_)
                owner_->unlock();
        }

      private:
        AsyncMutex* owner_;
    };

    asio::awaitable<Guard> lock();

  private:
    void unlock();
    // The one slot is full while the mutex is held.
    asio::experimental::concurrent_channel<void(std::error_code, bool)> slots_;
};

}  // namespace quillmar::core
