// get_settings, get_when_done, set_when_done and update_settings.

#include "engine/bridge/functions/settings_functions.hpp"

#include <memory>
#include <utility>

#include "engine/manager/control.hpp"
#include "engine/manager/manager_slot.hpp"
#include "engine/runtime_api/manager_probe.hpp"
#include "platform/autostart.hpp"

namespace quillmar::engine::bridge {

namespace {

Result<std::shared_ptr<Manager>> the_manager() {
    if (auto manager = current_manager()) {
        return manager;
    }
    return std::unexpected(Error(manager_not_initialized));
}

}  // namespace

Result<api::Settings> get_settings() {
    auto manager = the_manager();
    if (!manager) {
        return std::unexpected(std::move(manager.error()));
    }
    return snapshot_settings(**manager);
}

Result<api::PowerAction> get_when_done() {
    auto manager = the_manager();
    if (!manager) {
        return std::unexpected(std::move(manager.error()));
    }
    return engine::get_when_done(**manager);
}

Result<void> set_when_done(api::PowerAction action) {
    auto manager = the_manager();
    if (!manager) {
        return std::unexpected(std::move(manager.error()));
    }
    engine::set_when_done(**manager, action);
    return {};
}

Result<void> update_settings(api::Settings settings) {
    auto manager = the_manager();
    if (!manager) {
        return std::unexpected(std::move(manager.error()));
    }
    settings = normalize_settings(std::move(settings));
    // The checks that refuse the record come before the startup entry is touched, so a refused
    // record changes nothing at all. The manager's update makes them again (they are pure).
    if (auto checked = check_settings(settings); !checked) {
        return checked;
    }

    // Compared with the setting in memory, never with the file: an entry changed by someone
    // else is repaired only by switching the setting off and on.
    const bool was_on = snapshot_settings(**manager).run_at_startup;
    const bool switch_entry = was_on != settings.run_at_startup;
    if (switch_entry) {
        if (auto changed = platform::set_startup_entry(settings.run_at_startup); !changed) {
            return std::unexpected(
                Error("could not change the startup setting: " + changed.error()));
        }
    }
    auto updated = engine::update_settings(**manager, std::move(settings));
    if (!updated && switch_entry) {
        // The record was not stored: put the entry back so that it keeps matching the setting.
        (void)platform::set_startup_entry(was_on);
    }
    return updated;
}

}  // namespace quillmar::engine::bridge
