#pragma once
// One desktop program per user: the instance mutex, and the request that a later start sends to
// the running one to bring its window forward.
//
// Synchronous API functions: they run on the UI's thread and block it while they wait.
#include <chrono>
#include <string>
#include <string_view>

#include "engine/runtime_api/error.hpp"

namespace quillmar::engine::bridge {

// Per attempt, the longest wait for the running program to take the connection.
inline constexpr std::chrono::milliseconds forward_attempt_limit{1500};
// Pause between attempts, and the time after which no attempt starts (on the clock seam).
inline constexpr std::chrono::milliseconds forward_attempt_pause{250};
inline constexpr std::chrono::seconds forward_deadline{10};
// While the running program answers that it is quitting, attempts go on this long: it ends
// within its quit's limit, and this start then takes its place.
inline constexpr std::chrono::seconds quitting_deadline{20};

// The lock file in the data folder, beside the database.
inline constexpr std::string_view data_folder_lock_name = "quillmar.lock";

// True when this process now owns the per-user instance mutex and the lock of `data_dir` (the
// folder is made when missing), which it then keeps until it ends; the lock file names this
// process's socket. False when another program holds either: per-user names follow the
// environment, so two programs of one user may name themselves differently and still share a
// data folder, and only one may use its database. A second call on the owning thread is true
// again. Fails, naming the folder and why, when the runtime folder or the data folder cannot be
// used: no other program is known to run then, so there is nobody to hand over to.
Result<bool> claim_single_instance(std::string data_dir);

// Asks the running program to show itself: attempts 250 ms apart until one is answered with ok
// true (true), or until 10 s have passed after an attempt (false; 20 s while it answers that it
// is quitting). False at once when the holder has ended meanwhile, so that a claim made next
// takes its place. After a claim that found the data folder held, the request goes to the socket
// its holder named. Never fails.
Result<bool> forward_to_running_app();

}  // namespace quillmar::engine::bridge
