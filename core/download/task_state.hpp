#pragma once
// The resume state of a segmented download, kept as JSON in "<file>.qmstate".
//
// Written indented (two spaces per level, members in the order of the record, "[]" for an empty
// list, null for absent validators, an "owner" last when the record has one, no line break after
// the closing brace), always to a
// new temporary file "<state>.<random letters>" first and then renamed over the state file, so a
// reader sees the old record or the new one, never a torn file. Read back in object form (any
// member order, unknown members skipped, a member given twice refused) or array form (the six
// values in order, no owner).
//
// Plain blocking functions: any thread (the runner calls them on the blocking pool).

#include "base/held_folder.hpp"
#include "base/private_folder.hpp"
#include "core/errors/download_error.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quillmar::core {

struct Segment {
    std::uint64_t start = 0;
    std::uint64_t end = 0;  // inclusive
    std::uint64_t downloaded = 0;

    std::uint64_t length() const { return end - start + 1; }
    // Bytes left, 0 when `downloaded` already reaches past the end.
    std::uint64_t remaining() const {
        const auto len = length();
        return downloaded >= len ? 0 : len - downloaded;
    }
    bool complete() const { return downloaded >= length(); }

    friend bool operator==(const Segment&, const Segment&) = default;
};

struct TaskState {
    std::uint32_t version = 1;
    std::string url;
    std::uint64_t size = 0;
    std::optional<std::string> etag;
    std::optional<std::string> last_modified;
    std::vector<Segment> segments;
    // The engine download the record belongs to; written only when known, so records of runs
    // outside the engine keep the six members.
    std::optional<std::int64_t> owner = {};
    // The partial-data file the record describes (device and inode), written by runs that know
    // it: a resume or a deletion then takes only that file under the name, never one another
    // user exchanged for it. Records without it are read as before.
    std::optional<base::FileId> part = {};

    friend bool operator==(const TaskState&, const TaskState&) = default;
};

inline constexpr std::uint32_t kTaskStateVersion = 1;

// The exact text written to the state file.
std::expected<std::string, DownloadError> serialize_task_state(const TaskState& state);
// Parses a state file's text; State error (with the reader's description) when it is not a
// valid record.
std::expected<TaskState, DownloadError> parse_task_state(std::string_view text);

// Writes the record to a new temporary file beside `path` and renames it over `path`. Io or
// State errors.
std::expected<void, DownloadError> write_task_state(const TaskState& state,
                                                    const std::filesystem::path& path);
std::expected<void, DownloadError> write_task_state_at(const TaskState& state,
                                                       const base::HeldFolder& folder,
                                                       const std::string& name);
// The record; nullopt when the file does not exist; Io when it cannot be read; State when its
// content is not a valid record. Checks neither the version nor anything else.
std::expected<std::optional<TaskState>, DownloadError> load_task_state(
    const std::filesystem::path& path);
std::expected<std::optional<TaskState>, DownloadError> load_task_state_at(
    const base::HeldFolder& folder, const std::string& name);

// Reads a whole file: nullopt when it does not exist, Io on any other failure (anything but a
// regular file of this user at `path` among them, a link or a FIFO: see base::open_own_file).
std::expected<std::optional<std::string>, DownloadError> read_whole_file(
    const std::filesystem::path& path);
std::expected<std::optional<std::string>, DownloadError> read_whole_file_at(
    const base::HeldFolder& folder, const std::string& name);
// Writes `data` into a new private file "<path>.<random letters>" (created exclusively: nothing
// found there is ever written through), flushes it to the disk and renames it over `path`. The
// temporary file is gone again after a failure. Io on failure.
std::expected<void, DownloadError> replace_state_file(const std::filesystem::path& path,
                                                      std::string_view data);
// The same for `name` in a held folder: every step (the temporary made, flushed, renamed, the
// folder flushed) goes through the folder's descriptor.
std::expected<void, DownloadError> replace_state_file_at(const base::HeldFolder& folder,
                                                         const std::string& name,
                                                         std::string_view data);

// The partial-data file a state file's text records ("part": {"device", "inode"}), in either
// kind of resume record (segmented or stream); none when it records none or is no record.
std::optional<base::FileId> recorded_part_file(std::string_view text);
// The same read from the state file `name` of the folder: none also when there is no such file
// of this user. `found` tells whether a regular file of this user was read at all.
std::optional<base::FileId> recorded_part_file_at(const base::HeldFolder& folder,
                                                  const std::string& name, bool* found = nullptr);

// Whether `name`, in the folder of the state file `state_path`, is one of its temporary files
// (or the fixed "<state>.tmp" of earlier versions).
bool is_state_temporary(const std::filesystem::path& state_path, std::string_view name);

// Removes the temporary files of `state_path` that a run cut short (a crash, a kill) left
// behind: only regular files of this user. Call it while no write of that state file runs.
void remove_state_temporaries(const std::filesystem::path& state_path);
void remove_state_temporaries_at(const base::HeldFolder& folder, const std::string& state_name);

}  // namespace quillmar::core
