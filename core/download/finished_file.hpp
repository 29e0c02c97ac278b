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
// flushed to the disk. Returns the path the file has now. With `written` (the mark of the file
// as the run wrote it, taken from its descriptor), the name it took must hold that file: in a
// folder another user can rename names in, the rename by name may have taken theirs, which goes
// back to the side name, and the finish fails instead of naming their file as the download's.
std::expected<std::filesystem::path, DownloadError> place_finished_part(
    const base::HeldFolder& folder, const std::string& part_name, const std::string& final_name,
    FinishedRecord record, const ClaimFileName& claim_name,
    const std::optional<FileMark>& written = std::nullopt);

// Whether `error` is place_finished_part's refusal of a file swapped in at the name: the data
// the run wrote is not under its side name any more, so no record may say it is complete there.
bool is_replaced_at_finish(const DownloadError& error);

// On the blocking pool: the mark of `file` taken from its descriptor, close_finished_part on it
// (the partial-data file of `final_name`, in the folder it holds), then place_finished_part
// checked against that mark. The outcome carries the path, the folder and the mark. When the
// file took another name, progress shows it.
asio::awaitable<std::expected<Completed, DownloadError>> finish_part_file(
    PartFile& file, const std::string& final_name, FinishedRecord record,
    const ClaimFileName& claim_name, ProgressSender& progress);

}  // namespace quillmar::core
