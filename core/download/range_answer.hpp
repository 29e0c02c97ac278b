#pragma once
// The check of an answer to a byte-range request, shared by every path that asks for part of a
// resource: the segments of a segmented download and the sub-ranges of an HLS stream.
//
// Pure: any thread.

#include "core/errors/download_error.hpp"
#include "core/http/http_client.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace quillmar::core {

// What the asker already knows of the resource; whatever is unknown is not checked.
struct KnownResource {
    // The whole resource's size: a 206 must report it as its total, a 200 must be that long.
    std::optional<std::uint64_t> size;
    // The validators an earlier answer gave: an answer that reports others is a changed resource.
    std::optional<std::string> etag;
    std::optional<std::string> last_modified;
    // The validator sent as If-Range, when one was.
    std::optional<std::string> if_range;
};

// Checks an answer to "bytes=from-to" against what is known of the resource. Success means: its
// body holds the resource's bytes from `from` on (a 200 only for `from` 0). Compressed bytes,
// a 206 that starts elsewhere, a 206 without a readable start unless it answers a range from 0
// with the range's length declared, and a 200 or other 2xx to a range from elsewhere are
// RangeNotHonored; a changed total or validator is RemoteChanged; a status outside 2xx is Status.
std::expected<void, DownloadError> check_range_answer(const HttpResponse& response,
                                                      std::uint64_t from, std::uint64_t to,
                                                      const KnownResource& known);

}  // namespace quillmar::core
