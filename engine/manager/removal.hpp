#pragma once
// The manager operation that takes a download out of the list.
//
// Synchronous; any thread (the UI's thread through the API), never with the state lock held.
// Each takes `state` (then `db` inside it), releases it, and only then pumps the queue and
// notifies the download list.
#include <cstdint>
#include <expected>

#include "engine/manager/manager.hpp"
#include "engine/runtime_api/error.hpp"

namespace quillmar::engine {

// Takes the download out of the list, the store and the state; stops it when it runs; deletes
// its files on request (for a running one when its task has ended). Unknown ids are ignored.
// The row goes first: when it cannot be deleted nothing else changes.
std::expected<void, Error> remove_download(Manager& manager, std::int64_t id, bool delete_files);

}  // namespace quillmar::engine
