#pragma once
// The playlist model: what one M3U8 text says, with every URL already absolute.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/hls/shared_value.hpp"

namespace quillmar::core::hls {

struct ByteRange {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    bool operator==(const ByteRange&) const = default;
};

struct InitSection {
    std::string url;
    std::optional<ByteRange> byte_range;
    bool operator==(const InitSection&) const = default;
};

using Iv = std::array<std::uint8_t, 16>;

struct Aes128Key {
    std::string url;
    std::optional<Iv> iv;
    bool operator==(const Aes128Key&) const = default;
};

struct UnsupportedKey {
    // METHOD, a blank and the KEYFORMAT in parentheses: "SAMPLE-AES (identity)".
    std::string description;
    bool operator==(const UnsupportedKey&) const = default;
};

// monostate: the segment is not encrypted.
using SegmentKey = std::variant<std::monostate, Aes128Key, UnsupportedKey>;

struct MediaSegment {
    std::string url;
    double duration = 0.0;
    std::optional<ByteRange> byte_range;
    // Shared with the other segments under the same tag: a long URI is kept once, not once per
    // segment. An empty key reads as "not encrypted".
    Shared<SegmentKey> key;
    Shared<InitSection> init_section;
    std::uint64_t sequence = 0;
};

struct MediaPlaylist {
    std::vector<MediaSegment> segments;
    bool ended = false;
};

struct HlsVariant {
    std::string url;
    std::uint64_t bandwidth = 0;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> resolution;  // width, height
    std::optional<std::string> codecs;
    std::optional<std::string> audio_group;
};

struct AudioRendition {
    std::string group_id;
    std::optional<std::string> url;
};

struct MasterPlaylist {
    std::vector<HlsVariant> variants;
    std::vector<AudioRendition> audio_renditions;
};

using HlsPlaylist = std::variant<MasterPlaylist, MediaPlaylist>;

}  // namespace quillmar::core::hls
