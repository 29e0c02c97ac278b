#pragma once
// Where a download's file goes and which files belong to it: free names in a folder, and the
// removal of a download's partial and finished files.
//
// path_taken_by_other_download and unique_file_name read the manager's records and are called
// with its state mutex held. The removals take no lock and work synchronously on the calling
// thread (callers on the engine runtime hand them to the blocking pool).
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "engine/store/records.hpp"
#include "engine/store/settings.hpp"

namespace quillmar::engine {

// The folder for a new download of `category`: the setting `download_dir`, joined with the
// category's folder name ("Video", "Music", ...) when `sort_by_category` is on. Nothing is
// created.
std::string category_save_dir(const Settings& settings, Category category);

using DownloadRecords = std::map<std::int64_t, DownloadRecord>;

// True when `candidate` cannot be used in `folder` for download `id`: an unfinished other
// download there already has that name (compared without regard to case), or something exists
// at the path. The download's own current name (`own_name`, compared exactly) stays usable
// while its ".qmstate" lies beside the file, because that file is its own partial download.
bool path_taken_by_other_download(const DownloadRecords& records, std::int64_t id,
                                  std::string_view folder,
                                  const std::optional<std::string>& own_name,
                                  std::string_view candidate);

// `wanted` when it is free in `folder` for download `id`, else the first free
// "stem (n).ext" for n = 1, 2, ... The own name is that of the record with `id`, if any.
std::string unique_file_name(const DownloadRecords& records, std::int64_t id,
                             std::string_view folder, std::string_view wanted);

// Deletes the partial files of a download: ".qmpart" and ".qmstate" for kinds file and hls;
// the video tool's leftovers named after the file's stem for kind ytdlp. Errors are ignored.
//
// `records` are the other downloads (the manager's records or a copy; the record's own id is
// skipped). A leftover that could belong to another download in the same folder is kept: one
// that also starts with the stem of another unfinished download there ("Song.mp4" and
// "Song.mp3" of one page share "Song."), and one that is another download's file.
void remove_partial_files(const DownloadRecord& record, const DownloadRecords& records);

// remove_partial_files, and the finished file too when the download is completed.
void delete_download_files(const DownloadRecord& record, const DownloadRecords& records);

}  // namespace quillmar::engine
