#pragma once
// Engine work started as a task on another runtime and awaited: the shape of every task-mode
// API call. The work's own outcome comes back as it is; a work task that ends without one
// (it threw, or its runtime dropped it) becomes an error with the runtime's text that names the
// task's number. Any thread; the awaiting coroutine resumes on its own executor.

#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/use_awaitable.hpp>

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "engine/runtime_api/error.hpp"

namespace quillmar::engine {

// A positive counter of every task started through await_engine_task in the process.
std::uint64_t next_task_number();

// "task N panicked with message \"...\"", "task N panicked" or "task N was cancelled".
std::string task_panicked_text(std::uint64_t number, const std::optional<std::string>& message);
std::string task_cancelled_text(std::uint64_t number);

// `work` is a callable returning asio::awaitable<Result<T>>; it runs on `runtime`.
template <class T, class Executor, class Work>
asio::awaitable<Result<T>> await_engine_task(Executor runtime, Work work) {
    const std::uint64_t number = next_task_number();
    std::exception_ptr failure;
    try {
        co_return co_await asio::co_spawn(runtime, std::move(work), asio::use_awaitable);
    } catch (...) {
        failure = std::current_exception();
    }
    try {
        std::rethrow_exception(failure);
    } catch (const std::system_error& e) {
        if (e.code() == asio::error::operation_aborted) {
            co_return std::unexpected(Error(task_cancelled_text(number)));
        }
        co_return std::unexpected(Error(task_panicked_text(number, std::string(e.what()))));
    } catch (const std::exception& e) {
        co_return std::unexpected(Error(task_panicked_text(number, std::string(e.what()))));
    } catch (...) {
        co_return std::unexpected(Error(task_panicked_text(number, std::nullopt)));
    }
}

// Text of a caught panic value for debug output: the text quoted as a string literal, with
// quotes, backslashes and control characters escaped.
std::string quoted(const std::string& text);

}  // namespace quillmar::engine
