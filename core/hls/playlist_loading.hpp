#pragma once
// From a link to the media playlist a download fetches: loading one playlist over HTTP, and
// resolving a master playlist to its best playable variant.
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/errors/download_error.hpp"
#include "core/hls/playlist.hpp"
#include "core/http/http_client.hpp"
#include "core/http/http_types.hpp"

namespace quillmar::core::hls {

// Playlists larger than this are refused, by declared and by received length.
inline constexpr std::uint64_t kMaxPlaylistSize = 16ULL << 20;

struct ResolvedPlaylist {
    // For a master playlist: its playable variants, best first (the first is the chosen one);
    // empty for a media playlist.
    std::vector<HlsVariant> variants;
    // The media playlist's URL: the link as given, or the chosen variant's URL.
    std::string url;
    MediaPlaylist media;
};

// GET of `url` with `headers`, checked and parsed against the URL that answered.
asio::awaitable<std::expected<HlsPlaylist, DownloadError>> fetch_hls_playlist(
    const HttpClient& client, std::string url, HeaderMap headers);

// The media playlist behind `link`, choosing the best playable variant of a master playlist.
// Headers bound to the link's site are not sent to a variant of another origin.
asio::awaitable<std::expected<ResolvedPlaylist, DownloadError>> resolve_hls_playlist(
    const HttpClient& client, std::string link, HeaderMap headers);

// `check_hls_downloadable`: refuses live and empty playlists and a protected first key.
std::expected<void, DownloadError> check_hls_downloadable(const MediaPlaylist& media);

// The headers a part of the stream at `url` (variant playlist, key, segment) is asked with:
// `headers` without the site-bound ones (Cookie, Referer, Authorization) when `url` is not of
// the same origin as `link`, or `link` does not parse.
HeaderMap headers_for_stream_part(const HeaderMap& headers, std::string_view link,
                                  std::string_view url);

}  // namespace quillmar::core::hls
