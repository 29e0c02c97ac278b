/*
 * Describes a link for the add dialog without changing anything. probe_url normalises the link,
 * then hands it to the installed video-site probe when that claims it, to the HLS path when the
 * link looks like a playlist, and otherwise to an HTTP probe whose answer may still reveal a
 * playlist. The video-site probe lives in a mutex-guarded global that set_video_site_probe
 * replaces and current_video_probe copies, so a probe under way keeps the one it started with.
 */
#include "engine/manager/link_probe.hpp"

#include "base/ascii.hpp"

#include <cstdint>
#include <limits>
#include <mutex>
#include <utility>
#include <variant>

#include "core/download/probe.hpp"
#include "core/hls/hls_names.hpp"
#include "core/hls/playlist_loading.hpp"
#include "core/http/http_client.hpp"
#include "engine/files/link_rules.hpp"
#include "engine/files/placement.hpp"
#include "engine/files/unicode_text.hpp"
#include "engine/manager/manager.hpp"

namespace quillmar::engine {
namespace {

std::mutex video_probe_mutex;
VideoSiteProbe video_probe;

// Returns a copy so the probe is called with the mutex released; a replacement during its wait
// does not touch it.
VideoSiteProbe current_video_probe() {
    std::lock_guard lock(video_probe_mutex);
    return video_probe;
}

// Sizes above the int64 maximum are clamped instead of turning negative: 2^63 becomes 2^63 - 1.
std::int64_t to_i64(std::uint64_t value) {
    return value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? std::numeric_limits<std::int64_t>::max()
               : static_cast<std::int64_t>(value);
}

// A name must be non-empty and made only of HTTP token characters: "X-Id" passes, "X Id" fails on
// the space.
bool is_header_name(std::string_view name) {
    if (name.empty()) {
        return false;
    }
    for (const char c : name) {
        if (!base::is_http_token_char(c)) {
            return false;
        }
    }
    return true;
}

// Only tab and bytes 32 to 126 pass, so CR, LF and any non-ASCII byte drop the whole header; an
// empty value passes.
bool is_header_value(std::string_view value) {
    for (const char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte != '\t' && (byte < 32 || byte > 126)) {
            return false;
        }
    }
    return true;
}

// Unlike a download's own headers, nothing is trimmed and nothing fails: what cannot be sent
// is left out, so a browser's odd header never stops the add dialog.
core::HeaderMap probe_headers(const std::vector<HttpHeader>& headers) {
    core::HeaderMap map;
    for (const auto& header : headers) {
        if (is_header_name(header.name) && is_header_value(header.value)) {
            // Names are stored lower-cased; values go as given.
            map.append(base::ascii_lower(header.name), header.value);
        }
    }
    return map;
}

// Matches "cookie" in any letter case and returns only the first such header's value; later ones
// are ignored.
std::optional<std::string> first_cookie(const std::vector<HttpHeader>& headers) {
    for (const auto& header : headers) {
        if (base::ascii_iequals(header.name, "cookie")) {
            return header.value;
        }
    }
    return std::nullopt;
}

Error download_error(const core::DownloadError& error) {
    return Error(error.to_string());
}

// Resolves the playlist to its media playlist and variants, refuses one the HLS checks reject,
// then sums the segment durations and names the output from the playlist's extension.
asio::awaitable<Result<api::UrlInfo>> probe_hls(Manager& manager, const core::HttpClient& client,
                                                const std::string& link, core::HeaderMap headers,
                                                const std::optional<std::string>& file_name) {
    auto resolved = co_await core::hls::resolve_hls_playlist(client, link, std::move(headers));
    if (!resolved) {
        co_return std::unexpected(download_error(resolved.error()));
    }
    const core::hls::MediaPlaylist& media = resolved->media;
    if (auto checked = core::hls::check_hls_downloadable(media); !checked) {
        co_return std::unexpected(download_error(checked.error()));
    }
    api::UrlInfo info;
    info.url = link;
    double duration = 0.0;
    // Three segments of 6, 6 and 4.5 seconds give 16.5; one segment whose key is not monostate
    // marks the whole stream encrypted.
    for (std::size_t i = 0; i < media.segments.size(); ++i) {
        duration += media.segments.duration(i);
        info.encrypted =
            info.encrypted || !std::holds_alternative<std::monostate>(media.segments.key(i));
    }
    info.duration = duration;
    info.segments = static_cast<std::uint32_t>(media.segments.size());
    const std::string extension = core::hls::hls_output_extension(media);
    info.file_name = core::hls::hls_output_file_name(
        link, file_name ? std::optional<std::string_view>(*file_name) : std::nullopt, extension);
    const Category category = category_for_file_name(info.file_name);
    info.category = category;
    info.save_dir = category_save_dir(manager, category);
    for (const auto& variant : resolved->variants) {
        api::StreamVariant out;
        out.url = variant.url;
        std::optional<std::uint32_t> height;
        // The height is the resolution's second value and stays empty when the variant gives no
        // resolution.
        if (variant.resolution) {
            height = variant.resolution->second;
        }
        out.label = stream_variant_label(variant.bandwidth, height);
        out.bitrate = to_i64(variant.bandwidth);
        out.height = height;
        info.variants.push_back(std::move(out));
    }
    info.resumable = true;
    info.kind = api::DownloadKind::hls;
    info.needs_tools = false;
    co_return info;
}

}  // namespace

void set_video_site_probe(VideoSiteProbe probe) {
    std::lock_guard lock(video_probe_mutex);
    video_probe = std::move(probe);
}

asio::awaitable<Result<api::UrlInfo>> probe_url(std::shared_ptr<Manager> manager,
                                                std::string link_text,
                                                std::vector<HttpHeader> headers,
                                                std::optional<std::string> file_name) {
    // A parse failure is returned with its own text.
    auto parsed = parse_http_url(link_text);
    if (!parsed) {
        co_return std::unexpected(std::move(parsed.error()));
    }
    const std::string link = std::move(*parsed);

    // Video-site pages go to yt-dlp with the browser's cookie only.
    if (const VideoSiteProbe video = current_video_probe();
        video.is_video_site && video.probe && video.is_video_site(link)) {
        co_return co_await video.probe(manager, link, first_cookie(headers));
    }

    // Browser headers reach only the HTTP and HLS paths; the video-site path got just the cookie.
    core::HeaderMap header_map = probe_headers(headers);
    // A copy taken once, so a client replaced during the waits below does not change this probe's
    // client.
    const core::HttpClient client = manager->client.copy();
    // The link alone is checked first, with no content type, so an evident playlist link skips the
    // HTTP probe.
    if (core::hls::is_hls_link(link, std::nullopt)) {
        co_return co_await probe_hls(*manager, client, link, std::move(header_map), file_name);
    }
    auto probed = co_await core::probe_http(client, link, header_map);
    if (!probed) {
        co_return std::unexpected(download_error(probed.error()));
    }
    // A plain-looking link whose final URL or content type shows a playlist still takes the HLS
    // path.
    if (core::hls::is_hls_link(probed->final_url, probed->content_type)) {
        // Loaded again from the link itself, not from where it redirected to.
        co_return co_await probe_hls(*manager, client, link, std::move(header_map), file_name);
    }

    api::UrlInfo info;
    info.url = link;
    // The name comes from the server's name, the content type and the requested name together.
    info.file_name = plain_file_name(probed->file_name, probed->content_type, file_name);
    // The size stays empty when the server gave none.
    if (probed->size) {
        info.size = to_i64(*probed->size);
    }
    info.resumable = probed->resumable;
    const Category category = category_for_file_name(info.file_name);
    info.category = category;
    info.save_dir = category_save_dir(*manager, category);
    info.kind = api::DownloadKind::file;
    co_return info;
}

}  // namespace quillmar::engine
