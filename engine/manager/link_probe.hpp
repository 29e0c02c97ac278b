#pragma once
// What a link points to, for the add dialog: a page of a supported video site, an HLS stream or
// a plain file, with the suggested name, category and folder, the size when known, whether the
// server can resume, and for streams the qualities, the duration and the number of segments.
// Changes nothing.
//
// probe_url is a task on the engine runtime; any number may run at once. It holds no lock
// while it waits.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "engine/api/records.hpp"
#include "engine/runtime_api/error.hpp"
#include "engine/store/records.hpp"

namespace quillmar::engine {

class Manager;

// The video tools' half of the probe. Until the video tools install theirs, no link counts as
// a video-site page and every link is probed over HTTP.
struct VideoSiteProbe {
    // True when the normalised link belongs to a supported video site (`video_site_of`).
    std::function<bool(std::string_view link)> is_video_site;
    // `ytdlp_probe`: the normalised link and the value of the first Cookie header, if any.
    std::function<asio::awaitable<Result<api::UrlInfo>>(
        std::shared_ptr<Manager> manager, std::string link, std::optional<std::string> cookie)>
        probe;
};

// Installs (or, with an empty value, removes) the video-site probe. Any thread.
void set_video_site_probe(VideoSiteProbe probe);

// Describes `link` (as the person gave it). `headers` are the browser's request headers;
// malformed ones are left out without an error. `file_name` is the name the person asked for.
// Errors: those of parse_http_url, the video-site probe, the HTTP probe and the playlist
// resolution, each with its own text.
asio::awaitable<Result<api::UrlInfo>> probe_url(std::shared_ptr<Manager> manager, std::string link,
                                                std::vector<HttpHeader> headers,
                                                std::optional<std::string> file_name);

}  // namespace quillmar::engine
