#include "core/download/final_name.hpp"

#include "base/rename_no_replace.hpp"

#include <fmt/format.h>

#include <cstdint>

namespace quillmar::core {

namespace {

namespace fs = std::filesystem;

// Enough for any folder a person keeps; past it the download fails rather than loop on.
constexpr std::uint64_t kMaxNumbered = 10000;

// Nothing at the name, and no other download's side files beside it.
bool free_name(const fs::path& path) {
    return !name_taken(path) && !name_taken(part_path_of(path)) && !name_taken(state_path_of(path));
}

DownloadError rename_error(const fs::path& from, const fs::path& to, const std::error_code& error) {
    return DownloadError::io_code(error,
                                  fmt::format("renaming {} to {}", from.string(), to.string()));
}

}  // namespace

std::expected<fs::path, DownloadError> move_to_final_name(const fs::path& part_path,
                                                          const fs::path& final_path,
                                                          bool carry_state,
                                                          const ClaimFileName& claim_name) {
    auto renamed = base::rename_no_replace(part_path, final_path);
    if (renamed) {
        return final_path;
    }
    if (renamed.error() != std::errc::file_exists) {
        return std::unexpected(rename_error(part_path, final_path, renamed.error()));
    }
    const fs::path state = state_path_of(final_path);
    auto usable = [&](const fs::path& path) {
        return free_name(path) && (!claim_name || claim_name(path.filename().native()));
    };
    // A name lost between the search and the renames: the search goes on past it.
    for (auto found = first_numbered(final_path, 1, kMaxNumbered, usable); found;
         found = first_numbered(final_path, found->n + 1, kMaxNumbered, usable)) {
        const fs::path& candidate = found->path;
        // The record first: after a crash between the two renames the next run finds its record
        // under the name the engine recorded, and keeps that name.
        bool state_moved = false;
        if (carry_state) {
            auto moved = base::rename_no_replace(state, state_path_of(candidate));
            if (!moved && moved.error() == std::errc::file_exists) {
                continue;
            }
            if (!moved && moved.error() != std::errc::no_such_file_or_directory) {
                return std::unexpected(
                    rename_error(state, state_path_of(candidate), moved.error()));
            }
            state_moved = moved.has_value();
        }
        auto placed = base::rename_no_replace(part_path, candidate);
        if (placed) {
            return candidate;
        }
        if (state_moved) {
            (void)base::rename_no_replace(state_path_of(candidate), state);
        }
        if (placed.error() != std::errc::file_exists) {
            return std::unexpected(rename_error(part_path, candidate, placed.error()));
        }
    }
    return std::unexpected(rename_error(part_path, final_path, renamed.error()));
}

}  // namespace quillmar::core
