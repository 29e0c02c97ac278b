#pragma once
// The last steps of every download runner once all its bytes are in the partial-data file: the
// file closed and checked, put under its final name (or the next free one), and its resume
// record kept or removed.

#include "base/held_folder.hpp"
#include "core/download/download_types.hpp"
#include "core/download/part_file.hpp"
#include "core/download/side_files.hpp"
#include "core/errors/download_error.hpp"

#include <asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quillmar::core {

// What becomes of the resume record beside the final name once the file is in place.
enum class FinishedRecord {
    None,    // the run keeps no record: nothing there is carried or removed
    Remove,  // removed; a leftover does no harm, so a failed removal is ignored
    Keep,    // carried along when the file takes another name, and kept
};

// The mark of the open file `fd`, or of `name` in the folder open at `folder` (a link at the name
// is not followed): none unless it is a regular file of this user with one link, since only such
// a file is the program's to convert, replace or delete. Blocking (one fstat).
std::optional<FileMark> own_file_mark(int fd);
std::optional<FileMark> own_file_mark_at(int folder, const std::string& name);

// What a run says when its folder was moved (or replaced) while it finished: the file is where
// the folder went, and the old path may hold another file.
inline constexpr std::string_view kFolderMoved =
    "the folder was moved away while the download finished; the file went with it";

// Blocking: move_to_final_name_at within `folder`, then the record's fate, then the folder
// flushed to the disk. Returns the path the file has now.
std::expected<std::filesystem::path, DownloadError> place_finished_part(
    const base::HeldFolder& folder, const std::string& part_name, const std::string& final_name,
    FinishedRecord record, const ClaimFileName& claim_name);

// On the blocking pool: close_finished_part on `file` (the partial-data file of `final_name`, in
// the folder it holds), then place_finished_part. When the file took another name, progress
// shows it.
asio::awaitable<std::expected<std::filesystem::path, DownloadError>> finish_part_file(
    PartFile& file, const std::string& final_name, FinishedRecord record,
    const ClaimFileName& claim_name, ProgressSender& progress);

}  // namespace quillmar::core
