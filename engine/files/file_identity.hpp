#pragma once
// A download's files reached through their folder without following a link: a folder that was
// swapped for a link to another folder, or a link saved under a download's file name, leads
// nowhere, so nothing outside the download's folder is ever deleted in its name.
//
// Synchronous file-system calls on the calling thread; no lock.
#include <filesystem>
#include <optional>

#include "engine/store/pending_deletions.hpp"

namespace quillmar::engine {

// The identity of the regular file at `path`; none when there is none: nothing there, a link,
// a folder, or a last folder in the path that is a link.
std::optional<FileIdentity> regular_file_identity(const std::filesystem::path& path);

// Deletes the regular file at `path` (reached as above) when it is the file `expected` names,
// or, without `expected`, whatever regular file is there. Anything else stays. True when a file
// was deleted.
bool delete_regular_file(const std::filesystem::path& path,
                         const std::optional<FileIdentity>& expected = std::nullopt);

}  // namespace quillmar::engine
