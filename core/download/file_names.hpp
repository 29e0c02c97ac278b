#pragma once
// File names for downloads: derived from a Content-Disposition value or a URL, and made safe as
// one file-name component (no separators, no control characters, no reserved device names, at
// most 200 characters). Used by every kind of download and by the engine's add and rename.
//
// Pure: any thread.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quillmar::core {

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

// Decodes UTF-8, replacing invalid sequences with U+FFFD.
std::u32string decode_utf8_lossy(std::string_view bytes);
std::string encode_utf8(std::u32string_view text);
// Appends one code point as UTF-8.
void append_utf8(std::string& out, char32_t c);

}  // namespace quillmar::core
