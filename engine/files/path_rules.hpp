#pragma once
// How the engine compares and forms the folder and file texts it stores.
//
// Stored folders and names behave as on the system the download list was designed for: '\'
// and '/' are the same separator, and names clash without regard to case, even though the
// Linux file system itself is case-sensitive. On disk, paths are joined with '/'.
//
// Pure functions: any thread.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/download/side_files.hpp"

namespace quillmar::engine {

// Trimmed of Unicode white space, '/' turned into '\', trailing '\' removed, Unicode lower case.
std::string normalize_path_separators(std::string_view text);

// True when the folder text is a full path, from the root. Any other text would be taken from
// the program's current folder, which nobody chose ("Downloads", "~/x", " /srv" with its blank).
bool is_full_path(std::string_view folder);

// True when both folder texts name the same folder by normalize_path_separators.
bool same_path(std::string_view a, std::string_view b);

// The key under which names in folders clash: `folder_key` (the folder by
// normalize_path_separators), '\0', then the name in Unicode lower case.
std::string name_key(std::string_view folder_key, std::string_view name);

// True when the path leads to something: links are followed, so a dangling link counts as
// absent; any error counts as absent. Whether a name is held (links counting as themselves) is
// core::name_taken.
bool exists_following_links(const std::filesystem::path& path);

using core::name_taken;

// The folder joined with a name (a name that is itself absolute replaces the folder).
std::filesystem::path join_path(std::string_view folder, std::string_view name);

// The path followed by `extension` as text (".qmpart", ".qmstate"), not replacing anything.
std::filesystem::path with_appended_extension(const std::filesystem::path& path,
                                              std::string_view extension);

// The n-th numbered form of a wanted name ("archive.tar (n).gz"): one rule with the downloads'.
using core::numbered_file_name;

// True when `name`, an entry of a folder, is a leftover of the video tool for an output whose
// prefix (its stem followed by ".") is `prefix`: "<stem>.<x>.part", "<stem>.<x>.ytdl",
// anything with ".part-Frag" after the prefix, and format parts such as "<stem>.f137.mp4".
bool is_ytdlp_leftover(std::string_view name, std::string_view prefix);

// The stem of the last component of a file name as the video tool names its files: the text
// before the last '.', the whole component when it has none, when its only '.' is the first
// character or when it is ".."; "video" when that stem is empty.
std::string ytdlp_file_stem(std::string_view file_name);

}  // namespace quillmar::engine
