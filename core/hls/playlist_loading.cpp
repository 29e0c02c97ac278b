/*
 * Loads one HLS playlist over HTTP and, when it is a master playlist, follows it to a media
 * playlist. fetch_hls_playlist sends a GET with a head deadline, checks the answer, refuses bodies
 * over kMaxPlaylistSize by declared length and again while reading, then parses the text against
 * the URL that actually answered. resolve_hls_playlist fetches the link; a media playlist is
 * returned at once, while a master is reduced to its playable variants and the first of them is
 * fetched. That second fetch is sent with headers filtered by headers_for_stream_part.
 */
#include "core/hls/playlist_loading.hpp"

#include <chrono>

#include "base/utf8.hpp"
#include "core/async/clock.hpp"
#include "core/download/file_names.hpp"
#include "core/download/probe.hpp"
#include "core/hls/hls_answer.hpp"
#include "core/hls/hls_names.hpp"
#include "core/hls/playlist_parser.hpp"
#include "core/url/url.hpp"

namespace quillmar::core::hls {
namespace {

constexpr const char* kTooLarge = "not an HLS playlist (too large)";
// What a failed request says it failed at; a playlist that came and is no playlist says so
// itself.
constexpr const char* kPlaylistPart = "playlist";

}  // namespace

HeaderMap headers_for_stream_part(const HeaderMap& headers, std::string_view link,
                                  std::string_view url) {
    HeaderMap result = headers;
    const std::string origin = url_origin(link);
    // An empty origin means the link itself yields none, so the site-bound headers go too. A
    // variant on the link's own origin keeps every header.
    if (origin.empty() || url_origin(url) != origin) {
        // Walks the original map and removes from the copy, so removing never disturbs the loop.
        for (const auto& [name, _] : headers.entries()) {
            if (is_site_bound_header(name))
                result.remove(name);
        }
    }
    return result;
}

asio::awaitable<std::expected<HlsPlaylist, DownloadError>> fetch_hls_playlist(
    const HttpClient& client, std::string url, HeaderMap headers) {
    // A named request: g++ 12 destroys a braced temporary inside co_await twice.
    HttpRequest request{std::move(url), std::move(headers)};
    // A server that accepts and never answers must not hold the download for ever; a pooled
    // connection that stays silent is left for a new one.
    request.head_deadline = kDataDeadline;
    auto response = co_await client.get(std::move(request));
    if (!response)
        co_return std::unexpected(std::move(response.error()).in_part(kPlaylistPart));
    if (auto checked = check_hls_answer(*response, std::nullopt); !checked)
        co_return std::unexpected(std::move(checked.error()).in_part(kPlaylistPart));
    // Checked before any body is read, so an oversized answer is refused without transferring it.
    if (const auto declared = response->content_length();
        declared && *declared > kMaxPlaylistSize) {
        co_return std::unexpected(DownloadError::hls(kTooLarge));
    }
    auto body = co_await response->read_to_end(kMaxPlaylistSize, DownloadError::hls(kTooLarge));
    // read_to_end reports overflow as the Hls error it was given, which passes on unchanged. Any
    // other failure is tagged as having happened at the playlist.
    if (!body && body.error().kind() != DownloadError::Kind::Hls)
        co_return std::unexpected(std::move(body.error()).in_part(kPlaylistPart));
    if (!body)
        co_return std::unexpected(std::move(body.error()));
    // Lossy decoding replaces bad bytes instead of failing, so a playlist with stray non-UTF-8
    // bytes still parses.
    const std::string text = base::utf8_lossy(std::string_view(body->data(), body->size()));
    // The answering URL, which may differ from the requested one after a redirect, is the base for
    // relative URIs.
    co_return parse_hls_playlist(text, response->url());
}

asio::awaitable<std::expected<ResolvedPlaylist, DownloadError>> resolve_hls_playlist(
    const HttpClient& client, std::string link, HeaderMap headers) {
    auto first = co_await fetch_hls_playlist(client, link, headers);
    if (!first)
        co_return std::unexpected(std::move(first.error()));
    if (auto* media = std::get_if<MediaPlaylist>(&*first)) {
        co_return ResolvedPlaylist{{}, std::move(link), std::move(*media)};
    }
    auto variants = playable_variants(std::get<MasterPlaylist>(*first));
    if (variants.empty()) {
        co_return std::unexpected(DownloadError::hls(
            "this stream keeps its audio in a separate playlist, which Quillmar cannot join yet"));
    }
    // Copied before the variants are moved into the result, since it is also the media playlist's
    // URL.
    const std::string chosen = variants.front().url;
    auto second =
        co_await fetch_hls_playlist(client, chosen, headers_for_stream_part(headers, link, chosen));
    if (!second)
        co_return std::unexpected(std::move(second.error()));
    auto* media = std::get_if<MediaPlaylist>(&*second);
    // Only one level is followed: a master behind a master is refused, not fetched again.
    if (!media)
        co_return std::unexpected(DownloadError::hls("nested master playlists"));
    co_return ResolvedPlaylist{std::move(variants), chosen, std::move(*media)};
}

std::expected<void, DownloadError> check_hls_downloadable(const MediaPlaylist& media) {
    if (auto refusal = hls_refusal(media)) {
        return std::unexpected(DownloadError::hls(std::move(*refusal)));
    }
    return {};
}

}  // namespace quillmar::core::hls
