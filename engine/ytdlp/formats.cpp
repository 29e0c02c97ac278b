/*
 * Turns yt-dlp's JSON description of a video page into a ProbedVideo holding a title, a duration
 * and a list of stream variants. parse_ytdlp_formats walks the "formats" array twice. The first
 * pass picks the best sound-only format by audio_format_key. The second groups picture formats by
 * the smaller of height and width and keeps the best of each group by video_format_key. Groups go
 * out highest first, down to 144, each labelled with a resolution tag, a frame rate and a size; an
 * audio entry, when one was found, and an MP3 entry follow. The helpers above read typed members
 * and clamp doubles into integer ranges.
 */
#include "engine/ytdlp/formats.hpp"

#include "base/ascii.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

#include "engine/ytdlp/video_links.hpp"

namespace quillmar::engine::ytdlp {

namespace {

using core::json::Value;

// Separator placed between the parts of a label.
constexpr std::string_view kDot = " \u00b7 ";

// Linear search that returns the first member with this key. A value that is not an object gives
// null, the same as a missing key.
const Value* member(const Value& object, std::string_view name) {
    if (object.type != Value::Type::Object) {
        return nullptr;
    }
    for (const auto& [key, value] : object.members) {
        if (key == name) {
            return &value;
        }
    }
    return nullptr;
}

// Only a string value counts; a number stored under the name gives none.
std::optional<std::string_view> text_member(const Value& object, std::string_view name) {
    const Value* v = member(object, name);
    if (v == nullptr || v->type != Value::Type::String) {
        return std::nullopt;
    }
    return std::string_view(v->text);
}

bool text_is(const Value& object, std::string_view name, std::string_view expected) {
    const auto text = text_member(object, name);
    return text && *text == expected;
}

// A JSON number written without fraction or exponent, 0 to 2^64 - 1.
std::optional<std::uint64_t> non_negative_integer(const Value& object, std::string_view name) {
    const Value* v = member(object, name);
    if (v == nullptr || v->type != Value::Type::Unsigned) {
        return std::nullopt;
    }
    return v->unsigned_;
}

// Accepts all three numeric kinds; unsigned or integer values above 2^53 may lose precision as
// doubles.
std::optional<double> number(const Value& object, std::string_view name) {
    const Value* v = member(object, name);
    if (v == nullptr) {
        return std::nullopt;
    }
    switch (v->type) {
        case Value::Type::Unsigned:
            return static_cast<double>(v->unsigned_);
        case Value::Type::Integer:
            return static_cast<double>(v->integer);
        case Value::Type::Float:
            return v->floating;
        default:
            return std::nullopt;
    }
}

// Non-positive values and NaN give 0, values at or above 2^64 saturate, and the rest truncate
// (128.9 gives 128). The bound is 2^64 itself because the largest uint64 has no exact double, and
// casting a value out of range would be undefined.
std::uint64_t to_u64(double value) {
    if (!(value > 0.0)) {
        return 0;  // also NaN
    }
    if (value >= 18446744073709551616.0) {
        return std::numeric_limits<std::uint64_t>::max();
    }
    return static_cast<std::uint64_t>(value);
}

std::int64_t to_i64(double value) {
    if (std::isnan(value)) {
        return 0;
    }
    if (value >= 9223372036854775808.0) {
        return std::numeric_limits<std::int64_t>::max();
    }
    if (value <= -9223372036854775808.0) {
        return std::numeric_limits<std::int64_t>::min();
    }
    return static_cast<std::int64_t>(value);
}

// A missing "acodec" counts as no sound, so format_size then adds the audio size.
bool has_no_sound(const Value& format) {
    const auto acodec = text_member(format, "acodec");
    return !acodec || *acodec == "none";
}

// `h` is the smaller side of the picture: 2160 gives "4K" followed by the separator, and 1080
// gives an empty prefix.
std::string height_prefix(std::uint32_t h) {
    if (h >= 4320) {
        return "8K" + std::string(kDot);
    }
    if (h >= 2160) {
        return "4K" + std::string(kDot);
    }
    if (h >= 1440) {
        return "2K" + std::string(kDot);
    }
    return {};
}

// Only rates above 30.5 show, so 29.97 and 30 stay unlabelled, while 59.94 rounds to "60" and is
// appended straight after "p", as in "1080p60". The clamp keeps the cast in range.
std::string fps_suffix(const Value& format) {
    const auto fps = number(format, "fps");
    if (!fps || !(*fps > 30.5)) {
        return {};
    }
    const double rounded = std::min(std::round(*fps), 4294967295.0);
    return std::to_string(static_cast<std::uint64_t>(rounded));
}

}  // namespace

// "abr" takes precedence and "tbr" is the fallback. Without either, kbps stays 0, so such formats
// rank last among their m4a or non-m4a peers.
AudioFormatKey audio_format_key(const Value& format) {
    AudioFormatKey key;
    key.m4a = text_is(format, "ext", "m4a");
    if (auto abr = number(format, "abr")) {
        key.kbps = to_u64(*abr);
    } else if (auto tbr = number(format, "tbr")) {
        key.kbps = to_u64(*tbr);
    }
    return key;
}

VideoFormatKey video_format_key(const Value& format) {
    VideoFormatKey key;
    // Rounding makes 59.94 and 60 tie, so the later fields decide between them.
    if (auto fps = number(format, "fps")) {
        key.fps = to_u64(std::round(*fps));
    }
    const auto vcodec = text_member(format, "vcodec");
    key.h264 = vcodec && vcodec->size() >= 4 &&
               (vcodec->starts_with("avc1") || vcodec->starts_with("h264"));
    key.mp4 = text_is(format, "ext", "mp4");
    if (auto tbr = number(format, "tbr")) {
        key.tbr = to_u64(*tbr);
    }
    return key;
}

// An exact "filesize" wins over "filesize_approx". For example, a picture-only format with a
// filesize of 50000000 and an audio_size of 3000000 gives 53000000.
std::optional<std::uint64_t> format_size(const Value& format,
                                         std::optional<std::uint64_t> audio_size) {
    std::optional<std::uint64_t> size = non_negative_integer(format, "filesize");
    if (!size) {
        if (auto approx = number(format, "filesize_approx")) {
            size = to_u64(*approx);
        }
    }
    if (!size || *size == 0) {
        return std::nullopt;
    }
    if (has_no_sound(format) && audio_size) {
        return *size + *audio_size;
    }
    return size;
}

std::string size_text(std::uint64_t bytes) {
    const double m = static_cast<double>(bytes) / 1048576.0;
    if (m >= 1024.0) {
        return fmt::format("{:.1f} GB", m / 1024.0);
    }
    if (m >= 10.0) {
        return fmt::format("{:.0f} MB", m);
    }
    return fmt::format("{:.1f} MB", m);
}

ProbedVideo parse_ytdlp_formats(std::string_view link, const Value& document) {
    ProbedVideo result;
    if (auto title = text_member(document, "title")) {
        result.title = std::string(*title);
    }
    result.duration = number(document, "duration");

    const Value* formats_member = member(document, "formats");
    // Without a "formats" array, only the title (default "Video") and the duration come back, with
    // no variants at all, not even MP3.
    if (formats_member == nullptr || formats_member->type != Value::Type::Array) {
        return result;
    }
    const std::vector<Value>& formats = formats_member->items;

    // Best audio: the greatest key, the later format winning a tie.
    const Value* audio = nullptr;
    AudioFormatKey audio_key;
    for (const Value& f : formats) {
        const auto acodec = text_member(f, "acodec");
        // Sound-only means a "vcodec" of exactly "none" and an "acodec" that is present and not
        // "none".
        if (!text_is(f, "vcodec", "none") || !acodec || *acodec == "none") {
            continue;
        }
        const AudioFormatKey key = audio_format_key(f);
        if (audio == nullptr || key >= audio_key) {
            audio = &f;
            audio_key = key;
        }
    }
    // The size of the sound alone, added to the size of every picture-only variant.
    const std::optional<std::uint64_t> audio_size =
        audio ? format_size(*audio, std::nullopt) : std::nullopt;

    // One video format per height key, the earlier format winning a tie.
    std::map<std::uint32_t, const Value*> by_height;
    for (const Value& f : formats) {
        // A format with no "vcodec" member is kept here, since only an explicit "none" is skipped.
        if (text_is(f, "vcodec", "none") || text_is(f, "format_note", "storyboard")) {
            continue;
        }
        const auto height = non_negative_integer(f, "height");
        if (!height) {
            continue;
        }
        std::uint64_t h = *height;
        // Taking the smaller side puts a portrait 1080x1920 format under 1080 rather than 1920.
        if (const auto width = non_negative_integer(f, "width"); width && *width < h) {
            h = *width;
        }
        const auto key = static_cast<std::uint32_t>(std::min<std::uint64_t>(h, UINT32_MAX));
        // The first format holds the slot, and a later one replaces it only with a strictly
        // greater key.
        auto [it, inserted] = by_height.try_emplace(key, &f);
        if (!inserted && video_format_key(f) > video_format_key(*it->second)) {
            it->second = &f;
        }
    }

    for (auto it = by_height.rbegin(); it != by_height.rend(); ++it) {
        const std::uint32_t h = it->first;
        // The map is sorted, so once one key is below 144, every key after it is too.
        if (h < 144) {
            break;
        }
        const Value& f = *it->second;
        std::string label = height_prefix(h) + std::to_string(h) + "p" + fps_suffix(f);
        const auto size = format_size(f, audio_size);
        if (size) {
            label += std::string(kDot) + size_text(*size);
        }
        // The first variant, the highest one, supplies the page's expected size.
        if (result.variants.empty()) {
            result.size = size;
        }
        // yt-dlp reports "tbr" in kbit/s, so multiplying by 1000 gives bits per second; a missing
        // value gives 0.
        const auto tbr = number(f, "tbr");
        result.variants.push_back(api::StreamVariant{
            .url = video_choice_link(link, VideoChoice::of_height(h)),
            .label = std::move(label),
            .bitrate = tbr ? to_i64(*tbr * 1000.0) : 0,
            .height = h,
        });
    }

    // Also reused for the MP3 entry; it stays 0 when no audio format exists.
    std::int64_t audio_bitrate = 0;
    if (audio != nullptr) {
        std::string label = "Audio" + std::string(kDot);
        // A missing "ext" yields "AUDIO".
        label += base::ascii_upper(text_member(*audio, "ext").value_or("audio"));
        if (audio_size) {
            label += std::string(kDot) + size_text(*audio_size);
        }
        if (auto abr = number(*audio, "abr")) {
            audio_bitrate = to_i64(*abr * 1000.0);
        } else if (auto tbr = number(*audio, "tbr")) {
            audio_bitrate = to_i64(*tbr * 1000.0);
        }
        result.variants.push_back(api::StreamVariant{
            .url = video_choice_link(link, VideoChoice::audio()),
            .label = std::move(label),
            .bitrate = audio_bitrate,
            .height = std::nullopt,
        });
    }
    // Added whenever the formats array exists, even when no sound-only format was found.
    result.variants.push_back(api::StreamVariant{
        .url = video_choice_link(link, VideoChoice::mp3()),
        .label = "Audio" + std::string(kDot) + "MP3",
        .bitrate = audio_bitrate,
        .height = std::nullopt,
    });
    return result;
}

}  // namespace quillmar::engine::ytdlp
