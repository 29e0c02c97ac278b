#include "engine/manager/control.hpp"

#include "base/ascii.hpp"

#include <cmath>
#include <filesystem>
#include <limits>
#include <string>
#include <system_error>
#include <utility>

#include "core/async/clock.hpp"
#include "core/download/file_names.hpp"
#include "core/hls/hls_names.hpp"
#include "core/url/url.hpp"
#include "core/http/http_client.hpp"
#include "engine/files/link_rules.hpp"
#include "engine/files/move_files.hpp"
#include "engine/files/path_rules.hpp"
#include "engine/files/placement.hpp"
#include "engine/files/unicode_text.hpp"
#include "engine/manager/open_manager.hpp"
#include "engine/manager/queue.hpp"
#include "engine/manager/schedule.hpp"
#include "engine/store/download_store.hpp"
#include "engine/ytdlp/video_links.hpp"

namespace quillmar::engine {

namespace {

constexpr std::int64_t kMinimumSpeedLimit = 1024;
constexpr std::int64_t kMaximumSpeedLimit = std::int64_t{1} << 40;

Error no_download(std::int64_t id) {
    return Error("no download " + std::to_string(id));
}

namespace fs = std::filesystem;

bool file_present(const fs::path& path) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

// True when `target` is `source` itself under another spelling (a case-insensitive file
// system): renaming one onto the other replaces nothing.
bool same_file(const fs::path& source, const fs::path& target) {
    std::error_code ec;
    return fs::equivalent(source, target, ec) && !ec;
}

struct RenameFailure {
    bool clashed = false;  // a different file already has the target's name
    Error error{""};
};
using Renames = std::vector<std::pair<fs::path, fs::path>>;

void undo_renames(const Renames& done) {
    for (auto it = done.rbegin(); it != done.rend(); ++it) {
        std::error_code ignored;
        fs::rename(it->second, it->first, ignored);
    }
}

// Renames the download's files that exist to `new_name`: the finished file of a completed
// download, else the partial data and then the resume state. Never replaces another file. On a
// failure the files already renamed go back, so that partial data and resume state stay
// together under one name.
std::expected<Renames, RenameFailure> rename_download_files(const DownloadRecord& record,
                                                            const std::string& new_name) {
    const fs::path from = join_path(record.save_dir, record.file_name);
    const fs::path to = join_path(record.save_dir, new_name);
    Renames wanted;
    if (record.status == DownloadStatus::completed) {
        wanted.emplace_back(from, to);
    } else {
        for (const std::string_view side : {".qmpart", ".qmstate"}) {
            wanted.emplace_back(with_appended_extension(from, side),
                                with_appended_extension(to, side));
        }
    }
    Renames done;
    for (const auto& [source, target] : wanted) {
        if (!file_present(source)) {
            continue;
        }
        if (file_present(target) && !same_file(source, target)) {
            undo_renames(done);
            return std::unexpected(RenameFailure{.clashed = true});
        }
        std::error_code ec;
        fs::rename(source, target, ec);
        if (ec) {
            undo_renames(done);
            return std::unexpected(RenameFailure{.error = Error(os_error_text(ec))});
        }
        done.emplace_back(source, target);
    }
    return done;
}

// The row's kind column, which the general row update leaves alone.
std::expected<void, Error> update_download_kind(sqlite::Connection& db, std::int64_t id,
                                                DownloadKind kind) {
    auto statement = db.prepare("UPDATE downloads SET kind = ?2 WHERE id = ?1");
    if (!statement) {
        return std::unexpected(std::move(statement.error()));
    }
    if (auto bound = statement->bind(1, id); !bound) {
        return bound;
    }
    if (auto bound = statement->bind(2, download_kind_text(kind)); !bound) {
        return bound;
    }
    return statement->run();
}

std::int64_t speed_figure(double speed) {
    if (std::isnan(speed) || speed <= 0.0) {
        return 0;
    }
    if (speed >= static_cast<double>(std::numeric_limits<std::int64_t>::max())) {
        return std::numeric_limits<std::int64_t>::max();
    }
    return static_cast<std::int64_t>(speed);
}

}  // namespace

std::expected<std::int64_t, Error> enter_new_download(Manager& manager, DownloadRecord record,
                                                      std::vector<HttpHeader> headers) {
    std::int64_t id = 0;
    {
        // One hold of `state` from the name choice to the entry keeps the name reserved.
        auto state = manager.state.lock();
        record.file_name = unique_file_name(state->records, 0, record.save_dir, record.file_name);
        record.added_at = core::unix_millis_now();
        InsertedDownload inserted;
        {
            auto db = manager.db.lock();
            auto done = insert_download(*db, record, headers, manager.protection);
            if (!done) {
                return std::unexpected(std::move(done.error()));
            }
            inserted = *done;
        }
        id = inserted.id;
        record.id = id;
        state->records.insert_or_assign(id, std::move(record));
        if (!headers.empty()) {
            state->headers.insert_or_assign(id, std::move(headers));
            if (inserted.headers_withheld) {
                state->headers_withheld.insert(id);
            }
        }
    }
    pump_queue(manager);
    manager.notify_downloads_changed();
    return id;
}

std::expected<void, Error> pause_download(Manager& manager, std::int64_t id) {
    {
        auto state = manager.state.lock();
        if (const auto running = state->running.find(id); running != state->running.end()) {
            running->second.cancel();  // the run task records the stop
            return {};
        }
        const bool had_retry = state->retry_deadlines.erase(id) > 0;
        const auto found = state->records.find(id);
        if (found == state->records.end()) {
            return std::unexpected(no_download(id));
        }
        auto& record = found->second;
        if (!had_retry && record.status != DownloadStatus::queued &&
            record.status != DownloadStatus::scheduled) {
            return {};
        }
        record.status = DownloadStatus::paused;
        auto db = manager.db.lock();
        if (auto written = manager.write_row(*state, *db, record); !written) {
            return written;
        }
    }
    manager.notify_downloads_changed();
    return {};
}

std::expected<void, Error> resume_download(Manager& manager, std::int64_t id) {
    {
        auto state = manager.state.lock();
        const auto found = state->records.find(id);
        if (found == state->records.end()) {
            return std::unexpected(no_download(id));
        }
        auto& record = found->second;
        if (record.status != DownloadStatus::paused && record.status != DownloadStatus::scheduled &&
            record.status != DownloadStatus::failed) {
            return {};
        }
        record.status = DownloadStatus::queued;
        record.error.reset();
        {
            auto db = manager.db.lock();
            if (auto written = manager.write_row(*state, *db, record); !written) {
                return written;
            }
        }
        state->retry_attempts.erase(id);
        state->retry_deadlines.erase(id);
    }
    pump_queue(manager);
    manager.notify_downloads_changed();
    return {};
}

std::expected<void, Error> restart_download(Manager& manager, std::int64_t id) {
    {
        auto state = manager.state.lock();
        // While its files move, removing the partial files would race the move, and the moved
        // resume state would bring the old progress back.
        if (state->running.contains(id) || state->moving_ids.contains(id)) {
            return std::unexpected(Error("pause the download before restarting it"));
        }
        state->retry_attempts.erase(id);
        state->retry_deadlines.erase(id);
        const auto found = state->records.find(id);
        if (found == state->records.end()) {
            return std::unexpected(no_download(id));
        }
        auto& record = found->second;
        remove_partial_files(record, state->records);
        record.downloaded = 0;
        record.status = DownloadStatus::queued;
        record.error.reset();
        record.completed_at.reset();
        auto db = manager.db.lock();
        if (auto written = manager.write_row(*state, *db, record); !written) {
            return written;
        }
    }
    pump_queue(manager);
    manager.notify_downloads_changed();
    return {};
}

std::expected<void, Error> set_scheduled(Manager& manager, std::int64_t id, bool scheduled) {
    {
        auto state = manager.state.lock();
        const auto found = state->records.find(id);
        if (found == state->records.end()) {
            return std::unexpected(no_download(id));
        }
        auto& record = found->second;
        const auto status = record.status;
        if (scheduled && (status == DownloadStatus::queued || status == DownloadStatus::paused ||
                          status == DownloadStatus::failed)) {
            record.status = DownloadStatus::scheduled;
        } else if (!scheduled && status == DownloadStatus::scheduled) {
            record.status = DownloadStatus::paused;
        } else {
            return {};
        }
        record.error.reset();
        {
            auto db = manager.db.lock();
            if (auto written = manager.write_row(*state, *db, record); !written) {
                return written;
            }
        }
        state->retry_deadlines.erase(id);
    }
    manager.notify_downloads_changed();
    return {};
}

std::expected<void, Error> set_speed_limit(Manager& manager, std::int64_t id,
                                           std::int64_t bytes_per_second) {
    const std::int64_t limit = bytes_per_second > 0 ? bytes_per_second : 0;
    {
        auto state = manager.state.lock();
        const auto found = state->records.find(id);
        if (found == state->records.end()) {
            return std::unexpected(no_download(id));
        }
        found->second.speed_limit = limit;
        {
            auto db = manager.db.lock();
            if (auto written = manager.write_row(*state, *db, found->second); !written) {
                return written;
            }
        }
        if (const auto own = state->limiters.find(id); own != state->limiters.end()) {
            own->second->set_rate(static_cast<std::uint64_t>(limit));
        }
    }
    manager.notify_downloads_changed();
    return {};
}

std::expected<void, Error> remove_download(Manager& manager, std::int64_t id, bool delete_files) {
    {
        auto state = manager.state.lock();
        if (!state->records.contains(id)) {
            return {};
        }
        // Row first: a download that vanished from the list while its row stayed would keep
        // running out of the person's reach and come back at the next start.
        {
            auto db = manager.db.lock();
            if (auto deleted = delete_download_row(*db, id); !deleted) {
                return deleted;
            }
        }
        auto removed = state->records.extract(id);
        state->progress.erase(id);
        state->headers.erase(id);
        state->headers_withheld.erase(id);
        state->started_by_schedule.erase(id);
        state->retry_attempts.erase(id);
        state->retry_deadlines.erase(id);
        const auto running = state->running.find(id);
        if (running != state->running.end()) {
            running->second.cancel();
        }
        if (delete_files) {
            // A run or a move still uses the files: whoever ends it deletes them, where they
            // are by then.
            if (running != state->running.end() || state->moving_ids.contains(id)) {
                state->pending_removals.insert_or_assign(id, std::move(removed.mapped()));
            } else {
                delete_download_files(removed.mapped(), state->records);
            }
        }
    }
    pump_queue(manager);
    manager.notify_downloads_changed();
    return {};
}

std::expected<void, Error> rename_download(Manager& manager, std::int64_t id,
                                           std::string_view name) {
    const std::string new_name = core::sanitize_file_name(trim_unicode_whitespace(name));
    {
        auto state = manager.state.lock();
        if (state->running.contains(id) || state->moving_ids.contains(id)) {
            return std::unexpected(Error("pause the download before renaming it"));
        }
        const auto found = state->records.find(id);
        if (found == state->records.end()) {
            return std::unexpected(no_download(id));
        }
        auto& record = found->second;
        if (record.file_name == new_name) {
            return {};
        }
        const Error name_used("\"" + new_name + "\" is already used in this folder");
        // A change of letter case only keeps the file where it is, so the name is not tested
        // against the other downloads; the file level still refuses to replace another file.
        const bool case_only = base::ascii_iequals(record.file_name, new_name);
        if (!case_only &&
            unique_file_name(state->records, id, record.save_dir, new_name) != new_name) {
            return std::unexpected(name_used);
        }
        auto renamed = rename_download_files(record, new_name);
        if (!renamed) {
            return std::unexpected(renamed.error().clashed ? name_used
                                                           : std::move(renamed.error().error));
        }
        const DownloadRecord before = record;
        record.file_name = new_name;
        record.category = category_for_file_name(new_name);
        auto db = manager.db.lock();
        if (auto written = manager.write_row(*state, *db, record); !written) {
            // The row keeps the old name: the files go back to it, or the stored download
            // would point at files that are not there.
            undo_renames(*renamed);
            record = before;
            return written;
        }
    }
    manager.notify_downloads_changed();
    return {};
}

std::expected<void, Error> set_download_url(Manager& manager, std::int64_t id,
                                            std::string_view url) {
    auto link = parse_http_url(url);
    if (!link) {
        return std::unexpected(std::move(link.error()));
    }
    bool written_and_changed = false;
    std::expected<void, Error> outcome;
    {
        auto state = manager.state.lock();
        if (state->running.contains(id)) {
            return std::unexpected(Error("pause the download before changing its address"));
        }
        const auto found = state->records.find(id);
        if (found == state->records.end()) {
            return std::unexpected(no_download(id));
        }
        auto& record = found->second;
        if (record.status == DownloadStatus::completed) {
            return std::unexpected(Error("the download has already finished"));
        }
        // Stored headers (cookies above all) go only to the origin they came from: another
        // scheme or port is another origin, even on the same host.
        const bool same_origin = core::url_origin(record.url) == core::url_origin(*link);
        const DownloadRecord before = record;
        record.url = *link;
        if (ytdlp::video_site_of(*link)) {
            record.kind = DownloadKind::ytdlp;
        } else if (core::hls::is_hls_link(*link, std::nullopt)) {
            record.kind = DownloadKind::hls;
        }
        record.error.reset();
        if (record.status == DownloadStatus::failed) {
            record.status = DownloadStatus::paused;
        }
        auto db = manager.db.lock();
        auto written = manager.write_row(*state, *db, record);
        if (written) {
            written = update_download_kind(*db, id, record.kind);
        }
        if (!written) {
            record = before;  // memory stays what the row holds
            return written;
        }
        written_and_changed = true;
        if (!same_origin) {
            state->headers_withheld.erase(id);
            if (state->headers.erase(id) > 0) {
                if (auto cleared = update_download_headers(*db, id, {}, manager.protection);
                    !cleared) {
                    outcome = std::unexpected(std::move(cleared.error()));
                }
            }
        }
        state->retry_attempts.erase(id);
        state->retry_deadlines.erase(id);
    }
    if (written_and_changed) {
        manager.notify_downloads_changed();
    }
    return outcome;
}

Settings normalize_settings(Settings s) {
    s.max_connections = std::clamp<std::uint32_t>(s.max_connections, 1, 32);
    s.max_parallel = std::clamp<std::uint32_t>(s.max_parallel, 1, 10);
    s.speed_limit = std::clamp(s.speed_limit, kMinimumSpeedLimit, kMaximumSpeedLimit);
    s.schedule.start_minute %= 1440;
    s.schedule.stop_minute %= 1440;
    s.schedule.days &= 0x7F;
    s.proxy = std::string(trim_unicode_whitespace(s.proxy));
    s.ffmpeg_path = std::string(trim_unicode_whitespace(s.ffmpeg_path));
    return s;
}

std::expected<void, Error> update_settings(Manager& manager, Settings settings) {
    settings = normalize_settings(std::move(settings));
    if (trim_unicode_whitespace(settings.download_dir).empty()) {
        return std::unexpected(Error("download folder cannot be empty"));
    }
    auto client = core::build_http_client(
        settings.proxy.empty() ? std::nullopt : std::optional<std::string_view>(settings.proxy));
    if (!client) {
        return std::unexpected(Error("proxy is not valid: " + client.error().to_string()));
    }
    {
        auto db = manager.db.lock();
        if (auto saved = save_settings(*db, settings); !saved) {
            return saved;
        }
    }
    manager.limiter->set_rate(global_limiter_rate(settings));
    manager.client.replace(std::move(*client));
    {
        auto state = manager.state.lock();
        state->settings = std::move(settings);
    }
    pump_queue(manager);
    manager.notify_downloads_changed();
    return {};
}

PowerAction get_when_done(Manager& manager) {
    auto state = manager.state.lock();
    return state->when_done_action;
}

void set_when_done(Manager& manager, PowerAction action) {
    {
        auto state = manager.state.lock();
        state->when_done_action = action;
        state->when_done_by_schedule = false;
    }
    manager.notify_downloads_changed();
}

void start_schedule_now(Manager& manager) {
    schedule_start(manager);
}

std::vector<api::DownloadItem> snapshot_downloads(Manager& manager) {
    auto state = manager.state.lock();
    std::vector<api::DownloadItem> items;
    items.reserve(state->records.size());
    for (const auto& [id, record] : state->records) {
        api::DownloadItem& item = items.emplace_back(record);
        const auto sample = state->progress.find(id);
        item.speed = sample != state->progress.end() ? speed_figure(sample->second.speed) : 0;
        item.converting = state->converting_ids.contains(id);
        const auto deadline = state->retry_deadlines.find(id);
        item.retry_at = deadline != state->retry_deadlines.end()
                            ? std::optional<std::int64_t>(deadline->second)
                            : std::nullopt;
    }
    return items;
}

}  // namespace quillmar::engine
