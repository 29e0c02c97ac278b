/*
 * Bodies of the bridge's own API functions, each returning at once without the manager; only
 * init_app has side effects, setting up call-stack capture and the panic hook.
 */
#include "engine/bridge/frame_functions.hpp"

#include <cstdlib>

#include "engine/api/version.hpp"
#include "engine/runtime_api/backtrace.hpp"

namespace quillmar::engine::bridge {

Result<void> init_app() {
    // A switch already set in the environment wins; capture becomes the default only when it is
    // absent.
    if (std::getenv(backtrace_switch) == nullptr) {
        enable_backtrace_by_default();
    }
    install_panic_hook();
    return {};
}

Result<std::string> app_version() {
    return std::string(api::engine_version);
}

Result<api::PowerAction> power_action_default() {
    return api::PowerAction::nothing;
}

Result<api::Schedule> schedule_default() {
    return api::default_schedule();
}

Result<api::Settings> settings_default() {
    return api::default_settings();
}

}  // namespace quillmar::engine::bridge
