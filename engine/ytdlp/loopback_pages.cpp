/*
 * Holds a process-wide switch that lets http or https pages on a loopback host count as video
 * pages. It also builds the page link handed to yt-dlp: the canonical video link when there is
 * one, otherwise a loopback link with its fragment removed.
 */
#include "engine/ytdlp/loopback_pages.hpp"

#include <atomic>

#include "core/url/url.hpp"
#include "engine/ytdlp/video_links.hpp"

namespace quillmar::engine::ytdlp {

namespace {

std::atomic<bool> loopback_allowed{false};

}  // namespace

void set_loopback_video_pages(bool allowed) {
    loopback_allowed.store(allowed);
}

bool is_loopback_video_page(std::string_view link) {
    if (!loopback_allowed.load()) {
        return false;
    }
    const auto url = core::parse_url(link);
    if (!url || (url->scheme != "http" && url->scheme != "https")) {
        return false;
    }
    return url->host == "127.0.0.1" || url->host == "localhost" || url->host == "[::1]";
}

std::optional<std::string> ytdlp_page_link(std::string_view link) {
    if (auto canonical = canonical_video_link(link)) {
        return canonical;
    }
    if (is_loopback_video_page(link)) {
        // The fragment, such as "#quillmar=720", is cut off here; when there is no '#', find gives
        // npos and substr keeps the whole link.
        return std::string(link.substr(0, link.find('#')));
    }
    return std::nullopt;
}

}  // namespace quillmar::engine::ytdlp
