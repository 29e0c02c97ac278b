#pragma once
// The small link operations of new downloads: which links are accepted and how they are
// written, the host of a link, the category of a file name, the media extension of a
// content type and the label of a stream quality.
//
// Pure functions: any thread.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "engine/runtime_api/error.hpp"
#include "engine/store/records.hpp"

namespace quillmar::engine {

// The link trimmed and normalised (lower-case scheme and host, no default port, "/" for an
// empty path). Errors: "not a valid URL: <trimmed text>", "unsupported URL scheme: <scheme>"
// for any scheme other than http and https.
std::expected<std::string, Error> parse_http_url(std::string_view text);

// The host of a link as the URL writes it (IPv6 in brackets), ASCII letters lower-cased;
// none when the link does not parse or has no host.
std::optional<std::string> link_host(std::string_view text);

// The category of a file name (or path) by its extension; other when it has none.
Category category_for_file_name(std::string_view name);

// The media file extension of a Content-Type value ("video/mp4; codecs=x" -> "mp4").
std::optional<std::string> extension_for_content_type(std::string_view content_type);

// The file name of a plain file, from the name the server suggested (`probe_name`), the
// response's Content-Type and the name the person asked for (`requested`). Video and music
// names keep their own extension; other names take a media extension from the content type
// when there is one, which also goes on the requested name ("My clip" -> "My clip.mp4").
std::string plain_file_name(std::string_view probe_name,
                            const std::optional<std::string>& content_type,
                            const std::optional<std::string>& requested);

// The display text of one stream quality: "720p · 2.5 Mbps", "1.0 Mbps", "1080p", "Default".
std::string stream_variant_label(std::uint64_t bandwidth, std::optional<std::uint32_t> height);

}  // namespace quillmar::engine
