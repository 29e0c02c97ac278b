#pragma once
// The playlist model: what one M3U8 text says, with every URL absolute (a media playlist
// makes its segments' URLs as they are asked for).
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/hls/segment_list.hpp"

namespace quillmar::core::hls {

struct MediaPlaylist {
    SegmentList segments;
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
