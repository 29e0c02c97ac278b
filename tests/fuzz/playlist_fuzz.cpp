// The M3U8 playlist parser, on any text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/hls/hls_names.hpp"
#include "core/hls/playlist_parser.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto playlist =
        quillmar::core::hls::parse_playlist_text(text, "http://media.test:8080/a/b/index.m3u8");
    if (playlist) {
        if (const auto* media = std::get_if<quillmar::core::hls::MediaPlaylist>(&*playlist)) {
            (void)quillmar::core::hls::hls_refusal(*media);
            (void)quillmar::core::hls::hls_output_extension(*media);
        }
    }
    return 0;
}
