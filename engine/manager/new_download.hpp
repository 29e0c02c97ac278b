#pragma once
// The manager operation that enters a new download.
//
// Synchronous; any thread (the UI's thread through the API), never with the state lock held.
// Each takes `state` (then `db` inside it), releases it, and only then pumps the queue and
// notifies the download list.
#include <cstdint>
#include <expected>
#include <vector>

#include "engine/manager/manager.hpp"
#include "engine/runtime_api/error.hpp"

namespace quillmar::engine {

// Enters a download whose link, kind, wanted name, folder, category and status the caller has
// decided: picks the free name in the folder, inserts the row (headers protected), enters the
// record and its headers, pumps and notifies. Returns the new id; a folder that is not a full
// path ("the folder \"<folder>\" is not a full path") and a failed insert change nothing.
std::expected<std::int64_t, Error> enter_new_download(Manager& manager, DownloadRecord record,
                                                      std::vector<HttpHeader> headers);

}  // namespace quillmar::engine
