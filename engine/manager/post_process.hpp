#pragma once
// Post-processing of a finished download: the remux of HLS .ts files to .mp4 with ffmpeg, and
// the mark of the web on the final file. Nothing here ever fails the download.
//
// remux runs on the download's run task (engine runtime); the rest is plain file work on the
// calling thread.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/async/cancellation.hpp"
#include "engine/store/records.hpp"

namespace quillmar::engine {

class Manager;

// True when the file name has the extension "ts" in any ASCII case (".ts" alone has none).
bool has_ts_extension(const std::filesystem::path& path);

// ffmpeg's command line for the remux (program first).
std::vector<std::string> remux_arguments(const std::filesystem::path& ffmpeg,
                                         const std::filesystem::path& input,
                                         const std::filesystem::path& output);

// Where ffmpeg writes the conversion of `input` ("<input>.qmremux") until it is known to be good.
std::filesystem::path remux_temporary_path(const std::filesystem::path& input);

// Whether `file` is a whole MP4: its top-level boxes fill it exactly and one is the movie box
// ("moov"), without which nothing can play it.
bool is_complete_mp4(const std::filesystem::path& file);

// Remuxes `input` to .mp4 while its work entry says `converting`: ffmpeg writes to
// remux_temporary_path, and only a good result (exit 0, no write failure reported, a whole MP4)
// takes the first free of "<stem>.mp4", "<stem> (1).mp4", ... (never replacing a file, nor
// taking a name whose partial-data files lie there). Returns the .mp4 on success (the .ts is
// then removed); none on any failure or when `token` fires (ffmpeg is killed), the temporary
// file removed.
asio::awaitable<std::optional<std::filesystem::path>> remux_ts_to_mp4(
    Manager& manager, std::int64_t id, const std::filesystem::path& ffmpeg,
    const std::filesystem::path& input, core::CancellationToken token);

// The post-processing of a Completed outcome: the remux when the kind is hls, the file is a .ts,
// `convert_ts_to_mp4` is on and ffmpeg is found. Returns the file the download ends with.
asio::awaitable<std::filesystem::path> post_process_completed(Manager& manager, std::int64_t id,
                                                              DownloadKind kind,
                                                              std::filesystem::path path,
                                                              core::CancellationToken token);

// The link as it may appear in a mark of the web: trimmed, an absolute http or https URL in
// normalised form without user name and password; the empty text otherwise.
std::string zone_identifier_url(std::string_view link);

// The mark's links: the record's link ("HostUrl") and the first Referer header's
// ("ReferrerUrl"), each only when it qualifies.
struct MarkOfTheWeb {
    std::string host_url;      // empty: no line
    std::string referrer_url;  // empty: no line
};
MarkOfTheWeb mark_of_the_web_for(const DownloadRecord& record,
                                 const std::vector<HttpHeader>& headers);

// Marks the finished file as coming from the web (extended attributes on Linux). A failure,
// such as a file system without extended attributes, is ignored.
void write_mark_of_the_web(const std::filesystem::path& file, const DownloadRecord& record,
                           const std::vector<HttpHeader>& headers);

}  // namespace quillmar::engine
