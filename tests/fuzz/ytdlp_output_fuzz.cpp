// The readers of yt-dlp's output: the JSON answer of a probe with its format list, and the
// byte counts of its progress lines.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/download/json_reader.hpp"
#include "engine/ytdlp/download_progress.hpp"
#include "engine/ytdlp/formats.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto document = quillmar::core::json::parse(text)) {
        (void)quillmar::engine::ytdlp::parse_ytdlp_formats("https://video.test/watch?v=a",
                                                           *document);
    }
    (void)quillmar::engine::ytdlp::read_byte_count(text);
    return 0;
}
