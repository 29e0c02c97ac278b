#pragma once
// Small Unicode text rules shared by the file helpers, the link probe and the update check:
// trimming by the Unicode White_Space property, Unicode lower case, and path-to-text.
//
// Texts are UTF-8. Bytes that do not form valid UTF-8 are kept as they are by the trimming
// and lower-casing (they are never white space and have no case).
//
// Pure functions: any thread.
#include "base/utf8.hpp"

#include <filesystem>
#include <string>
#include <string_view>

namespace quillmar::engine {

// White space, trimming and repair of UTF-8 live in base.
using base::is_unicode_whitespace;
using base::trim_unicode_whitespace;
using base::utf8_lossy;

// `text` with every code point replaced by its Unicode lower-case mapping (simple mapping).
std::string unicode_lower(std::string_view text);

// The path as text; a name that is not valid UTF-8 gets U+FFFD in place of the bad bytes.
std::string path_to_text(const std::filesystem::path& path);

}  // namespace quillmar::engine
