/*
 * Locks by sending into a one-slot channel, which waits while the slot is full; unlocking receives
 * to empty it.
 */
#include "core/async/async_mutex.hpp"

#include <asio/use_awaitable.hpp>

namespace quillmar::core {

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
    co_await slots_.async_send(std::error_code{}, true, asio::use_awaitable);
    co_return Guard(this);
}

void AsyncMutex::unlock() {
    slots_.try_receive([](std::error_code, bool) {});
}

}  // namespace quillmar::core
