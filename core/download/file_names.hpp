#pragma once
// File names for downloads: derived from a Content-Disposition value or a URL, and made safe as
// one file-name component (no separators, no control characters, no marks that reorder the
// text as it is shown, no leading dot that would hide the file, no reserved device names, no
// ending that a side file of another download has, at most 200 characters and kMaxNameBytes
// bytes). Used by every kind of download and by the engine's add and rename.
//
// Pure: any thread.

#include "base/utf8.hpp"
#include "core/download/side_files.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quillmar::core {

// The longest name a download may carry, in bytes: its longest side file,
// "<name>.qmstate.tmp", must still fit the file system's limit of 255 bytes on one name.
inline constexpr std::size_t kMaxNameBytes = 255 - (kStateSuffix.size() + kTempSuffix.size());

// `stem` followed by `tail` (an extension, or " (n)" and an extension), with the stem cut at a
// UTF-8 character boundary so that the whole takes at most kMaxNameBytes. When the tail leaves
// no room for any of the stem, the whole name is cut at its end instead.
std::string fit_file_name(std::string_view stem, std::string_view tail);
// A name cut to kMaxNameBytes the same way, keeping its extension (split as split_file_name).
std::string cap_file_name(std::string_view name);

// A sanitised, non-empty name: the first usable "filename*" of `content_disposition`, else its
// first usable "filename", else the last non-empty path segment of `url` (percent-decoded),
// else "download".
std::string file_name_from_url(std::optional<std::string_view> content_disposition,
                               std::string_view url);

// A non-empty name that is safe as a single file-name component.
std::string sanitize_file_name(std::string_view name);

// `folder` / `name` when that path stays directly inside `folder`; nullopt otherwise. The last
// check before a name from outside becomes a path.
std::optional<std::filesystem::path> join_inside(const std::filesystem::path& folder,
                                                 std::string_view name);

// The UTF-8 conversions live in base; these names stay for the callers of the core.
using base::append_utf8;
using base::decode_utf8_lossy;
using base::encode_utf8;

}  // namespace quillmar::core
