#pragma once
// Rows that the database refused and the engine writes again: the task that retries them a
// moment later, and the last attempt at shutdown. The manager's save_row and write_row
// (manager.hpp) are defined beside them.
//
// Engine runtime tasks; each attempt holds `state` and `db` only while it tries, without
// waiting on the database, and sleeps with no lock held.
#include <chrono>
#include <memory>

#include <asio/awaitable.hpp>

#include "core/async/clock.hpp"

namespace quillmar::engine {

class Manager;

// The pause before the first retry, doubled after each refusal up to the longest.
inline constexpr core::Duration kRowRetryFirst = std::chrono::milliseconds(100);
inline constexpr core::Duration kRowRetryLongest = std::chrono::seconds(5);

// Writes the pending rows again until they land or the manager is gone; armed by save_row.
asio::awaitable<void> write_rows_later(std::weak_ptr<Manager> manager);

// Tries the pending rows every `step` until they land or `limit` has passed (on the clock
// seam). True when none is left pending.
asio::awaitable<bool> write_pending_rows_within(Manager& manager, core::Duration limit,
                                                core::Duration step);

}  // namespace quillmar::engine
