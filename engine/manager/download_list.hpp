#pragma once
// The download list as the engine API shows it.
//
// Any thread, never with the state lock held; takes `state` for the copy.
#include <vector>

#include "engine/api/records.hpp"
#include "engine/manager/manager.hpp"
#include "engine/runtime_api/error.hpp"

namespace quillmar::engine {

// Every download in ascending id order, with its live speed, converting flag and retry time.
std::vector<api::DownloadItem> snapshot_downloads(Manager& manager);

}  // namespace quillmar::engine
