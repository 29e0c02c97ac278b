#pragma once
// Case mapping of ASCII letters only, the same under every process locale. Protocol text
// (schemes, host names, header names, hex digits, file extensions) is compared this way; the
// <cctype> functions follow the locale and, under a Turkish one, leave 'I' as it is.
// Pure: any thread.

#include <string>
#include <string_view>

namespace quillmar::base {

constexpr char ascii_lower(char c) noexcept {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

constexpr char ascii_upper(char c) noexcept {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// The text with A-Z (resp. a-z) mapped; every other byte, UTF-8 included, stays as it is.
std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);

// Equal when ASCII letters are compared without regard to case.
bool ascii_iequals(std::string_view a, std::string_view b) noexcept;

}  // namespace quillmar::base
