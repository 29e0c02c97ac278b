#pragma once
// Test seam: lets a plain http link to this machine's loopback address stand for a video-site
// page, so that the real yt-dlp (its generic extractor) can be driven end to end on 127.0.0.1,
// through the probe, the video download and the engine's API alike. Off unless a test turns
// it on; production never does.
//
// Any thread; set it while no probe or download runs.
#include <optional>
#include <string>
#include <string_view>

namespace quillmar::engine::ytdlp {

void set_loopback_video_pages(bool allowed);

// True while allowed, for an http or https link whose host is 127.0.0.1, localhost or [::1].
bool is_loopback_video_page(std::string_view link);

// The page link handed to yt-dlp: canonical_video_link of the link, else, for a loopback page,
// the link up to its first "#". Absent for any other link.
std::optional<std::string> ytdlp_page_link(std::string_view link);

}  // namespace quillmar::engine::ytdlp
