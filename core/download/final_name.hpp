#pragma once
// The last step of a download: its partial-data file becomes the final file. Another program
// may have created a file of that name while the download ran; it is never replaced.
//
// Blocking (metadata calls and the engine's name claim): run on the blocking pool.

#include "core/download/side_files.hpp"
#include "core/errors/download_error.hpp"

#include <expected>
#include <filesystem>

namespace quillmar::core {

// Renames `part_path` to `final_path` without replacing anything there. When the name was taken
// meanwhile, the first of "name (1).ext", "name (2).ext", ... that is free on the disk and that
// `claim_name` (when given) grants is used instead; with `carry_state`, the resume record of
// `final_path` moves along to that name's state path first, so that it stays beside the file
// it describes. Returns the path the finished file has now.
std::expected<std::filesystem::path, DownloadError> move_to_final_name(
    const std::filesystem::path& part_path, const std::filesystem::path& final_path,
    bool carry_state, const ClaimFileName& claim_name);

}  // namespace quillmar::core
