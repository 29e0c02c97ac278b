#pragma once
// Video-site links: which supported site a link belongs to, the link handed to yt-dlp, the
// quality choice carried in the stored link's "#quillmar=" fragment, and the file names of
// video downloads.
//
// Pure functions over texts: no I/O, no state, any thread. A link that is not recognised
// gives an absent result; nothing fails.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillmar::engine::ytdlp {

enum class VideoSite { YouTube, Facebook };

// "YouTube" or "Facebook".
std::string_view site_name(VideoSite site);

// The quality of a video-site download. Height: the best streams up to that picture height.
struct VideoChoice {
    enum class Kind : std::uint8_t { Best, Height, Audio, Mp3 };
    Kind kind = Kind::Best;
    std::uint32_t height = 0;  // Height only

    static VideoChoice best() { return {}; }
    static VideoChoice of_height(std::uint32_t h) { return {Kind::Height, h}; }
    static VideoChoice audio() { return {Kind::Audio, 0}; }
    static VideoChoice mp3() { return {Kind::Mp3, 0}; }

    friend bool operator==(const VideoChoice&, const VideoChoice&) = default;
};

// The fragment key that carries the choice in a stored link.
inline constexpr std::string_view kChoiceFragment = "#quillmar=";

std::optional<VideoSite> video_site_of(std::string_view link);

// The 11-character id of a YouTube video link.
std::optional<std::string> youtube_video_id(std::string_view link);

// The link handed to yt-dlp: a YouTube video's standard watch address, or a Facebook link up
// to its first "#". Absent for links of no supported site.
std::optional<std::string> canonical_video_link(std::string_view link);

// The stored link of `choice`: the canonical link (else the link up to its first "#") with the
// choice's fragment; a fragment already there is replaced.
std::string video_choice_link(std::string_view link, VideoChoice choice);

// The choice a stored link carries; Best when it carries none that reads.
VideoChoice parse_video_choice(std::string_view stored_link);

// A file name from a page title (site suffixes, notification counts and extensions removed)
// and the extension of the choice; "Video" when nothing usable is left. Always sanitised.
std::string video_file_name(std::string_view title, VideoChoice choice);

// The stem of a file name's last component (slash and backslash both separate); "video" when
// there is no component or the stem is empty.
std::string split_file_extension(std::string_view file_name);

}  // namespace quillmar::engine::ytdlp
