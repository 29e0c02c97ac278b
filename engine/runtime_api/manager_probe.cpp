/*
 * Keeps one function pointer in an atomic slot; `manager_initialized` is false until a probe is
 * installed, then asks that probe on every call.
 */
#include "engine/runtime_api/manager_probe.hpp"

#include <atomic>

namespace quillmar::engine {
namespace {
std::atomic<ManagerProbe> installed_probe{nullptr};
}  // namespace

void install_manager_probe(ManagerProbe probe) noexcept {
    installed_probe.store(probe);
}

bool manager_initialized() noexcept {
    ManagerProbe probe = installed_probe.load();
    return probe != nullptr && probe();
}

}  // namespace quillmar::engine
