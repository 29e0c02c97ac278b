#include "core/hls/hls_answer.hpp"

#include "core/download/range_answer.hpp"

namespace quillmar::core::hls {

std::expected<void, DownloadError> check_hls_answer(const HttpResponse& response,
                                                    const std::optional<ByteRange>& range) {
    if (range) {
        // Nothing is known of the resource beforehand: a stream names no size or validators.
        return check_range_answer(response, range->offset, range->offset + (range->length - 1),
                                  KnownResource{});
    }
    const std::uint16_t status = response.status();
    if (status < 200 || status > 299)
        return std::unexpected(DownloadError::status(status));
    if (response.content_encoded())
        return std::unexpected(DownloadError::hls("the server sent compressed data"));
    return {};
}

}  // namespace quillmar::core::hls
