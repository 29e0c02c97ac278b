#pragma once
// Moving a download that is not running to another folder, with its finished file or its
// side files, and recording the new folder and name.
//
// A task on the engine runtime; the file work runs as one job on the blocking pool. Takes the
// manager's state lock itself, twice, never across the file job.
#include <cstdint>
#include <memory>
#include <string_view>

#include <asio/awaitable.hpp>

#include "engine/runtime_api/error.hpp"

namespace quillmar::engine {

class Manager;

// Moves download `id` into `folder` (trimmed; stored as trimmed, not normalised), under a
// free name there. Errors: "choose a folder", "pause the download before moving it" (running
// or already moving), "no download <id>", and those of move_download_files. A folder that is
// the same by same_path changes nothing. While the files move, its work entry says `moving`: the
// queue pump skips it and a second move is refused.
asio::awaitable<Result<void>> move_download(std::shared_ptr<Manager> manager, std::int64_t id,
                                            std::string folder);

}  // namespace quillmar::engine
