#pragma once
// The last step of a download: its partial-data file becomes the final file. Another program
// may have created a file of that name while the download ran; it is never replaced.
//
// Blocking (metadata calls and the engine's name claim): run on the blocking pool.

#include "base/held_folder.hpp"
#include "core/download/side_files.hpp"
#include "core/errors/download_error.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace quillmar::core {

// Enough for any folder a person keeps; past it the download fails rather than loop on.
inline constexpr std::uint64_t kMaxNumbered = 10000;

// Renames `part_name` in `from` to `final_name` in `to` without replacing anything there. When
// the name was taken meanwhile, the first of "name (1).ext", "name (2).ext", ... up to
// "name (10000).ext" that is free in `to` and that `claim_name` (when given) grants is used
// instead; with `carry_state`, the resume record of `final_name` moves along to that name's state
// name first, so that it stays beside the file it describes. Returns the name the finished file
// has now. When every name is taken, the error says so and the partial-data file and its record
// stay where they were, for a later finish once a name is free.
std::expected<std::string, DownloadError> move_to_final_name_at(
    const base::HeldFolder& from, const std::string& part_name, const base::HeldFolder& to,
    const std::string& final_name, bool carry_state, const ClaimFileName& claim_name);

// Whether `error` is move_to_final_name_at's "no free name": every byte is in, and the
// partial-data file must stay for the person (or a later finish) to take.
bool is_no_free_name(const DownloadError& error);

// The same by paths: the folders of `part_path` and `final_path` are opened (held) first.
// Returns the path the finished file has now.
std::expected<std::filesystem::path, DownloadError> move_to_final_name(
    const std::filesystem::path& part_path, const std::filesystem::path& final_path,
    bool carry_state, const ClaimFileName& claim_name);

}  // namespace quillmar::core
