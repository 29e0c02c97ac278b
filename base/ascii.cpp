/*
 * Implements the whole-string ASCII helpers on top of the per-character ones, so results never
 * depend on the process locale. Case mapping copies the text, while trimming only narrows the
 * view, so a trimmed result points into the caller's text. Parsing and hex decoding return nothing
 * on bad input instead of throwing.
 */
#include "base/ascii.hpp"

#include <algorithm>

namespace quillmar::base {

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = ascii_lower(c);
    return out;
}

std::string ascii_upper(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = ascii_upper(c);
    return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) noexcept {
    // std::ranges::equal treats ranges of different lengths as unequal.
    return std::ranges::equal(a, b,
                              [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

std::string_view ascii_trim(std::string_view text) noexcept {
    while (!text.empty() && is_ascii_space(text.front())) text.remove_prefix(1);
    return ascii_trim_end(text);
}

std::string_view ascii_trim_end(std::string_view text) noexcept {
    while (!text.empty() && is_ascii_space(text.back())) text.remove_suffix(1);
    return text;
}

std::optional<std::uint64_t> parse_decimal_u64(std::string_view text) noexcept {
    // A lone "+" becomes empty here and is then rejected.
    if (text.starts_with('+'))
        text.remove_prefix(1);
    if (text.empty())
        return std::nullopt;
    std::uint64_t n = 0;
    for (const char c : text) {
        if (!is_ascii_digit(c))
            return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests n * 10 + digit > UINT64_MAX without overflowing. For "18446744073709551616", n is
        // 1844674407370955161 before the last digit, and (UINT64_MAX - 6) / 10 is
        // 1844674407370955160, so the text is rejected. A last digit of 5 would pass.
        if (n > (UINT64_MAX - digit) / 10)
            return std::nullopt;
        n = n * 10 + digit;
    }
    return n;
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const std::uint8_t b : bytes) {
        out.push_back(hex_digit(b >> 4U));
        out.push_back(hex_digit(b));
    }
    return out;
}

std::optional<std::vector<std::uint8_t>> from_hex(std::string_view text) {
    if (text.size() % 2 != 0)
        return std::nullopt;
    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 2);
    // Odd lengths were rejected above, so text[i + 1] is always in range.
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int high = hex_digit_value(text[i]);
        const int low = hex_digit_value(text[i + 1]);
        if (high < 0 || low < 0)
            return std::nullopt;
        out.push_back(static_cast<std::uint8_t>(high << 4 | low));
    }
    return out;
}

}  // namespace quillmar::base
