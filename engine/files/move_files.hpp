#pragma once
// The file work of moving a download to another folder: one file with a rename, or a copy and
// a removal when the folders are on different file systems; and a download's files as one
// unit, so that a finished file or both side files arrive together or not at all.
//
// Blocking: run on the runtime's blocking pool.
#include <expected>
#include <filesystem>

#include "base/os_error.hpp"
#include "engine/runtime_api/error.hpp"

namespace quillmar::engine {

// Moves `source` to `target`. Errors: "<target> already exists"; a failed copy with the
// context "copying to <target>" (no partial copy is left behind); a source that cannot be
// removed after the copy with the context "removing <source>" (the copy is deleted again).
std::expected<void, Error> move_file(const std::filesystem::path& source,
                                     const std::filesystem::path& target);

// Moves a download's files from the path `source` to the path `target` (both the folder joined
// with the file name), creating the target's folder first. A completed download moves its
// file when it exists. An unfinished one moves "<path>.qmpart" then "<path>.qmstate", skipping
// a missing one; when the second fails, the first is moved back, so that the side files stay
// together (a resume state without its partial data would throw away all progress).
std::expected<void, Error> move_download_files(const std::filesystem::path& source,
                                               const std::filesystem::path& target, bool completed);

// Callers of the moves describe system errors the same way.
using base::os_error_text;

}  // namespace quillmar::engine
