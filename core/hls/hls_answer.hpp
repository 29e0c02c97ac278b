#pragma once
// The check of the head of every answer an HLS download gets: playlists, keys, initialisation
// sections and segments.
//
// Pure: any thread.
#include <expected>
#include <optional>

#include "core/errors/download_error.hpp"
#include "core/hls/segment_list.hpp"
#include "core/http/http_client.hpp"

namespace quillmar::core::hls {

// An answer to a request for `range` passes the check every ranged answer passes (bytes as
// they are, starting where asked, a 200 only from offset 0); an answer to a request for the
// whole resource needs a 2xx status and bytes as they are: compressed ones, which were never
// asked for, fail with an `Hls` error instead of ending up in the file.
std::expected<void, DownloadError> check_hls_answer(const HttpResponse& response,
                                                    const std::optional<ByteRange>& range);

}  // namespace quillmar::core::hls
