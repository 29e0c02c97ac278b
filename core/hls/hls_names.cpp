#include "core/hls/hls_names.hpp"

#include "base/ascii.hpp"
#include "base/utf8.hpp"

#include <algorithm>
#include <array>

#include "core/download/file_names.hpp"
#include "core/hls/playlist_parser.hpp"
#include "core/url/url.hpp"

namespace quillmar::core::hls {
namespace {

std::uint64_t pixel_count(const HlsVariant& variant) {
    if (!variant.resolution)
        return 0;
    return std::uint64_t{variant.resolution->first} * variant.resolution->second;
}

bool audio_is_inside(const MasterPlaylist& master, const HlsVariant& variant) {
    if (!variant.audio_group || master.audio_renditions.empty())
        return true;
    bool group_known = false;
    for (const AudioRendition& rendition : master.audio_renditions) {
        if (rendition.group_id != *variant.audio_group)
            continue;
        group_known = true;
        if (!rendition.url)
            return true;
    }
    return !group_known;
}

// Stems that name a playlist rather than its content.
constexpr std::array<std::string_view, 8> kGenericNames = {
    "index", "playlist", "master", "manifest", "chunklist", "prog_index", "video", "stream"};

bool is_generic_stem(std::string_view stem) {
    const std::string lowered = base::ascii_lower(stem);
    for (const std::string_view generic : kGenericNames) {
        if (!std::string_view(lowered).starts_with(generic))
            continue;
        if (lowered.size() == generic.size())
            return true;
        const char next = lowered[generic.size()];
        return next == '-' || next == '_' || (next >= '0' && next <= '9');
    }
    return false;
}

constexpr std::array<std::string_view, 12> kRemovableExtensions = {
    "ts", "m3u", "mp4", "m4v", "m4a", "mkv", "mov", "aac", "mp3", "m4s", "m3u8", "webm"};

}  // namespace

std::vector<HlsVariant> playable_variants(const MasterPlaylist& master) {
    std::vector<HlsVariant> kept;
    for (const HlsVariant& variant : master.variants) {
        if (audio_is_inside(master, variant))
            kept.push_back(variant);
    }
    std::stable_sort(kept.begin(), kept.end(), [](const HlsVariant& a, const HlsVariant& b) {
        const auto pa = pixel_count(a);
        const auto pb = pixel_count(b);
        if (pa != pb)
            return pa > pb;
        return a.bandwidth > b.bandwidth;
    });
    return kept;
}

std::optional<std::string> hls_refusal(const MediaPlaylist& media) {
    if (!media.ended)
        return "live streams cannot be downloaded yet";
    if (media.segments.empty())
        return "the playlist has no segments";
    for (std::size_t i = 0; i < media.segments.size(); ++i) {
        const SegmentKey& key = media.segments.key(i);
        if (std::holds_alternative<std::monostate>(key))
            continue;
        if (const auto* unsupported = std::get_if<UnsupportedKey>(&key)) {
            return "protected stream (encryption " + unsupported->description +
                   ") cannot be downloaded";
        }
        break;
    }
    return std::nullopt;
}

bool is_hls_link(std::string_view link, std::optional<std::string_view> content_type) {
    if (content_type && base::ascii_lower(*content_type).find("mpegurl") != std::string::npos) {
        return true;
    }
    if (!normalize_url(link))
        return false;
    const std::string path = base::ascii_lower(url_path(link));
    return path.ends_with(".m3u8") || path.ends_with(".m3u");
}

std::string hls_output_extension(const MediaPlaylist& media) {
    if (media.segments.empty())
        return "ts";
    for (std::size_t i = 0; i < media.segments.size(); ++i) {
        if (media.segments.has_init_section(i))
            return "mp4";
    }
    const std::string first = media.segments.front().url;
    if (!normalize_url(first))
        return "ts";
    const std::string path = url_path(first);
    const auto dot = path.rfind('.');
    if (dot == std::string::npos)
        return "ts";
    const std::string extension = base::ascii_lower(std::string_view(path).substr(dot + 1));
    if (extension == "aac" || extension == "mp3" || extension == "m4a")
        return extension;
    if (extension == "mp4" || extension == "m4s" || extension == "m4v")
        return "mp4";
    return "ts";
}

std::string hls_output_file_name(std::string_view link, std::optional<std::string_view> requested,
                                 std::string_view extension) {
    std::string base;
    const std::string_view trimmed =
        requested ? base::trim_unicode_whitespace(*requested) : std::string_view{};
    if (!trimmed.empty()) {
        base = sanitize_file_name(trimmed);
    } else {
        const std::string name = file_name_from_url(std::nullopt, link);
        const auto dot = name.rfind('.');
        const std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
        base = stem.empty() || is_generic_stem(stem) ? "video" : stem;
    }
    // The extension may have grown the name: it must still leave room for the side files.
    return cap_file_name(set_hls_extension(base, extension));
}

std::string set_hls_extension(std::string_view name, std::string_view extension) {
    std::string result(name);
    const auto dot = result.rfind('.');
    if (dot != std::string::npos && dot != 0 && dot + 1 != result.size()) {
        const std::string current = base::ascii_lower(std::string_view(result).substr(dot + 1));
        if (std::find(kRemovableExtensions.begin(), kRemovableExtensions.end(), current) !=
            kRemovableExtensions.end()) {
            result.erase(dot);
        }
    }
    result += '.';
    result += extension;
    return result;
}

}  // namespace quillmar::core::hls
