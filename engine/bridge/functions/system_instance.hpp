#pragma once
// One desktop program per user: the instance mutex, and the request that a later start sends to
// the running one to bring its window forward.
//
// Synchronous API functions: they run on the UI's thread and block it while they wait.
#include <chrono>

#include "engine/runtime_api/error.hpp"

namespace quillmar::engine::bridge {

// Per attempt, the longest wait for the running program to take the connection.
inline constexpr std::chrono::milliseconds forward_attempt_limit{1500};
// Pause between attempts, and the time after which no attempt starts (on the clock seam).
inline constexpr std::chrono::milliseconds forward_attempt_pause{250};
inline constexpr std::chrono::seconds forward_deadline{10};

// True when this process now owns the per-user instance mutex, which it then keeps until it
// ends. A second call on the owning thread is true again. Never fails.
Result<bool> claim_single_instance();

// Asks the running program to show itself: attempts 250 ms apart until one is answered with ok
// true (true), or until 10 s have passed after an attempt (false). Never fails.
Result<bool> forward_to_running_app();

}  // namespace quillmar::engine::bridge
