#pragma once
// Turns the text of one M3U8 playlist into the playlist model. Pure: no I/O.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/errors/download_error.hpp"
#include "core/hls/playlist.hpp"

namespace quillmar::core::hls {

// No real stream comes near these (a day of one-second segments is 86,400): a playlist past
// them is refused rather than held.
inline constexpr std::size_t kMaxPlaylistSegments = 500'000;
inline constexpr std::size_t kMaxPlaylistStreams = 10'000;

// Parses `text` (UTF-8), every URI relative to `base_url`, the URL the playlist was served
// from (a media playlist's segments resolve theirs when asked for). On failure returns the text of
// the refusal (an `Hls` error's text), e.g. "not an HLS playlist (no #EXTM3U header)". Only http
// and https URIs are accepted.
std::expected<HlsPlaylist, std::string> parse_playlist_text(std::string_view text,
                                                            std::string_view base_url);

// parse_playlist_text with its refusal as an `Hls` error.
std::expected<HlsPlaylist, DownloadError> parse_hls_playlist(std::string_view text,
                                                             std::string_view base_url);

// The attributes after a tag's colon: names upper-cased, quoted values kept as written,
// unquoted values trimmed; a later attribute replaces an earlier one of the same name.
std::map<std::string, std::string> parse_attribute_list(std::string_view text);

struct ParsedByteRange {
    std::uint64_t length = 0;
    std::optional<std::uint64_t> offset;
    bool operator==(const ParsedByteRange&) const = default;
};

// "length[@offset]"; nothing when the value does not read.
std::optional<ParsedByteRange> parse_byte_range(std::string_view text);

}  // namespace quillmar::core::hls
