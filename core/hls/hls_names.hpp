#pragma once
// Pure choices between a link and the HLS download: which variant, whether a media playlist
// can be saved, whether a link is HLS at all, and the name of the saved file.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/hls/playlist.hpp"

namespace quillmar::core::hls {

// The variants whose audio can be saved with them, best first (most pixels, then the highest
// bandwidth, then playlist order).
std::vector<HlsVariant> playable_variants(const MasterPlaylist& master);

// The refusal text when the playlist cannot be saved (live, empty, or a protected first key).
std::optional<std::string> hls_refusal(const MediaPlaylist& media);

// True when the content type names an M3U8 playlist or the link's path ends in .m3u8 / .m3u.
bool is_hls_link(std::string_view link, std::optional<std::string_view> content_type);

// "ts", "mp4", "aac", "mp3" or "m4a", from the first segment's name and the presence of
// initialisation sections.
std::string hls_output_extension(const MediaPlaylist& media);

// The file name for the stream: the requested name when one is given, else one derived from
// the link (generic playlist names such as index.m3u8 become "video"), with `extension`.
std::string hls_output_file_name(std::string_view link, std::optional<std::string_view> requested,
                                 std::string_view extension);

// `name` with a known media extension replaced by (or else followed by) "." + `extension`.
std::string set_hls_extension(std::string_view name, std::string_view extension);

}  // namespace quillmar::core::hls
