#pragma once
// Rows that the database refused and the engine writes again: the task that retries them a
// moment later, and the last attempt at shutdown. The manager's save_row and write_row
// (manager.hpp) are defined beside them.
//
// Engine runtime tasks; each attempt holds `state` and `db` only while it tries, without
// waiting on the database, and sleeps with no lock held.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/async/clock.hpp"
#include "engine/store/pending_deletions.hpp"

namespace quillmar::engine {

class ConvertedInput;
class Manager;
struct ManagerState;

// The pause before the first retry, doubled after each refusal up to the longest.
inline constexpr core::Duration kRowRetryFirst = std::chrono::milliseconds(100);
inline constexpr core::Duration kRowRetryLongest = std::chrono::seconds(5);

// Writes the pending rows again until they land or the manager is gone; armed by save_row.
asio::awaitable<void> write_rows_later(std::weak_ptr<Manager> manager);

// Tries the pending rows every `step` until they land or `limit` has passed (on the clock
// seam). True when none is left pending.
asio::awaitable<bool> write_pending_rows_within(Manager& manager, core::Duration limit,
                                                core::Duration step);

// Called with `state` held: `job`, which works in `folders`, runs as a file job of their disk
// (post_file_job) once the lock is released, so that a folder that stopped answering holds up
// nothing else. With a `hold` id, that download is held back from running again until the job
// is done (ManagerState::leftovers_pending).
void hold_back_while(Manager& manager, ManagerState& state, std::optional<std::int64_t> hold,
                     std::vector<std::string> folders, std::function<void()> job);

// Without `state`: ends one hold of download `id` (ManagerState::leftovers_pending) and starts it
// when that was all that held it back.
void end_hold(Manager& manager, std::int64_t id);

// Called with `state` held, once nothing of a finished run is left to record: its resume state
// `state_file` (only while it is the file `identity` names, through its folder held by the safe
// walk) and its conversion's .ts (`converted`) go as a file job, after the lock is
// released, so that a folder that stopped answering holds up nothing else. With a `hold` id,
// that download is held back from running again until they are gone
// (ManagerState::leftovers_pending). What the job never reaches the next start finds.
void drop_leftovers_later(Manager& manager, ManagerState& state, std::optional<std::int64_t> hold,
                          std::optional<std::filesystem::path> state_file,
                          std::optional<FileIdentity> identity,
                          std::shared_ptr<ConvertedInput> converted);

}  // namespace quillmar::engine
