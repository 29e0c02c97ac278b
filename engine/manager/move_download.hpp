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
// free name there. Errors: "choose a folder", "the folder \"<folder>\" is not a full path",
// "pause the download before moving it" (running
// or already moving), "no download <id>", and those of move_download_files. A folder that is
// the same by same_path changes nothing. While the files move, its work entry says `moving`: the
// queue pump skips it and a second move is refused. When the new place cannot be written to the
// row, the files are moved back to the place the row names and the move fails with the store's
// error; when even that fails, the error says where the files are and the record follows them
// (the next successful row write stores it).
asio::awaitable<Result<void>> move_download(std::shared_ptr<Manager> manager, std::int64_t id,
                                            std::string folder);

}  // namespace quillmar::engine
