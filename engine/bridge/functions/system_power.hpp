#pragma once
// The when-done actions that reach the system: sleep and shut down, through systemctl. Exiting
// the app is the UI's own affair.
//
// Synchronous API function on the UI's thread; blocks until systemctl has ended.
#include <string>
#include <vector>

#include "engine/api/records.hpp"
#include "engine/runtime_api/error.hpp"

namespace quillmar::engine::bridge {

// The programs run for the two actions (tests put scripts in their place).
struct PowerCommands {
    std::vector<std::string> sleep{"systemctl", "suspend"};
    std::vector<std::string> shut_down{"systemctl", "poweroff"};
};

// nothing and exit_app do nothing here. Errors: for sleep "the system refused to sleep: " with
// the system's error, or what the program said on its error output followed by the exit status
// in parentheses (the status alone when it said nothing); for shut down the system's error when
// the program cannot start, "<program> failed (exit code: N)" when it fails, followed by ": "
// and what it said when it said something. What it said is on one line.
Result<void> perform_power_action(api::PowerAction action);
Result<void> perform_power_action_with(api::PowerAction action, const PowerCommands& commands);

// "exit code: N", or "signal: N" for a program ended by a signal.
std::string exit_status_text(int code, int signal);

}  // namespace quillmar::engine::bridge
