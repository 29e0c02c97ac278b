#pragma once
// Read-only views of a download's entries in the manager state for tests: an empty entry when
// the manager keeps none, so a check reads the same whether or not the entry exists.
#include <cstdint>

#include "engine/manager/manager.hpp"

namespace quillmar::engine::test {

inline DownloadState state_of(const ManagerState& state, std::int64_t id) {
    const auto* found = state.find_state(id);
    return found != nullptr ? *found : DownloadState{};
}

inline DownloadWork work_of(const ManagerState& state, std::int64_t id) {
    const auto* found = state.find_work(id);
    return found != nullptr ? *found : DownloadWork{};
}

}  // namespace quillmar::engine::test
