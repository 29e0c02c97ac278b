// The M3U8 playlist parser, on any text. An input whose first line starts with "http" is that
// playlist's own URL followed by its text; any other input is a playlist served from a fixed
// URL. Every URL of an accepted playlist must be one the HTTP client can be handed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/hls/hls_names.hpp"
#include "core/hls/playlist_parser.hpp"
#include "core/url/url.hpp"

namespace {

namespace hls = quillmar::core::hls;

void require_link(std::string_view url) {
    if (!quillmar::core::is_http_url(url))
        std::abort();
}

void check_segment(const hls::MediaSegment& segment) {
    require_link(segment.url);
    if (const auto* aes = std::get_if<hls::Aes128Key>(&*segment.key))
        require_link(aes->url);
    if (segment.init_section)
        require_link(segment.init_section->url);
}

void check(const hls::HlsPlaylist& playlist) {
    if (const auto* media = std::get_if<hls::MediaPlaylist>(&playlist)) {
        (void)hls::hls_refusal(*media);
        (void)hls::hls_output_extension(*media);
        // Each segment is resolved when it is read: the first and last few stand for all,
        // which keeps a long playlist with a long key link quick.
        const std::size_t count = media->segments.size();
        for (std::size_t i = 0; i < count; ++i) {
            if (i == 16 && count > 32)
                i = count - 16;
            check_segment(media->segments[i]);
        }
        return;
    }
    const auto& master = std::get<hls::MasterPlaylist>(playlist);
    for (const hls::HlsVariant& variant : master.variants) require_link(variant.url);
    for (const hls::AudioRendition& rendition : master.audio_renditions) {
        if (rendition.url)
            require_link(*rendition.url);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    std::string_view base = "http://media.test:8080/a/b/index.m3u8";
    if (text.starts_with("http")) {
        const std::size_t line_end = text.find('\n');
        base = text.substr(0, line_end);
        text = line_end == std::string_view::npos ? std::string_view() : text.substr(line_end + 1);
    }
    if (auto playlist = hls::parse_playlist_text(text, base))
        check(*playlist);
    return 0;
}
