#pragma once
// The process-wide manager slot: filled once by init_manager, then kept for the life of the
// process together with the manager's runtime.
//
// Any thread.
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/manager/open_manager.hpp"
#include "engine/runtime_api/error.hpp"

namespace quillmar::engine {

// Runs open_manager when the slot is empty and keeps the result. A filled slot is left as it is
// (no error); a failed start keeps nothing, so a later call runs the start-up again. Returns the
// start's notice for the person (OpenedManager::notice), only from the call that started.
std::expected<std::optional<std::string>, Error> init_manager(std::string_view data_dir,
                                                              std::string_view downloads_dir,
                                                              ManagerOptions options = {});

// The manager in the slot, or nullptr before init_manager succeeded.
std::shared_ptr<Manager> current_manager();

}  // namespace quillmar::engine
