#include "core/download/range_answer.hpp"

#include "core/download/probe.hpp"

namespace quillmar::core {

namespace {

// Whether an answer reports another ETag or Last-Modified than known. A validator that either
// side lacks proves nothing.
bool validators_differ(const HttpResponse& response, const KnownResource& known) {
    const auto etag = visible_header(response, "etag");
    const auto last_modified = visible_header(response, "last-modified");
    return (etag && known.etag && *etag != *known.etag) ||
           (last_modified && known.last_modified && *last_modified != *known.last_modified);
}

}  // namespace

std::expected<void, DownloadError> check_range_answer(const HttpResponse& response,
                                                      std::uint64_t from, std::uint64_t to,
                                                      const KnownResource& known) {
    const auto status = response.status();
    if (status >= 200 && status <= 299 && response.content_encoded()) {
        // Compressed bytes are not the resource's bytes, whatever range they claim to be: a
        // server that compresses a range does not honour ranges.
        return std::unexpected(DownloadError::range_not_honored());
    }
    if (status == 206) {
        const auto range = visible_header(response, "content-range");
        const auto start = range ? content_range_start(*range) : std::nullopt;
        if (start && *start != from) {
            return std::unexpected(DownloadError::range_not_honored());
        }
        // A different total means the resource changed since it was planned; stitching the two
        // versions together would corrupt the file.
        if (const auto total = range ? content_range_total(*range) : std::nullopt;
            total && known.size && *total != *known.size) {
            return std::unexpected(DownloadError::remote_changed());
        }
        if (!start && (from != 0 || response.content_length() != to - from + 1)) {
            // Without a readable start nothing says where the body begins: a server that
            // ignores the start sends the resource's first bytes, and only for a range from 0
            // are those the right ones. Even then only the declared length tells the range from
            // a whole resource sent with 206; a body without one (chunked, or ended by a close)
            // proves nothing.
            return std::unexpected(DownloadError::range_not_honored());
        }
        if (validators_differ(response, known)) {
            return std::unexpected(DownloadError::remote_changed());
        }
        return {};
    }
    if (status == 200) {
        // The server judged If-Range and sent the whole resource: it changed. Unless the answer
        // carries the very validator that was sent: then the server merely ignores ranges.
        if (known.if_range && (visible_header(response, "etag") != known.if_range &&
                               visible_header(response, "last-modified") != known.if_range)) {
            return std::unexpected(DownloadError::remote_changed());
        }
        if (validators_differ(response, known)) {
            return std::unexpected(DownloadError::remote_changed());
        }
        if (from != 0) {
            return std::unexpected(DownloadError::range_not_honored());
        }
        if (const auto length = response.content_length();
            length && known.size && *length != *known.size) {
            return std::unexpected(DownloadError::remote_changed());
        }
        return {};
    }
    if (status >= 200 && status <= 299) {
        return std::unexpected(DownloadError::range_not_honored());
    }
    return std::unexpected(DownloadError::status(status));
}

}  // namespace quillmar::core
