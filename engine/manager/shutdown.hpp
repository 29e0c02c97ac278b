#pragma once
// The engine's side of quitting: stop every running download and give them a short, bounded
// time to write their records, rows and resume state.
#include <memory>

#include <asio/awaitable.hpp>

#include "core/async/clock.hpp"

namespace quillmar::engine {

class Manager;

inline constexpr core::Duration kShutdownWaitLimit = std::chrono::seconds(5);
inline constexpr core::Duration kShutdownPollStep = std::chrono::milliseconds(50);

// Marks the manager as shutting down (the queue pump and the retry timers start nothing from
// now on), cancels every running download, then looks every 50 ms until none runs or 5 seconds
// (on the clock seam) have passed; rows still pending are tried again every 50 ms within the
// same 5 seconds; last, the database's write-ahead log is emptied into it and truncated. Never
// fails; a second call cancels and waits again. A task on the engine runtime; holds the locks
// only for each look or attempt, never while sleeping.
asio::awaitable<void> shutdown(std::shared_ptr<Manager> manager);

}  // namespace quillmar::engine
