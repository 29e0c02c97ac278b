#pragma once
// The five API functions that belong to the bridge itself rather than to the manager: init_app,
// app_version and the three defaults. None of them can fail or needs the manager.

#include <string>

#include "engine/api/records.hpp"
#include "engine/runtime_api/error.hpp"

namespace quillmar::engine::bridge {

// Turns call-stack capture on (unless the environment decides it) and installs the panic hook.
Result<void> init_app();
Result<std::string> app_version();
Result<api::PowerAction> power_action_default();
Result<api::Schedule> schedule_default();
Result<api::Settings> settings_default();

}  // namespace quillmar::engine::bridge
