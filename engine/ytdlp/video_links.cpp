/*
 * Recognises video-site links and derives the link, quality fragment and file name that a video
 * download uses. Every public function starts from parse_link, which splits a link into a
 * lower-cased host, its non-empty path segments and its form-decoded query pairs. youtube_video_id
 * and facebook_video_path then match those parts against known host and path shapes. video_site_of
 * tries YouTube first, so canonical_video_link can rely on youtube_video_id succeeding for a
 * YouTube site. video_choice_link appends a fragment that parse_video_choice later reads back, and
 * video_file_name cleans a page title in a fixed order before sanitising it.
 */
#include "engine/ytdlp/video_links.hpp"

#include "base/ascii.hpp"
#include "base/utf8.hpp"

#include <algorithm>
#include <charconv>
#include <utility>
#include <vector>

#include "core/download/file_names.hpp"
#include "core/url/url.hpp"
#include "engine/files/unicode_text.hpp"

namespace quillmar::engine::ytdlp {

namespace {

constexpr std::string_view kYouTubeMain = "youtube.com";
constexpr std::string_view kYouTubeMobile = "m.youtube.com";
constexpr std::string_view kYouTubeMusic = "music.youtube.com";
constexpr std::string_view kYouTubeEmbed = "youtube-nocookie.com";
constexpr std::string_view kYouTubeShort = "youtu.be";
// Every recognised YouTube link is rewritten to this address followed by its id.
constexpr std::string_view kYouTubeWatch = "https://www.youtube.com/watch?v=";
constexpr std::string_view kFacebookMain = "facebook.com";
constexpr std::string_view kFacebookShort = "fb.watch";

// Segments keep their case and skip empty pieces, so "/a//b/" gives {"a","b"}. The query keeps
// every pair in order, duplicates included.
struct LinkParts {
    std::string host;
    std::vector<std::string> segments;
    std::vector<std::pair<std::string, std::string>> query;
};

// Form-data decoding of one query component: "+" is a space, then percent escapes.
std::string form_decode(std::string_view text) {
    // Pluses are replaced before decoding, so an escaped "%2B" survives as a literal plus rather
    // than becoming a space.
    std::string plus_as_space(text);
    std::replace(plus_as_space.begin(), plus_as_space.end(), '+', ' ');
    return core::percent_decode(plus_as_space);
}

std::optional<LinkParts> parse_link(std::string_view link) {
    auto url = core::parse_url(link);
    // A link without a host, such as a relative path or a text that does not parse, matches no
    // site.
    if (!url || url->host.empty()) {
        return std::nullopt;
    }
    LinkParts parts;
    parts.host = base::ascii_lower(url->host);
    std::string_view path = url->path;
    if (path.starts_with('/')) {
        path.remove_prefix(1);
    }
    while (!path.empty()) {
        const auto slash = path.find('/');
        const auto segment = path.substr(0, slash);
        if (!segment.empty()) {
            parts.segments.emplace_back(segment);
        }
        if (slash == std::string_view::npos) {
            break;
        }
        path.remove_prefix(slash + 1);
    }
    if (url->query) {
        std::string_view query = *url->query;
        while (!query.empty()) {
            const auto amp = query.find('&');
            const auto pair = query.substr(0, amp);
            // Empty pieces from "&&" or a trailing "&" are skipped, and a piece without "="
            // becomes a key with an empty value. Only the first "=" splits, so "a=b=c" gives key
            // "a" and value "b=c".
            if (!pair.empty()) {
                const auto eq = pair.find('=');
                if (eq == std::string_view::npos) {
                    parts.query.emplace_back(form_decode(pair), "");
                } else {
                    parts.query.emplace_back(form_decode(pair.substr(0, eq)),
                                             form_decode(pair.substr(eq + 1)));
                }
            }
            if (amp == std::string_view::npos) {
                break;
            }
            query.remove_prefix(amp + 1);
        }
    }
    return parts;
}

bool is_id_char(char c) {
    return base::is_ascii_alnum(c) || c == '-' || c == '_';
}

// The id must be exactly 11 letters, digits, "-" or "_". Anything else is rejected even when the
// host and path matched.
bool is_video_id(std::string_view id) {
    return id.size() == 11 && std::all_of(id.begin(), id.end(), is_id_char);
}

bool all_ascii_digits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), base::is_ascii_digit);
}

// A "v" key with an empty value, as in "?v=", does not count.
bool has_nonempty_v(const LinkParts& parts) {
    return std::any_of(parts.query.begin(), parts.query.end(),
                       [](const auto& kv) { return kv.first == "v" && !kv.second.empty(); });
}

// Segments are compared lower-cased, so "/Watch" matches too. The accepted shapes are: watch with
// a v; share/v or share/r followed by a segment; a lone video.php with a v; reel followed by a
// segment; or a "videos" segment with an all-digit segment somewhere after it, e.g.
// "/page/videos/123".
bool facebook_video_path(const LinkParts& parts) {
    std::vector<std::string> segs;
    segs.reserve(parts.segments.size());
    for (const auto& s : parts.segments) {
        segs.push_back(base::ascii_lower(s));
    }
    if (!segs.empty() && segs[0] == "watch") {
        return has_nonempty_v(parts);
    }
    if (segs.size() >= 3 && segs[0] == "share" && (segs[1] == "v" || segs[1] == "r")) {
        return true;
    }
    if (segs.size() == 1 && segs[0] == "video.php") {
        return has_nonempty_v(parts);
    }
    if (segs.size() >= 2 && segs[0] == "reel") {
        return true;
    }
    const auto videos = std::find(segs.begin(), segs.end(), "videos");
    // Only the first "videos" segment is used, and it must have at least one segment after it.
    if (videos == segs.end() || videos + 1 == segs.end()) {
        return false;
    }
    return std::any_of(videos + 1, segs.end(), all_ascii_digits);
}

// Without a "#", find returns npos and substr keeps the whole link.
std::string up_to_fragment(std::string_view link) {
    return std::string(link.substr(0, link.find('#')));
}

bool is_space(char32_t c) {
    return is_unicode_whitespace(c);
}

// This trims code points of text that is already decoded. An all-space input gives an empty string
// because begin meets end.
std::u32string trim32(std::u32string_view text) {
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && is_space(text[begin])) {
        ++begin;
    }
    while (end > begin && is_space(text[end - 1])) {
        --end;
    }
    return std::u32string(text.substr(begin, end - begin));
}

std::string trimmed(std::string_view text) {
    return std::string(trim_unicode_whitespace(text));
}

bool ends_with_ignoring_ascii_case(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() &&
           base::ascii_iequals(text.substr(text.size() - suffix.size()), suffix);
}

// A leading notification count such as "(3) " or "(99+) " in front of a page title.
std::string drop_notification_count(std::string name) {
    // Only a count followed by ") " is removed, so "(3) Song" and "(99+) Song" both give "Song".
    // "(live) Song", "() Song" and "(3)Song" stay as they are.
    if (!name.starts_with('(')) {
        return name;
    }
    const auto close = name.find(") ", 1);
    if (close == std::string::npos) {
        return name;
    }
    const std::string_view count = std::string_view(name).substr(1, close - 1);
    const bool is_count = !count.empty() && std::all_of(count.begin(), count.end(), [](char c) {
        return (c >= '0' && c <= '9') || c == '+';
    });
    return is_count ? name.substr(close + 2) : name;
}

// Best and Height both fall through to mp4.
std::string_view choice_extension(VideoChoice choice) {
    switch (choice.kind) {
        case VideoChoice::Kind::Audio:
            return "m4a";
        case VideoChoice::Kind::Mp3:
            return "mp3";
        case VideoChoice::Kind::Best:
        case VideoChoice::Kind::Height:
            break;
    }
    return "mp4";
}

}  // namespace

std::string_view site_name(VideoSite site) {
    return site == VideoSite::YouTube ? "YouTube" : "Facebook";
}

std::optional<std::string> youtube_video_id(std::string_view link) {
    const auto parts = parse_link(link);
    if (!parts) {
        return std::nullopt;
    }
    std::string_view host = parts->host;
    if (host.size() >= 4 && host.starts_with("www.")) {
        host.remove_prefix(4);
    }
    const auto& segs = parts->segments;
    std::optional<std::string> candidate;
    if (host == kYouTubeShort) {
        if (!segs.empty()) {
            candidate = segs[0];
        }
    } else if (host == kYouTubeMain || host == kYouTubeMobile || host == kYouTubeMusic ||
               host == kYouTubeEmbed) {
        if (segs.empty()) {
            return std::nullopt;
        }
        // Path segments are compared case-sensitively here, unlike in the Facebook check.
        if (segs[0] == "watch") {
            // Only the first "v" pair counts.
            for (const auto& [key, value] : parts->query) {
                if (key == "v") {
                    candidate = value;
                    break;
                }
            }
        } else if (segs[0] == "v" || segs[0] == "live" || segs[0] == "embed" ||
                   segs[0] == "shorts") {
            if (segs.size() >= 2) {
                candidate = segs[1];
            }
        }
    }
    // Every shape ends here, so a candidate of the wrong length or with other characters gives no
    // id.
    if (!candidate || !is_video_id(*candidate)) {
        return std::nullopt;
    }
    return candidate;
}

std::optional<VideoSite> video_site_of(std::string_view link) {
    // YouTube is tried first, and parse_link then runs a second time for the Facebook checks.
    if (youtube_video_id(link)) {
        return VideoSite::YouTube;
    }
    const auto parts = parse_link(link);
    if (!parts) {
        return std::nullopt;
    }
    const std::string_view host = parts->host;
    // A fb.watch link counts with any non-empty path; the path is not checked any further.
    if (host == kFacebookShort) {
        return parts->segments.empty() ? std::nullopt : std::optional(VideoSite::Facebook);
    }
    const bool facebook = host == kFacebookMain ||
                          (host.size() > kFacebookMain.size() && host.ends_with(kFacebookMain) &&
                           host[host.size() - kFacebookMain.size() - 1] == '.');
    if (facebook && facebook_video_path(*parts)) {
        return VideoSite::Facebook;
    }
    return std::nullopt;
}

std::optional<std::string> canonical_video_link(std::string_view link) {
    const auto site = video_site_of(link);
    if (!site) {
        return std::nullopt;
    }
    if (*site == VideoSite::YouTube) {
        // video_site_of returns YouTube only when youtube_video_id found an id, so this
        // dereference holds. Every YouTube shape collapses to the watch address, dropping other
        // query pairs and any fragment.
        return std::string(kYouTubeWatch) + *youtube_video_id(link);
    }
    return up_to_fragment(link);
}

std::string video_choice_link(std::string_view link, VideoChoice choice) {
    // Unrecognised links also get a choice fragment after their own fragment is cut off, so base
    // never contains a "#".
    std::string base = canonical_video_link(link).value_or(up_to_fragment(link));
    switch (choice.kind) {
        case VideoChoice::Kind::Best:
            return base;
        case VideoChoice::Kind::Height:
            // For example, height 720 gives "...#quillmar=720", which parse_video_choice reads
            // back as of_height(720).
            return base + std::string(kChoiceFragment) + std::to_string(choice.height);
        case VideoChoice::Kind::Audio:
            return base + std::string(kChoiceFragment) + "audio";
        case VideoChoice::Kind::Mp3:
            return base + std::string(kChoiceFragment) + "mp3";
    }
    return base;
}

VideoChoice parse_video_choice(std::string_view stored_link) {
    // Only the first "#" is looked at, and the fragment must begin with "quillmar="; any other
    // fragment means Best.
    const auto hash = stored_link.find('#');
    if (hash == std::string_view::npos) {
        return VideoChoice::best();
    }
    std::string_view rest = stored_link.substr(hash + 1);
    constexpr std::string_view key = "quillmar=";
    if (!rest.starts_with(key)) {
        return VideoChoice::best();
    }
    std::string_view value = rest.substr(key.size());
    if (value == "audio") {
        return VideoChoice::audio();
    }
    if (value == "mp3") {
        return VideoChoice::mp3();
    }
    // One leading "+" is accepted, so "+720" reads as 720. A second sign or any non-digit falls to
    // Best through the digit check.
    if (value.starts_with('+')) {
        value.remove_prefix(1);
    }
    if (!all_ascii_digits(value)) {
        return VideoChoice::best();
    }
    std::uint32_t height = 0;
    // After the digit check, the only failure left is overflow: a value above the uint32 range,
    // e.g. "99999999999", gives result_out_of_range and so Best. "0" is accepted as height 0.
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), height);
    if (ec != std::errc() || end != value.data() + value.size()) {
        return VideoChoice::best();
    }
    return VideoChoice::of_height(height);
}

std::string video_file_name(std::string_view title, VideoChoice choice) {
    std::string name = trimmed(title);
    // Each listed extension is removed at most once, in list order, and only when something is
    // left before it. The match ignores ASCII case. "clip.webm.mp4" loses ".mp4" and then ".webm",
    // giving "clip". "clip.mp4.webm" keeps ".mp4" because ".mp4" was checked before ".webm" came
    // off.
    for (std::string_view ext : {".mp4", ".m4a", ".mp3", ".webm", ".mkv"}) {
        if (name.size() > ext.size() && ends_with_ignoring_ascii_case(name, ext)) {
            name.resize(name.size() - ext.size());
        }
    }
    // Suffixes match case-sensitively, and each check is followed by a trim. " - YouTube" is
    // therefore removed before " | Facebook" is looked for, e.g. "Song - YouTube" gives "Song".
    for (std::string_view suffix :
         {std::string_view(" - YouTube"), std::string_view(" | Facebook")}) {
        if (name.ends_with(suffix)) {
            name.resize(name.size() - suffix.size());
        }
        name = trimmed(name);
    }
    // The count is dropped after the suffixes and the trim, so "(3) Song - YouTube" becomes
    // "Song".
    name = drop_notification_count(std::move(name));

    // Runs of white space become one space; at most 120 characters.
    const std::u32string wide = base::decode_utf8_lossy(name);
    // Working on decoded code points keeps the cap from splitting a UTF-8 sequence. Leading spaces
    // never set pending_space because joined is still empty, and trailing spaces are never
    // flushed.
    std::u32string joined;
    bool pending_space = false;
    for (char32_t c : wide) {
        if (is_space(c)) {
            pending_space = !joined.empty();
            continue;
        }
        if (pending_space) {
            joined.push_back(U' ');
            pending_space = false;
        }
        joined.push_back(c);
    }
    if (joined.size() > 120) {
        joined.resize(120);
    }
    // A cut that ends on a space leaves that space trailing, and trim32 removes it.
    name = base::encode_utf8(trim32(joined));
    // A title that was only the site name, e.g. a bare "Facebook" in any ASCII case, is replaced
    // like an empty one.
    if (name.empty() || base::ascii_lower(name) == "facebook") {
        name = "Video";
    }
    name += '.';
    name += choice_extension(choice);
    // The extension is added before sanitising, so the whole name, extension included, goes
    // through sanitize_file_name.
    return core::sanitize_file_name(name);
}

// Collects the non-empty components, keeping "." only as the first component of an unrooted name,
// then takes the stem of the last component. "C:\clips\song.mp4" gives "song", "archive.tar.gz"
// gives "archive.tar", and ".hidden" stays ".hidden" because a leading dot is no extension.
std::string split_file_extension(std::string_view file_name) {
    std::vector<std::string_view> parts;
    std::string_view rest = file_name;
    bool first = true;
    // A leading drive ("C:") is a prefix, not a component.
    if (rest.size() >= 2 && rest[1] == ':' && base::is_ascii_alpha(rest[0])) {
        rest.remove_prefix(2);
        first = false;
    }
    if (!rest.empty() && (rest[0] == '/' || rest[0] == '\\')) {
        first = false;  // rooted: a leading "." is no current-folder component
    }
    while (true) {
        const auto sep = rest.find_first_of("/\\");
        const auto part = rest.substr(0, sep);
        // "." survives only as the first component of a relative name, so "./" alone ends as "."
        // and yields "video". Later "." components are dropped, while ".." is kept.
        if (!part.empty() && (part != "." || (first && parts.empty()))) {
            parts.push_back(part);
        }
        if (!part.empty()) {
            first = false;
        }
        if (sep == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(sep + 1);
    }
    // A name ending in a separator still has its last real component, so "dir/" gives "dir". Only
    // names with no components, or ending in "." or "..", give "video".
    if (parts.empty() || parts.back() == "." || parts.back() == "..") {
        return "video";
    }
    const std::string_view name = parts.back();
    const auto dot = name.rfind('.');
    std::string_view stem =
        (dot == std::string_view::npos || dot == 0) ? name : name.substr(0, dot);
    if (stem.empty()) {
        return "video";
    }
    return std::string(stem);
}

}  // namespace quillmar::engine::ytdlp
