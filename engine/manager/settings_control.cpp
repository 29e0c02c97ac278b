#include "engine/manager/settings_control.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

#include "base/held_folder.hpp"
#include "base/os_error.hpp"
#include "core/http/http_client.hpp"
#include "engine/files/path_rules.hpp"
#include "engine/files/unicode_text.hpp"
#include "engine/manager/open_manager.hpp"
#include "engine/manager/queue.hpp"
#include "engine/manager/schedule.hpp"
#include "engine/store/download_store.hpp"

namespace quillmar::engine {

namespace {

constexpr std::int64_t kMinimumSpeedLimit = 1024;
constexpr std::int64_t kMaximumSpeedLimit = std::int64_t{1} << 40;
constexpr std::string_view kDownloadDirField = "download_dir";
constexpr std::string_view kProxyField = "proxy";

Error proxy_refused(const core::DownloadError& why) {
    return Error("proxy is not valid: " + why.to_string()).about_setting(std::string(kProxyField));
}

// A folder that cannot be made or written to would otherwise be taken without a word, and every
// download would then fail with a file error that does not name it.
std::expected<void, Error> make_download_folder(const std::string& folder) {
    const auto refused = [&](std::string_view why, const std::error_code& error) {
        return std::unexpected(Error("the download folder \"" + folder + "\" " + std::string(why) +
                                     ": " + base::os_error_text(error))
                                   .about_setting(std::string(kDownloadDirField)));
    };
    // Made through the held walk: never open to group or others, and never through a link
    // another user put on the way.
    auto held = base::HeldFolder::open(folder, base::MakeMissing::yes);
    if (!held) {
        return refused("cannot be created", held.error());
    }
    if (::faccessat(held->fd(), ".", W_OK | X_OK, AT_EACCESS) != 0) {
        return refused("cannot be written to", std::error_code(errno, std::system_category()));
    }
    return {};
}

}  // namespace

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

std::expected<void, Error> check_settings(const Settings& settings) {
    if (trim_unicode_whitespace(settings.download_dir).empty()) {
        return std::unexpected(
            Error("download folder cannot be empty").about_setting(std::string(kDownloadDirField)));
    }
    // Checked as stored: untrimmed, a leading blank makes the folder relative.
    if (!is_full_path(settings.download_dir)) {
        return std::unexpected(not_a_full_path("the download folder", settings.download_dir)
                                   .about_setting(std::string(kDownloadDirField)));
    }
    if (!settings.proxy.empty()) {
        if (auto client = core::build_http_client(settings.proxy); !client) {
            return std::unexpected(proxy_refused(client.error()));
        }
    }
    return {};
}

std::expected<void, Error> update_settings(Manager& manager, Settings settings) {
    settings = normalize_settings(std::move(settings));
    if (auto checked = check_settings(settings); !checked) {
        return checked;
    }
    auto client = core::build_http_client(
        settings.proxy.empty() ? std::nullopt : std::optional<std::string_view>(settings.proxy));
    if (!client) {
        return std::unexpected(proxy_refused(client.error()));
    }
    // Only a new folder is checked: one that went away since (an unplugged disk) must not stop
    // the other settings from changing, nor be made again on the disk below it.
    if (settings.download_dir != snapshot_settings(manager).download_dir) {
        if (auto made = make_download_folder(settings.download_dir); !made) {
            return made;
        }
    }
    {
        auto db = manager.db.lock();
        if (auto saved = save_settings(*db, settings, manager.protection); !saved) {
            return saved;
        }
    }
    const std::uint64_t rate = global_limiter_rate(settings);
    const bool limit_moved = manager.limiter->rate() != rate;
    manager.limiter->set_rate(rate);
    manager.client.replace(std::move(*client));
    {
        auto state = manager.state.lock();
        state->settings = std::move(settings);
        if (limit_moved) {
            for (auto& [id, work] : state->work) {
                if (work.progress) {
                    work.progress->limit_changed();
                }
            }
        }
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

}  // namespace quillmar::engine
