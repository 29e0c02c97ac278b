/*
 * Turns links, file names, content types and stream bandwidths into the values new downloads need.
 * A link is trimmed, its scheme checked and then normalised. A file name is classed by looking its
 * lower-cased extension up in a static table. A Content-Type maps to a media extension through a
 * fixed list, and plain_file_name chooses between that and the name's own extension by category.
 * Bandwidth becomes rounded tenths of a megabit.
 */
#include "engine/files/link_rules.hpp"

#include "base/ascii.hpp"

#include <array>
#include <utility>
#include <vector>

#include "core/hls/hls_names.hpp"
#include "core/url/url.hpp"
#include "engine/files/unicode_text.hpp"

namespace quillmar::engine {
namespace {

struct CategoryExtensions {
    Category category;
    std::vector<std::string_view> extensions;
};

// Built once on first call; the scan below returns the category of the first row listing the
// extension.
const std::array<CategoryExtensions, 5>& category_table() {
    static const std::array<CategoryExtensions, 5> table{{
        {Category::video,
         {"ts", "mp4", "mkv", "avi", "mov", "wmv", "flv", "m4v", "mpg", "3gp", "webm", "mpeg"}},
        {Category::music, {"mp3", "wav", "aac", "ogg", "m4a", "wma", "flac", "opus"}},
        {Category::documents,
         {"pdf", "doc", "xls", "ppt", "txt", "rtf", "odt", "ods", "csv", "docx", "xlsx", "pptx",
          "epub"}},
        {Category::compressed, {"7z", "gz", "xz", "zip", "rar", "tar", "bz2", "tgz", "iso"}},
        {Category::programs, {"exe", "msi", "apk", "dmg", "deb", "rpm", "msix", "appx"}},
    }};
    return table;
}

// Several types share one extension (audio/mp4 and audio/x-m4a both give m4a); lookup is an exact
// match against the cleaned key.
constexpr std::array<std::pair<std::string_view, std::string_view>, 19> kContentTypes{{
    {"video/mp4", "mp4"},       {"video/ogg", "ogg"},       {"video/webm", "webm"},
    {"video/3gpp", "3gp"},      {"video/mpeg", "mpg"},      {"video/x-flv", "flv"},
    {"video/quicktime", "mov"}, {"video/x-msvideo", "avi"}, {"video/x-matroska", "mkv"},
    {"audio/mp4", "m4a"},       {"audio/x-m4a", "m4a"},     {"audio/aac", "aac"},
    {"audio/ogg", "ogg"},       {"audio/wav", "wav"},       {"audio/x-wav", "wav"},
    {"audio/webm", "webm"},     {"audio/mpeg", "mp3"},      {"audio/flac", "flac"},
    {"audio/opus", "opus"},
}};

}  // namespace

std::expected<std::string, Error> parse_http_url(std::string_view text) {
    const std::string_view trimmed = trim_unicode_whitespace(text);
    // The scheme is read from what the parser reads, not from the raw text.
    const std::string cleaned = core::url_input(trimmed);
    // Checking the scheme on the text as the parser sees it means the accepted scheme is the one
    // normalize_url will read.
    const auto scheme = core::leading_scheme(cleaned);
    if (!scheme) {
        return std::unexpected(Error("not a valid URL: " + std::string(trimmed)));
    }
    const std::string lower_scheme = base::ascii_lower(*scheme);
    if (lower_scheme != "http" && lower_scheme != "https") {
        return std::unexpected(Error("unsupported URL scheme: " + lower_scheme));
    }
    // Normalises the trimmed text, not `cleaned`; any failure here reports the same "not a valid
    // URL" error as a missing scheme.
    auto normalized = core::normalize_url(trimmed);
    if (!normalized) {
        return std::unexpected(Error("not a valid URL: " + std::string(trimmed)));
    }
    return std::move(*normalized);
}

std::optional<std::string> link_host(std::string_view text) {
    auto url = core::parse_url(text);
    if (!url) {
        return std::nullopt;
    }
    return std::move(url->host);
}

Category category_for_file_name(std::string_view name) {
    // Trailing separators are dropped first, so "clips/film.mkv/" is classed by "film.mkv".
    while (!name.empty() && (name.back() == '/' || name.back() == '\\')) {
        name.remove_suffix(1);
    }
    const std::size_t slash = name.find_last_of("/\\");
    const std::string_view component =
        slash == std::string_view::npos ? name : name.substr(slash + 1);
    if (component.empty() || component == "..") {
        return Category::other;
    }
    const std::size_t dot = component.rfind('.');
    // A leading dot is a hidden name, not an extension: ".bashrc" gives other.
    if (dot == std::string_view::npos || dot == 0) {
        return Category::other;
    }
    const std::string extension = base::ascii_lower(component.substr(dot + 1));
    // Extensions outside 2 to 4 characters cannot match the table, so they give other before the
    // scan; "mpeg" and "7z" pass.
    if (extension.size() < 2 || extension.size() > 4) {
        return Category::other;
    }
    for (const auto& entry : category_table()) {
        for (const std::string_view known : entry.extensions) {
            if (known == extension) {
                return entry.category;
            }
        }
    }
    return Category::other;
}

std::optional<std::string> extension_for_content_type(std::string_view content_type) {
    // Only the part before ';' counts, trimmed and lower-cased: "Audio/MPEG ; charset=x" becomes
    // "audio/mpeg" and gives "mp3". With no ';', find returns npos and the whole value is used.
    const std::string key =
        base::ascii_lower(trim_unicode_whitespace(content_type.substr(0, content_type.find(';'))));
    for (const auto& [type, extension] : kContentTypes) {
        if (type == key) {
            return std::string(extension);
        }
    }
    return std::nullopt;
}

std::string plain_file_name(std::string_view probe_name,
                            const std::optional<std::string>& content_type,
                            const std::optional<std::string>& requested) {
    const Category category = category_for_file_name(probe_name);
    std::optional<std::string> extension;
    // Video and music names trust their own extension and ignore the content type.
    if (category == Category::video || category == Category::music) {
        const std::size_t slash = probe_name.find_last_of("/\\");
        const std::string_view component =
            slash == std::string_view::npos ? probe_name : probe_name.substr(slash + 1);
        const std::size_t dot = component.rfind('.');
        if (dot != std::string_view::npos && dot != 0) {
            extension = base::ascii_lower(component.substr(dot + 1));
        }
    } else if (content_type) {
        extension = extension_for_content_type(*content_type);
    }
    // With no extension from either source, the suggested name is returned unchanged and
    // `requested` is ignored.
    if (!extension) {
        return std::string(probe_name);
    }
    const std::string_view wanted =
        requested ? trim_unicode_whitespace(*requested) : std::string_view();
    // A blank or whitespace-only requested name counts as absent.
    if (!wanted.empty()) {
        return core::hls::hls_output_file_name("", wanted, *extension);
    }
    // Only names with no recognised category get the extension appended: "clip" with "video/mp4"
    // gives "clip.mp4". A name such as "file.pdf" with that type stays as it is.
    if (category == Category::other) {
        return std::string(probe_name) + "." + *extension;
    }
    return std::string(probe_name);
}

std::string stream_variant_label(std::uint64_t bandwidth, std::optional<std::uint32_t> height) {
    // With no bandwidth the label is the height alone, or "Default" when that is missing too.
    if (bandwidth == 0) {
        return height ? std::to_string(*height) + "p" : std::string("Default");
    }
    // Tenths of a megabit, rounded half up in decimal (999999 -> 1.0).
    const std::uint64_t tenths = bandwidth / 100000 + (bandwidth % 100000 >= 50000 ? 1 : 0);
    // For example 2,450,000 gives 24 tenths plus 1 for the 50,000 remainder, so 25, written as
    // "2.5 Mbps".
    std::string rate = std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " Mbps";
    if (height) {
        return std::to_string(*height) + "p \xC2\xB7 " + rate;
    }
    return rate;
}

}  // namespace quillmar::engine
