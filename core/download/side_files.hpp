#pragma once
// The side files of an unfinished download and the choice of its final path.
//
// For a final path P: the partial-data file "P.qmpart" receives the bytes and becomes P when the
// download completes; the state file "P.qmstate" holds the resume record; "P.qmstate.tmp" exists
// only while that record is being replaced. The suffix goes after the whole path text
// (video.mp4 -> video.mp4.qmpart).
//
// Plain functions over the file system: any thread, blocking (short metadata calls).

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

namespace quillmar::core {

inline constexpr std::string_view kPartSuffix = ".qmpart";
inline constexpr std::string_view kStateSuffix = ".qmstate";
inline constexpr std::string_view kTempSuffix = ".tmp";

// The path whose text is `path`'s text followed by `suffix`.
std::filesystem::path append_extension(const std::filesystem::path& path, std::string_view suffix);

inline std::filesystem::path part_path_of(const std::filesystem::path& final_path) {
    return append_extension(final_path, kPartSuffix);
}
inline std::filesystem::path state_path_of(const std::filesystem::path& final_path) {
    return append_extension(final_path, kStateSuffix);
}

// Whether a runner may save to `path`: true when its state file exists (the download's own
// unfinished state) and is not a symbolic link; otherwise false when `path` exists; otherwise
// true exactly when its partial-data file does not exist. Existence means the attributes can
// be read, links not followed (a dangling link takes its name too).
bool target_path_usable(const std::filesystem::path& path);

// The final path for `wanted` (folder joined with the file name): `wanted` itself when usable,
// otherwise the first usable of "stem (1).ext", "stem (2).ext", ...
// `own_name`: `wanted` is the name the download carries (the engine reserved it for this
// download alone), so a partial-data file or temporary record there without a state file is
// its own unresumable leftover: it is removed and the name kept.
std::filesystem::path prepare_side_files(const std::filesystem::path& wanted,
                                         bool own_name = false);

// Splits a file name at its last dot into stem and extension. A name whose only dot is its first
// character, and "..", have no extension (the whole name is the stem). `has_extension` tells
// "name." (empty extension) from "name".
struct NameParts {
    std::string stem;
    std::string extension;
    bool has_extension = false;
};
NameParts split_file_name(std::string_view name);

// "stem (n).ext" (or "stem (n)" without an extension), the stem shortened when the whole would
// pass kMaxNameBytes.
std::string numbered_file_name(std::string_view name, std::uint64_t n);

}  // namespace quillmar::core
