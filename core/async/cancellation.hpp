#pragma once
// Cancellation tokens with children, and racing an awaitable against one.
// Thread affinity: any thread. Copies of a token share one state (a copy is a "clone").
//
//   CancellationToken download;              // owned by the runner
//   auto job = download.child();             // cancelled with `download`, or on its own
//   if (auto r = co_await with_cancel(job, fetch())) { use(*r); } else { /* stopped */ }
//
// `co_await (op || token.cancelled())` also works (asio::experimental::awaitable_operators),
// but Asio's `||` waits for the *first success*: when `op` ends by an exception it keeps waiting
// for the token. Prefer `with_cancel`, which ends at the first completion of either side.

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>

namespace quillmar::core {

namespace detail {
struct TokenState;
}

class CancelRegistration;

class CancellationToken {
  public:
    // A fresh root token, not cancelled.
    CancellationToken();

    // Cancels this token and, recursively, every child made from it. Idempotent. Wakes every
    // coroutine awaiting `cancelled()` (each resumes on its own executor) and runs the
    // `on_cancel` callbacks on the calling thread, outside any lock.
    void cancel() const;

    bool is_cancelled() const noexcept;

    // A new token that is cancelled when this one is (now or later); cancelling the child
    // leaves this token alone. A child of an already-cancelled token starts cancelled.
    CancellationToken child() const;

    // Completes when the token is cancelled (at once when it already is). When the awaiting
    // operation is itself cancelled (it lost a race, or its task was aborted) it ends with
    // asio::system_error(operation_aborted) and leaves nothing registered behind.
    asio::awaitable<void> cancelled() const;

    // Runs `fn` once when the token is cancelled: at once on this thread when it already is,
    // otherwise on the thread that calls cancel(). Destroying the registration before that
    // withdraws it (and waits for a run in progress on another thread to finish). `fn` must
    // not throw and must not destroy its own registration.
    [[nodiscard]] CancelRegistration on_cancel(std::function<void()> fn) const;

    // True when both handles share one state.
    bool same_as(const CancellationToken& other) const noexcept { return state_ == other.state_; }

  private:
    explicit CancellationToken(std::shared_ptr<detail::TokenState> state);
    std::shared_ptr<detail::TokenState> state_;
};

// Move-only handle of an `on_cancel` callback; unregisters on destruction.
class CancelRegistration {
  public:
    CancelRegistration() = default;
    CancelRegistration(CancelRegistration&& other) noexcept;
    CancelRegistration& operator=(CancelRegistration&& other) noexcept;
    CancelRegistration(const CancelRegistration&) = delete;
    CancelRegistration& operator=(const CancelRegistration&) = delete;
    ~CancelRegistration();

    void reset();

  private:
    friend class CancellationToken;
    CancelRegistration(std::weak_ptr<detail::TokenState> state, std::uint64_t id)
        : state_(std::move(state)), id_(id) {}
    std::weak_ptr<detail::TokenState> state_;
    std::uint64_t id_ = 0;
};

namespace detail {

template <class T>
asio::awaitable<std::optional<T>> wrap_optional(asio::awaitable<T> op) {
    co_return std::optional<T>(co_await std::move(op));
}

inline asio::awaitable<std::optional<bool>> wrap_done(asio::awaitable<void> op) {
    co_await std::move(op);
    co_return true;
}

// Races `op` against `other`: whichever completes first wins and the other is cancelled and
// awaited (so nothing outlives the call). Returns op's value when op won, otherwise nullopt.
// An exception that ends `op` first is rethrown; an exception of the loser is dropped.
template <class T>
asio::awaitable<std::optional<T>> race_first(asio::awaitable<std::optional<T>> op,
                                             asio::awaitable<void> other) {
    auto ex = co_await asio::this_coro::executor;
    auto [order, op_error, op_result, other_error] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(ex, std::move(op), asio::experimental::deferred),
            asio::co_spawn(ex, std::move(other), asio::experimental::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    if (order[0] == 0) {
        if (op_error) {
            std::rethrow_exception(op_error);
        }
        co_return std::move(op_result);
    }
    if (other_error) {
        // The other side did not fire: it was cancelled from outside (our own task is being
        // aborted). Let that reach the caller.
        std::rethrow_exception(other_error);
    }
    co_return std::nullopt;
}

}  // namespace detail

// Runs `op` and `rival` side by side until the first of them completes; the other is cancelled
// through its cancellation slot and awaited. Returns op's value when `op` completed first,
// nullopt when `rival` did. Exceptions of `op` are rethrown. Setting up the race costs a few
// allocations, so a loop of many short waits races once around the loop, not each wait.
template <class T>
asio::awaitable<std::optional<T>> first_of(asio::awaitable<T> op, asio::awaitable<void> rival) {
    co_return co_await detail::race_first<T>(detail::wrap_optional(std::move(op)),
                                             std::move(rival));
}

// Runs `op` until it completes or `token` is cancelled, whichever comes first.
// Non-void T: the value, or nullopt when the token won. Void: true when `op` completed,
// false when the token won. When the token wins, `op` is cancelled through its cancellation
// slot and awaited before this returns. A token already cancelled returns at once without
// starting `op`. Exceptions of `op` are rethrown.
template <class T>
asio::awaitable<std::conditional_t<std::is_void_v<T>, bool, std::optional<T>>> with_cancel(
    CancellationToken token, asio::awaitable<T> op) {
    if constexpr (std::is_void_v<T>) {
        if (token.is_cancelled()) {
            co_return false;
        }
        auto r =
            co_await detail::race_first<bool>(detail::wrap_done(std::move(op)), token.cancelled());
        co_return r.has_value();
    } else {
        if (token.is_cancelled()) {
            co_return std::nullopt;
        }
        auto r =
            co_await detail::race_first<T>(detail::wrap_optional(std::move(op)), token.cancelled());
        if (!r) {
            co_return std::nullopt;
        }
        co_return std::move(*r);
    }
}

}  // namespace quillmar::core
