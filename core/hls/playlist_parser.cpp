/*
 * Turns M3U8 text into a master or media playlist. parse_playlist_text normalizes the base URL,
 * drops leading byte order marks, requires an #EXTM3U header, and chooses the master parser
 * whenever "#EXT-X-STREAM-INF" appears anywhere in the text. Lines yields trimmed non-blank lines
 * lazily, and Resolver vets every URI so that only http and https survive. Both parsers keep tag
 * state that applies to the next URI line: stream attributes in a master, and duration and byte
 * range in a media playlist. Key, map and segment URIs are only checked here and stored as
 * written, to be resolved when used.
 */
#include "core/hls/playlist_parser.hpp"

#include "base/ascii.hpp"
#include "base/utf8.hpp"

#include <algorithm>
#include <charconv>
#include <unordered_map>
#include <vector>

#include "core/url/url.hpp"

namespace quillmar::core::hls {
namespace {

std::string too_many_streams() {
    return "the playlist has too many streams (more than " + std::to_string(kMaxPlaylistStreams) +
           ")";
}

// Values above UINT32_MAX are refused rather than wrapped, so "4294967296" gives nothing.
std::optional<std::uint32_t> parse_decimal_u32(std::string_view text) {
    const auto value = base::parse_decimal_u64(text);
    if (!value || *value > UINT32_MAX)
        return std::nullopt;
    return static_cast<std::uint32_t>(*value);
}

// A leading '+' is dropped because from_chars does not accept it. The whole text must be consumed,
// so "10.5s" gives nothing.
std::optional<double> parse_double(std::string_view text) {
    if (!text.empty() && text.front() == '+')
        text.remove_prefix(1);
    if (text.empty())
        return std::nullopt;
    double value = 0.0;
    const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
    if (result.ec != std::errc() || result.ptr != text.data() + text.size())
        return std::nullopt;
    return value;
}

// Splits at the first 'x' or 'X' and trims each side, so "1280 x 720" reads as (1280, 720). A
// value with no separator gives nothing.
std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_resolution(std::string_view text) {
    const auto x = text.find_first_of("xX");
    if (x == std::string_view::npos)
        return std::nullopt;
    const auto width = parse_decimal_u32(base::trim_unicode_whitespace(text.substr(0, x)));
    const auto height = parse_decimal_u32(base::trim_unicode_whitespace(text.substr(x + 1)));
    if (!width || !height)
        return std::nullopt;
    return std::pair{*width, *height};
}

// Needs "0x" and at least one digit, and at most 32 hex digits. Shorter values are left-padded
// with zeros to 32, so "0x1" becomes all-zero bytes ending in 0x01.
std::optional<Iv> parse_iv(std::string_view text) {
    text = base::trim_unicode_whitespace(text);
    if (text.size() < 3 || text[0] != '0' || (text[1] != 'x' && text[1] != 'X')) {
        return std::nullopt;
    }
    const std::string_view digits = text.substr(2);
    if (digits.size() > 32)
        return std::nullopt;
    const auto bytes = base::from_hex(std::string(32 - digits.size(), '0') + std::string(digits));
    if (!bytes)
        return std::nullopt;
    Iv iv{};
    std::copy(bytes->begin(), bytes->end(), iv.begin());
    return iv;
}

// Absent names give nullopt, which callers keep apart from a present but empty value.
std::optional<std::string> attribute(const std::map<std::string, std::string>& attributes,
                                     const std::string& name) {
    const auto it = attributes.find(name);
    if (it == attributes.end())
        return std::nullopt;
    return it->second;
}

// Every URI of a playlist goes through here: resolved against the playlist's own URL, and
// only http and https are kept, since anything else would be handed to the HTTP client.
class Resolver {
  public:
    explicit Resolver(std::string base)
        : base_(std::move(base)), stand_in_(leading_scheme(base_).value_or("http")) {
        stand_in_ += "://h/";
    }

    std::expected<std::string, std::string> operator()(std::string_view reference) const {
        return resolve(base_, reference);
    }
    // Checks `reference` without the cost of the playlist's URL: a reference resolves against
    // it exactly when it resolves against a short URL of the same scheme, as the base's host
    // and path only ever get replaced. A plain relative path needs no look at all. Except for
    // length: the parser takes URLs up to a limit, so a long one is tried on the real base (a
    // playlist's size bounds how many there can be).
    std::expected<void, std::string> check(std::string_view reference) const {
        // Here base plus reference passes the limit, so the short URL could accept what the real
        // base refuses for length.
        if (base_.size() + reference.size() > kLongUrl) {
            if (auto resolved = resolve(base_, reference); !resolved)
                return std::unexpected(std::move(resolved.error()));
            return {};
        }
        // Trimmed first, so surrounding blanks do not push an otherwise plain path onto the
        // parser.
        if (is_plain_path(base::trim_unicode_whitespace(reference)))
            return {};
        if (auto resolved = resolve(stand_in_, reference); !resolved)
            return std::unexpected(std::move(resolved.error()));
        return {};
    }
    // The resource `reference` names, as a key that tells resources apart exactly as their URLs
    // do (one resource spelled two ways is one key) yet costs about what the reference adds
    // to the playlist's URL: the length of the start the URL shares with the playlist's, then
    // the rest of it. A key per resource of a long-URL playlist would otherwise hold that
    // URL over and over. Checks `reference` as check() does.
    std::expected<std::string, std::string> resource(std::string_view reference) const {
        // The key is the length of the prefix the resolved URL shares with the base, a space, then
        // the rest. If 30 characters are shared, a reference adding "seg1.ts" costs "30 seg1.ts".
        // A reference that resolves to the same URL through a different spelling yields the same
        // key.
        auto resolved = resolve(base_, reference);
        if (!resolved)
            return resolved;
        const auto shared = static_cast<std::size_t>(
            std::mismatch(resolved->begin(), resolved->end(), base_.begin(), base_.end()).first -
            resolved->begin());
        return std::to_string(shared) + ' ' + resolved->substr(shared);
    }
    const std::string& base() const { return base_; }

  private:
    // Far below the URL parser's own limit (8 000 000 bytes), far above any real link.
    static constexpr std::size_t kLongUrl = 65536;

    // A relative path (and query) of characters a URL takes as they are: it resolves against
    // any http(s) URL. Anything with a scheme, an authority, a backslash, a blank or an odd
    // escape goes through the URL parser.
    static constexpr std::string_view kPlainMarks = "-._~/?=&+,;@!$'()*";
    // Empty references and network-path references ("//...") are refused. ':' is not a plain mark,
    // so anything with a scheme goes through the parser.
    static bool is_plain_path(std::string_view reference) {
        if (reference.empty() || reference.starts_with("//"))
            return false;
        for (std::size_t i = 0; i < reference.size(); ++i) {
            const unsigned char c = static_cast<unsigned char>(reference[i]);
            if (c == '%') {
                // A '%' must have two hex digits after it: "a%2" or "a%zz" is not plain. The two
                // digits are then walked as ordinary alphanumerics.
                if (i + 2 >= reference.size() || !base::is_ascii_hex_digit(reference[i + 1]) ||
                    !base::is_ascii_hex_digit(reference[i + 2])) {
                    return false;
                }
                continue;
            }
            const bool alphanumeric =
                (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
            if (!alphanumeric && kPlainMarks.find(static_cast<char>(c)) == std::string_view::npos)
                return false;
        }
        return true;
    }

    static std::expected<std::string, std::string> resolve(std::string_view base,
                                                           std::string_view reference) {
        // The reference is trimmed before resolving. Parser failures keep their text behind a
        // common prefix.
        auto resolved = resolve_url_text(base, base::trim_unicode_whitespace(reference));
        if (!resolved)
            return std::unexpected("bad URI in playlist: " + resolved.error());
        // A reference that resolves but names another scheme is refused as well.
        if (!is_http_url(*resolved)) {
            return std::unexpected(std::string("bad URI in playlist: unsupported URL scheme"));
        }
        return resolved;
    }

    std::string base_;
    std::string stand_in_;
};

// The non-blank lines of a text, trimmed, found as they are walked: a playlist of millions of
// lines costs no list of them.
class Lines {
  public:
    // Equality compares only start_. The end is start_ == text.size() + 1, which both end() and an
    // exhausted iterator reach.
    class Iterator {
      public:
        Iterator(std::string_view text, std::size_t start) : text_(text), start_(start) { find(); }
        std::string_view operator*() const { return line_; }
        Iterator& operator++() {
            // Moves one past the newline that ended the current line.
            start_ = end_ + 1;
            find();
            return *this;
        }
        bool operator!=(const Iterator& other) const { return start_ != other.start_; }

      private:
        void find() {
            // The "<=" lets a last line with no trailing newline be read; an empty text reaches
            // the end position at once.
            while (start_ <= text_.size()) {
                end_ = text_.find('\n', start_);
                if (end_ == std::string_view::npos)
                    end_ = text_.size();
                // Trimming also removes a carriage return left by CRLF line ends, assuming the
                // helper counts it as whitespace.
                line_ = base::trim_unicode_whitespace(text_.substr(start_, end_ - start_));
                if (!line_.empty())
                    return;
                start_ = end_ + 1;
            }
            start_ = text_.size() + 1;  // the end
        }
        std::string_view text_;
        std::size_t start_;
        std::size_t end_ = 0;
        std::string_view line_;
    };

    explicit Lines(std::string_view text) : text_(text) {}
    Iterator begin() const { return {text_, 0}; }
    Iterator end() const { return {text_, text_.size() + 1}; }

  private:
    std::string_view text_;
};

// Assumes `line` starts with `prefix`; every caller has just checked starts_with.
std::string_view after(std::string_view line, std::string_view prefix) {
    return line.substr(prefix.size());
}

// A STREAM-INF's attributes wait in `pending` until the next URI line. A second STREAM-INF before
// that replaces the first, and a URI line with nothing pending is skipped.
std::expected<HlsPlaylist, std::string> parse_master(const Lines& lines, const Resolver& resolve) {
    MasterPlaylist master;
    std::optional<std::map<std::string, std::string>> pending;
    for (const std::string_view line : lines) {
        if (line.starts_with("#EXT-X-STREAM-INF:")) {
            pending = parse_attribute_list(after(line, "#EXT-X-STREAM-INF:"));
        } else if (line.starts_with("#EXT-X-MEDIA:")) {
            const auto attributes = parse_attribute_list(after(line, "#EXT-X-MEDIA:"));
            // An absent TYPE compares unequal, so only renditions that name AUDIO are kept.
            if (attribute(attributes, "TYPE") != "AUDIO")
                continue;
            // Checked before adding, so at most kMaxPlaylistStreams renditions, and likewise
            // variants, are held.
            if (master.audio_renditions.size() >= kMaxPlaylistStreams)
                return std::unexpected(too_many_streams());
            AudioRendition rendition;
            // A rendition with no GROUP-ID keeps an empty id rather than failing.
            rendition.group_id = attribute(attributes, "GROUP-ID").value_or("");
            // A rendition without a URI is kept with no URL; a bad URI fails the whole playlist.
            if (const auto uri = attribute(attributes, "URI")) {
                auto url = resolve(*uri);
                if (!url)
                    return std::unexpected(url.error());
                rendition.url = std::move(*url);
            }
            master.audio_renditions.push_back(std::move(rendition));
        } else if (line.starts_with('#')) {
            continue;
        } else if (pending) {
            if (master.variants.size() >= kMaxPlaylistStreams)
                return std::unexpected(too_many_streams());
            auto url = resolve(line);
            if (!url)
                return std::unexpected(url.error());
            HlsVariant variant;
            variant.url = std::move(*url);
            // A missing or unreadable BANDWIDTH counts as 0 rather than failing.
            variant.bandwidth =
                base::parse_decimal_u64(attribute(*pending, "BANDWIDTH").value_or("")).value_or(0);
            if (const auto resolution = attribute(*pending, "RESOLUTION")) {
                // An unreadable RESOLUTION leaves the variant without one; it is not an error.
                variant.resolution = parse_resolution(*resolution);
            }
            variant.codecs = attribute(*pending, "CODECS");
            variant.audio_group = attribute(*pending, "AUDIO");
            master.variants.push_back(std::move(variant));
            pending.reset();
        }
    }
    // A master must give at least one variant with a URI line.
    if (master.variants.empty()) {
        return std::unexpected(std::string("master playlist lists no streams"));
    }
    return master;
}

// No METHOD means NONE, which yields an empty key. Other methods, or AES-128 with a non-identity
// format, become UnsupportedKey instead of failing, so parsing goes on.
std::expected<SegmentKey, std::string> parse_key(std::string_view text, const Resolver& resolve) {
    const auto attributes = parse_attribute_list(text);
    const std::string method = attribute(attributes, "METHOD").value_or("NONE");
    const std::string format = attribute(attributes, "KEYFORMAT").value_or("identity");
    if (method == "NONE")
        return SegmentKey{};
    if (method != "AES-128" || format != "identity") {
        return SegmentKey{UnsupportedKey{method + " (" + format + ")"}};
    }
    const auto uri = attribute(attributes, "URI");
    if (!uri)
        return std::unexpected(std::string("AES-128 key without URI"));
    Aes128Key key;
    // A present IV must read; an absent one leaves key.iv empty.
    if (const auto iv_text = attribute(attributes, "IV")) {
        key.iv = parse_iv(*iv_text);
        if (!key.iv)
            return std::unexpected("bad IV: " + *iv_text);
    }
    if (auto checked = resolve.check(*uri); !checked)
        return std::unexpected(checked.error());
    // Only the URI's trimmed text is kept, checked by check() but not resolved.
    key.url = std::string(base::trim_unicode_whitespace(*uri));  // resolved when used
    return SegmentKey{std::move(key)};
}

std::expected<InitSection, std::string> parse_map(std::string_view text, const Resolver& resolve) {
    const auto attributes = parse_attribute_list(text);
    const auto uri = attribute(attributes, "URI");
    if (!uri)
        return std::unexpected(std::string("EXT-X-MAP without URI"));
    if (auto checked = resolve.check(*uri); !checked)
        return std::unexpected(checked.error());
    // Resolved when used.
    InitSection section{std::string(base::trim_unicode_whitespace(*uri)), std::nullopt};
    // An unreadable BYTERANGE is ignored, and a missing offset means the section starts at 0.
    if (const auto range_text = attribute(attributes, "BYTERANGE")) {
        if (const auto range = parse_byte_range(*range_text)) {
            section.byte_range = ByteRange{range->offset.value_or(0), range->length};
        }
    }
    return section;
}

// `sequence` starts at EXT-X-MEDIA-SEQUENCE, or 0, and rises by one per segment. A later
// MEDIA-SEQUENCE tag restarts it at the new value.
std::expected<HlsPlaylist, std::string> parse_media(const Lines& lines, const Resolver& resolve) {
    MediaPlaylist media;
    media.segments = SegmentList(resolve.base());
    std::uint64_t sequence = 0;
    double pending_duration = 0.0;
    std::optional<ParsedByteRange> pending_range;
    // First byte after the last sub-range taken from each resource.
    std::unordered_map<std::string, std::uint64_t> range_ends;
    // Sub-ranges mostly follow one another through one resource line: its key is kept.
    std::string last_range_line;
    std::string last_range_key;

    for (const std::string_view line : lines) {
        if (line.starts_with("#EXT-X-MEDIA-SEQUENCE:")) {
            sequence = base::parse_decimal_u64(
                           base::trim_unicode_whitespace(after(line, "#EXT-X-MEDIA-SEQUENCE:")))
                           .value_or(0);
        } else if (line.starts_with("#EXTINF:")) {
            std::string_view value = after(line, "#EXTINF:");
            // Only the text before the first comma counts: "9.009,intro" gives 9.009, and an
            // unreadable value gives 0.
            value = value.substr(0, value.find(','));
            pending_duration = parse_double(base::trim_unicode_whitespace(value)).value_or(0.0);
        } else if (line.starts_with("#EXT-X-BYTERANGE:")) {
            // An unreadable range leaves nothing pending, so the next segment is taken whole.
            pending_range = parse_byte_range(after(line, "#EXT-X-BYTERANGE:"));
        } else if (line.starts_with("#EXT-X-KEY:")) {
            auto key = parse_key(after(line, "#EXT-X-KEY:"), resolve);
            if (!key)
                return std::unexpected(key.error());
            // A bad key line fails the whole playlist; an unsupported method does not.
            media.segments.set_key(std::move(*key));
        } else if (line.starts_with("#EXT-X-MAP:")) {
            auto section = parse_map(after(line, "#EXT-X-MAP:"), resolve);
            if (!section)
                return std::unexpected(section.error());
            media.segments.set_section(std::move(*section));
        } else if (line.starts_with("#EXT-X-ENDLIST")) {
            // The tag ends the playlist wherever it appears, even before the last segments.
            media.ended = true;
        } else if (line.starts_with('#')) {
            continue;
        } else {
            // Checked before adding, so at most kMaxPlaylistSegments segments are held.
            if (media.segments.size() >= kMaxPlaylistSegments) {
                return std::unexpected("the playlist has too many segments (more than " +
                                       std::to_string(kMaxPlaylistSegments) + ")");
            }
            std::optional<ByteRange> range;
            if (pending_range) {
                // Only a line that differs from the last ranged line is resolved again; an empty
                // key means none has been resolved yet.
                if (last_range_key.empty() || line != last_range_line) {
                    auto resource = resolve.resource(line);
                    if (!resource)
                        return std::unexpected(resource.error());
                    last_range_line = line;
                    last_range_key = std::move(*resource);
                }
                // Ends are kept per resource, not per line. With "1000@0" then "500" on one
                // resource, the first range is 0..1000 and the second starts at 1000, leaving the
                // end at 1500.
                auto& end = range_ends[last_range_key];  // 0 for a resource not seen before
                const std::uint64_t offset = pending_range->offset.value_or(end);
                range = ByteRange{offset, pending_range->length};
                end = offset + pending_range->length;
                pending_range.reset();
            } else if (auto checked = resolve.check(line); !checked) {
                return std::unexpected(checked.error());
            }
            // The line is stored as written, and the duration is used once, so a segment without
            // EXTINF gets 0.
            media.segments.add(line, pending_duration, range, sequence++);
            pending_duration = 0.0;
        }
    }
    media.segments.shrink();
    return media;
}

}  // namespace

// Example: BANDWIDTH=800000,CODECS="a,b" gives BANDWIDTH "800000" and CODECS "a,b", since commas
// inside quotes are kept. An unclosed quote takes the rest of the text, and once no '=' is left,
// the scan ends.
std::map<std::string, std::string> parse_attribute_list(std::string_view text) {
    std::map<std::string, std::string> attributes;
    std::string_view rest = base::trim_unicode_whitespace(text);
    while (true) {
        const auto equals = rest.find('=');
        if (equals == std::string_view::npos)
            break;
        std::string name = base::ascii_upper(base::trim_unicode_whitespace(rest.substr(0, equals)));
        rest.remove_prefix(equals + 1);
        std::string value;
        if (!rest.empty() && rest.front() == '"') {
            rest.remove_prefix(1);
            const auto quote = rest.find('"');
            value = std::string(rest.substr(0, quote));
            rest = quote == std::string_view::npos ? std::string_view{} : rest.substr(quote + 1);
        } else {
            const auto comma = rest.find(',');
            value = std::string(base::trim_unicode_whitespace(rest.substr(0, comma)));
            // `rest` keeps the comma here; the loop below skips it along with any spaces.
            rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma);
        }
        attributes.insert_or_assign(std::move(name), std::move(value));
        while (!rest.empty() && (rest.front() == ',' || rest.front() == ' ')) rest.remove_prefix(1);
    }
    return attributes;
}

// "1000@200" gives length 1000 at offset 200, and "1000" gives length only. Either side failing to
// read gives nothing.
std::optional<ParsedByteRange> parse_byte_range(std::string_view text) {
    text = base::trim_unicode_whitespace(text);
    const auto at = text.find('@');
    if (at == std::string_view::npos) {
        const auto length = base::parse_decimal_u64(text);
        if (!length)
            return std::nullopt;
        return ParsedByteRange{*length, std::nullopt};
    }
    const auto length = base::parse_decimal_u64(base::trim_unicode_whitespace(text.substr(0, at)));
    const auto offset = base::parse_decimal_u64(base::trim_unicode_whitespace(text.substr(at + 1)));
    if (!length || !offset)
        return std::nullopt;
    return ParsedByteRange{*length, *offset};
}

std::expected<HlsPlaylist, DownloadError> parse_hls_playlist(std::string_view text,
                                                             std::string_view base_url) {
    auto parsed = parse_playlist_text(text, base_url);
    if (!parsed)
        return std::unexpected(DownloadError::hls(std::move(parsed.error())));
    return std::move(*parsed);
}

std::expected<HlsPlaylist, std::string> parse_playlist_text(std::string_view text,
                                                            std::string_view base_url) {
    // A bad base fails before the text is even looked at, since every URI depends on it.
    auto base = normalize_url(base_url);
    if (!base)
        return std::unexpected("bad playlist URL: " + base.error());
    const Resolver resolve(std::move(*base));

    static constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
    while (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
    // Whitespace before the header is allowed once the byte order marks are gone.
    if (!base::trim_unicode_whitespace(text).starts_with("#EXTM3U")) {
        return std::unexpected(std::string("not an HLS playlist (no #EXTM3U header)"));
    }
    const Lines lines(text);
    // The check covers the whole text, so the tag's name inside a comment or URI also makes the
    // playlist a master.
    if (text.find("#EXT-X-STREAM-INF") != std::string_view::npos) {
        return parse_master(lines, resolve);
    }
    return parse_media(lines, resolve);
}

}  // namespace quillmar::core::hls
