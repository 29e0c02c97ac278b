#pragma once
// The manager operations that change a download's name or link.
//
// Synchronous; any thread (the UI's thread through the API), never with the state lock held.
// Each takes `state` (then `db` inside it), releases it, and only then pumps the queue and
// notifies the download list. The disk is never looked at with `state` held.
#include <cstdint>
#include <expected>
#include <string_view>

#include "engine/manager/manager.hpp"
#include "engine/runtime_api/error.hpp"

namespace quillmar::engine {

// Gives the download the cleaned `name` and renames its finished file (completed) or its side
// files (otherwise) where they exist. Errors: "pause the download before renaming it" (running
// or moving), "no download <id>", "\"<name>\" is already used in this folder", the file
// system's error text, the store's error. A failure leaves the files and the record as they
// were.
//
// The name is chosen under the state lock, against the records and a listing of the folder
// taken before it; the files are renamed and flushed with no lock held, and the lock is taken
// again for the row. Meanwhile the download's work entry says `moving`: it does not start, a
// restart, a move or another rename is refused, and a removal with its files leaves the
// deletion to this call, which puts the files back under the old name first ("the download was
// removed while it was renamed; its files keep the name <old>" when it kept them).
std::expected<void, Error> rename_download(Manager& manager, std::int64_t id,
                                           std::string_view name);

// Gives the download a new link (checked and normalised), re-decides its kind (video site,
// HLS, else unchanged), clears its failure (failed becomes paused) and its retry state, and
// drops its request headers when the link's origin changes. Errors: those of parse_http_url,
// "pause the download before changing its address", "no download <id>", "the download has
// already finished", the store's error.
std::expected<void, Error> set_download_url(Manager& manager, std::int64_t id,
                                            std::string_view url);

}  // namespace quillmar::engine
