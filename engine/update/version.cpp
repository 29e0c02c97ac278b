/*
 * parse_version trims Unicode white space, drops leading v/V, cuts at the first "-" or "+", then
 * reads up to three dot-separated parts with parse_part, each all digits and within 32 bits.
 */
#include "engine/update/version.hpp"

#include <array>

#include "engine/files/unicode_text.hpp"

namespace quillmar::engine {
namespace {

// Accumulates in 64 bits so overflow is caught as soon as the value passes UINT32_MAX, e.g.
// "4294967296" fails at its last digit.
std::optional<std::uint32_t> parse_part(std::string_view part) {
    if (part.empty()) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    for (const char c : part) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        if (value > UINT32_MAX) {
            return std::nullopt;
        }
    }
    return static_cast<std::uint32_t>(value);
}

}  // namespace

std::optional<Version> parse_version(std::string_view text) {
    text = trim_unicode_whitespace(text);
    while (!text.empty() && (text.front() == 'v' || text.front() == 'V')) {
        text.remove_prefix(1);
    }
    text = text.substr(0, text.find_first_of("-+"));
    if (text.empty()) {
        return std::nullopt;
    }
    std::array<std::uint32_t, 3> parts{};
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const std::size_t dot = text.find('.');
        const auto value = parse_part(text.substr(0, dot));
        if (!value) {
            return std::nullopt;
        }
        parts[i] = *value;
        if (dot == std::string_view::npos) {
            break;
        }
        text.remove_prefix(dot + 1);
    }
    return Version{parts[0], parts[1], parts[2]};
}

}  // namespace quillmar::engine
