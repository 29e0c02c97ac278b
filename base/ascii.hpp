#pragma once
// ASCII text rules, the same under every process locale. Protocol text (schemes, host names,
// header names, numbers, hex digits, file extensions) is read this way; the <cctype> functions
// follow the locale and, under a Turkish one, leave 'I' as it is.
// Pure: any thread.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillmar::base {

constexpr char ascii_lower(char c) noexcept {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

constexpr char ascii_upper(char c) noexcept {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

constexpr bool is_ascii_digit(char c) noexcept {
    return c >= '0' && c <= '9';
}

constexpr bool is_ascii_alpha(char c) noexcept {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

constexpr bool is_ascii_alnum(char c) noexcept {
    return is_ascii_alpha(c) || is_ascii_digit(c);
}

// Space, tab, line feed, carriage return, form feed and vertical tab.
constexpr bool is_ascii_space(char c) noexcept {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// A character of an HTTP token (a method or a header name): a letter, a digit or one of
// !#$%&'*+-.^_`|~.
constexpr bool is_http_token_char(char c) noexcept {
    return is_ascii_alnum(c) ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// The value of a hex digit of either case; -1 for any other byte.
constexpr int hex_digit_value(char c) noexcept {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

constexpr bool is_ascii_hex_digit(char c) noexcept {
    return hex_digit_value(c) >= 0;
}

// The lower-case hex digit of the low four bits of `value`.
constexpr char hex_digit(unsigned value) noexcept {
    return "0123456789abcdef"[value & 0x0F];
}

// The text with A-Z (resp. a-z) mapped; every other byte, UTF-8 included, stays as it is.
std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);

// Equal when ASCII letters are compared without regard to case.
bool ascii_iequals(std::string_view a, std::string_view b) noexcept;

// The text without ASCII white space (is_ascii_space) at both ends, resp. at its end.
std::string_view ascii_trim(std::string_view text) noexcept;
std::string_view ascii_trim_end(std::string_view text) noexcept;

// An unsigned decimal number that is the whole text: an optional '+', then one or more digits.
// Nothing for any other text or a value above UINT64_MAX.
std::optional<std::uint64_t> parse_decimal_u64(std::string_view text) noexcept;

// Two lower-case hex digits per byte.
std::string to_hex(std::span<const std::uint8_t> bytes);
// The bytes of an even number of hex digits of either case; nothing for any other text.
std::optional<std::vector<std::uint8_t>> from_hex(std::string_view text);

}  // namespace quillmar::base
