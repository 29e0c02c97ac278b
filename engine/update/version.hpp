#pragma once
// Release version numbers as the update feed writes them ("1.2.0", "v1.2", "0.1.1-beta.2").
//
// Pure functions: any thread.
#include <compare>
#include <cstdint>
#include <optional>
#include <string_view>

namespace quillmar::engine {

struct Version {
    std::uint32_t major = 0;
    std::uint32_t minor = 0;
    std::uint32_t patch = 0;

    friend auto operator<=>(const Version&, const Version&) = default;
};

// The version this engine was built as.
inline constexpr std::string_view kEngineVersion = "0.1.0";

// (major, minor, patch) of a version text, or none when it is not one. Leading "v"/"V" and any
// suffix from the first "-" or "+" on are ignored; missing minor and patch parts are 0, parts
// after the third are ignored, and each part must be decimal digits that fit 32 bits.
std::optional<Version> parse_version(std::string_view text);

}  // namespace quillmar::engine
