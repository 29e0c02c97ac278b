/*
 * Moves a finished part file to its final name without replacing anything there.
 * move_to_final_name opens both parent folders and calls move_to_final_name_at. That function
 * tries the name itself first, then numbered names up to kMaxNumbered that have no file or side
 * files and that the claim accepts. With carry_state, the state file moves to the numbered name
 * before the part file, and moves back if the part file cannot follow.
 */
#include "core/download/final_name.hpp"

#include <fmt/format.h>

#include <cerrno>

namespace quillmar::core {

namespace {

namespace fs = std::filesystem;

// Nothing at the name, and no other download's side files beside it.
bool free_name(int folder, const std::string& name) {
    // A name whose part or state side file exists counts as taken, so the file never lands where
    // another download would take it for its own.
    return !base::name_taken_at(folder, name) && !base::name_taken_at(folder, part_name_of(name)) &&
           !base::name_taken_at(folder, state_name_of(name));
}

DownloadError rename_error(const fs::path& from, const fs::path& to, const std::error_code& error) {
    return DownloadError::io_code(error,
                                  fmt::format("renaming {} to {}", from.string(), to.string()));
}

std::expected<base::HeldFolder, DownloadError> held_folder_of(const fs::path& path) {
    const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
    auto held = base::HeldFolder::open(folder);
    if (!held) {
        return std::unexpected(DownloadError::io_code(held.error(), "opening " + folder.string()));
    }
    return std::move(*held);
}

}  // namespace

std::expected<std::string, DownloadError> move_to_final_name_at(
    const base::HeldFolder& from, const std::string& part_name, const base::HeldFolder& to,
    const std::string& final_name, bool carry_state, const ClaimFileName& claim_name) {
    const fs::path part_path = from.path_of(part_name);
    auto renamed = base::rename_no_replace_at(from.fd(), part_name, to.fd(), final_name);
    if (renamed) {
        return final_name;
    }
    // Only a taken name leads to the numbered search; any other error ends the move.
    if (renamed.error() != std::errc::file_exists) {
        return std::unexpected(rename_error(part_path, to.path_of(final_name), renamed.error()));
    }
    const std::string state = state_name_of(final_name);
    auto usable = [&](const std::string& name) {
        return free_name(to.fd(), name) && (!claim_name || claim_name(name));
    };
    // A name lost between the search and the renames: the search goes on past it.
    for (auto found = first_numbered_name(final_name, 1, kMaxNumbered, usable); found;
         found = first_numbered_name(final_name, found->n + 1, kMaxNumbered, usable)) {
        const std::string& candidate = found->name;
        const std::string candidate_state = state_name_of(candidate);
        // The record first: after a crash between the two renames the next run finds its record
        // under the name the engine recorded, and keeps that name.
        bool state_moved = false;
        if (carry_state) {
            auto moved = base::rename_no_replace_at(to.fd(), state, to.fd(), candidate_state);
            // The candidate's state name is already taken: the next number is tried with nothing
            // moved yet.
            if (!moved && moved.error() == std::errc::file_exists) {
                continue;
            }
            // Having no state file to carry is not an error, and the part file still moves.
            if (!moved && moved.error() != std::errc::no_such_file_or_directory) {
                return std::unexpected(
                    rename_error(to.path_of(state), to.path_of(candidate_state), moved.error()));
            }
            state_moved = moved.has_value();
        }
        auto placed = base::rename_no_replace_at(from.fd(), part_name, to.fd(), candidate);
        if (placed) {
            return candidate;
        }
        // The record goes back to its old name so the failed candidate keeps nothing; a failure of
        // that rename is ignored.
        if (state_moved) {
            (void)base::rename_no_replace_at(to.fd(), candidate_state, to.fd(), state);
        }
        if (placed.error() != std::errc::file_exists) {
            return std::unexpected(rename_error(part_path, to.path_of(candidate), placed.error()));
        }
    }
    return std::unexpected(DownloadError::io(IoError{
        fmt::format("no free name for {}: every name up to \"{}\" is taken; the downloaded data "
                    "stays in {}",
                    to.path_of(final_name).string(), numbered_file_name(final_name, kMaxNumbered),
                    part_path.string()),
        EEXIST,
        {}}));
}

// Renames that fail with file_exists always continue the search and never reach the caller.
bool is_no_free_name(const DownloadError& error) {
    // The one EEXIST it gives: a name taken meanwhile is searched past.
    const IoError* io = error.io_error();
    return io != nullptr && io->os_code == EEXIST;
}

std::expected<fs::path, DownloadError> move_to_final_name(const fs::path& part_path,
                                                          const fs::path& final_path,
                                                          bool carry_state,
                                                          const ClaimFileName& claim_name) {
    auto from = held_folder_of(part_path);
    if (!from) {
        return std::unexpected(from.error());
    }
    auto to = held_folder_of(final_path);
    if (!to) {
        return std::unexpected(to.error());
    }
    auto placed = move_to_final_name_at(*from, part_path.filename().native(), *to,
                                        final_path.filename().native(), carry_state, claim_name);
    if (!placed) {
        return std::unexpected(placed.error());
    }
    // The given folder path is kept, with the name that was actually placed.
    return final_path.parent_path() / *placed;
}

}  // namespace quillmar::core
