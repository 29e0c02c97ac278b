#pragma once
// The bridge's view of the manager slot. Until the manager side installs a probe, the slot
// counts as empty, so every function that needs the manager fails with
// "download manager is not initialized". Any thread.

namespace quillmar::engine {

inline constexpr const char* manager_not_initialized = "download manager is not initialized";

using ManagerProbe = bool (*)() noexcept;

// Installed by the code that owns the manager slot (at load or when init_manager fills it).
void install_manager_probe(ManagerProbe probe) noexcept;

bool manager_initialized() noexcept;

}  // namespace quillmar::engine
