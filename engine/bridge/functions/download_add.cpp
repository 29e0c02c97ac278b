// add_download and list_downloads: what a new download fetches, under which name and into
// which folder, decided from the link and the caller's wishes before the manager enters it.

#include <string_view>
#include <utility>

#include "core/download/file_names.hpp"
#include "core/hls/hls_names.hpp"
#include "engine/bridge/functions/download_functions.hpp"
#include "engine/files/link_rules.hpp"
#include "engine/files/placement.hpp"
#include "engine/files/unicode_text.hpp"
#include "engine/manager/bulk.hpp"
#include "engine/manager/control.hpp"
#include "engine/manager/manager_slot.hpp"
#include "engine/runtime_api/manager_probe.hpp"
#include "engine/ytdlp/video_links.hpp"

namespace quillmar::engine::bridge {

namespace {

// The link as stored, the kind and the file name of a new download.
struct Decided {
    std::string url;
    api::DownloadKind kind = api::DownloadKind::file;
    std::string file_name;
};

bool blank(const std::optional<std::string>& text) {
    return !text || trim_unicode_whitespace(*text).empty();
}

// `link` is normalised. A supported video site or an HLS playlist decides the kind whatever
// the caller expected; a video download's link carries its quality choice.
Decided decide(std::string link, const std::optional<std::string>& wanted_name,
               api::DownloadKind asked) {
    Decided out;
    if (ytdlp::video_site_of(link) ||
        (!core::hls::is_hls_link(link, std::nullopt) && asked == api::DownloadKind::ytdlp)) {
        out.kind = api::DownloadKind::ytdlp;
        out.url = ytdlp::video_choice_link(link, ytdlp::parse_video_choice(link));
        // A given name goes in as it was typed; the video names clean it themselves.
        out.file_name = ytdlp::video_file_name(blank(wanted_name) ? "" : *wanted_name,
                                               ytdlp::parse_video_choice(out.url));
        return out;
    }
    out.kind = core::hls::is_hls_link(link, std::nullopt) ? api::DownloadKind::hls : asked;
    if (!blank(wanted_name)) {
        out.file_name = core::sanitize_file_name(*wanted_name);
    } else if (out.kind == api::DownloadKind::hls) {
        out.file_name = core::hls::hls_output_file_name(link, std::nullopt, "ts");
    } else {
        out.file_name = core::file_name_from_url(std::nullopt, link);
    }
    out.url = std::move(link);
    return out;
}

api::DownloadStatus initial_status(api::StartMode start) {
    switch (start) {
        case api::StartMode::paused:
            return api::DownloadStatus::paused;
        case api::StartMode::scheduled:
            return api::DownloadStatus::scheduled;
        case api::StartMode::now:
            break;
    }
    return api::DownloadStatus::queued;
}

// The new download as `add_download` decides it from the caller's wishes; the free name in the
// folder and added_at are the manager's to set.
Result<DownloadRecord> new_download_record(Manager& manager, std::string_view url,
                                           const std::optional<std::string>& file_name,
                                           const std::optional<std::string>& save_dir,
                                           api::StartMode start, api::DownloadKind kind) {
    auto link = parse_http_url(url);
    if (!link) {
        return std::unexpected(std::move(link.error()));
    }
    Decided decided = decide(std::move(*link), file_name, kind);

    DownloadRecord record;
    record.url = std::move(decided.url);
    record.kind = decided.kind;
    record.category = category_for_file_name(decided.file_name);
    record.file_name = std::move(decided.file_name);
    // A folder the caller names is taken as written: not trimmed, not created.
    record.save_dir = blank(save_dir) ? category_save_dir(manager, record.category) : *save_dir;
    record.status = initial_status(start);
    return record;
}

}  // namespace

Result<std::int64_t> add_download(std::string url, std::optional<std::string> file_name,
                                  std::optional<std::string> save_dir, api::StartMode start,
                                  api::DownloadKind kind, std::vector<api::HttpHeader> headers) {
    const std::shared_ptr<Manager> manager = current_manager();
    if (!manager) {
        return std::unexpected(Error(manager_not_initialized));
    }
    auto record = new_download_record(*manager, url, file_name, save_dir, start, kind);
    if (!record) {
        return std::unexpected(std::move(record.error()));
    }
    // enter_new_download picks the free name in the folder and stamps added_at.
    return enter_new_download(*manager, std::move(*record), std::move(headers));
}

Result<std::vector<std::string>> add_downloads(std::vector<std::string> urls,
                                               std::optional<std::string> save_dir,
                                               api::StartMode start, api::DownloadKind kind) {
    const std::shared_ptr<Manager> manager = current_manager();
    if (!manager) {
        return std::unexpected(Error(manager_not_initialized));
    }
    // Each link's refusal, by its position; the others are entered together.
    std::vector<std::optional<Error>> refused(urls.size());
    std::vector<NewDownload> downloads;
    std::vector<std::size_t> positions;
    for (std::size_t at = 0; at < urls.size(); ++at) {
        auto record = new_download_record(*manager, urls[at], std::nullopt, save_dir, start, kind);
        if (!record) {
            refused[at] = std::move(record.error());
            continue;
        }
        downloads.push_back(NewDownload{.record = std::move(*record), .headers = {}});
        positions.push_back(at);
    }
    auto entered = enter_new_downloads(*manager, std::move(downloads));
    for (std::size_t n = 0; n < entered.size(); ++n) {
        if (!entered[n]) {
            refused[positions[n]] = std::move(entered[n].error());
        }
    }
    std::vector<std::string> errors;
    for (auto& error : refused) {
        if (error) {
            errors.push_back(error->engine_error_text());
        }
    }
    return errors;
}

Result<std::vector<api::DownloadItem>> list_downloads() {
    const std::shared_ptr<Manager> manager = current_manager();
    if (!manager) {
        return std::unexpected(Error(manager_not_initialized));
    }
    return snapshot_downloads(*manager);
}

}  // namespace quillmar::engine::bridge
