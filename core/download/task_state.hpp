#pragma once
// The resume state of a segmented download, kept as JSON in "<file>.qmstate".
//
// Written indented (two spaces per level, members in the order of the record, "[]" for an empty
// list, null for absent validators, an "owner" last when the record has one, no line break after
// the closing brace), always to
// "<state>.tmp" first and then renamed over the state file, so a reader sees the old record or
// the new one, never a torn file. Read back in object form (any member order, unknown members
// skipped, a member given twice refused) or array form (the six values in order, no owner).
//
// Plain blocking functions: any thread (the runner calls them on the blocking pool).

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

    friend bool operator==(const TaskState&, const TaskState&) = default;
};

inline constexpr std::uint32_t kTaskStateVersion = 1;

// The exact text written to the state file.
std::expected<std::string, DownloadError> serialize_task_state(const TaskState& state);
// Parses a state file's text; State error (with the reader's description) when it is not a
// valid record.
std::expected<TaskState, DownloadError> parse_task_state(std::string_view text);

// Writes the record to "<path>.tmp" and renames it over `path`. Io or State errors.
std::expected<void, DownloadError> write_task_state(const TaskState& state,
                                                    const std::filesystem::path& path);
// The record; nullopt when the file does not exist; Io when it cannot be read; State when its
// content is not a valid record. Checks neither the version nor anything else.
std::expected<std::optional<TaskState>, DownloadError> load_task_state(
    const std::filesystem::path& path);

// Reads a whole file: nullopt when it does not exist, Io on any other failure (a symbolic link
// at `path` among them: side files are never followed).
std::expected<std::optional<std::string>, DownloadError> read_whole_file(
    const std::filesystem::path& path);
// Writes `data` into a new file "<path>.tmp" (replacing what was there; a symbolic link there is
// replaced, its target never touched), flushes it to the disk and renames it over `path`. The
// temporary file is gone again after a failure. Io on failure.
std::expected<void, DownloadError> replace_state_file(const std::filesystem::path& path,
                                                      std::string_view data);

}  // namespace quillmar::core
