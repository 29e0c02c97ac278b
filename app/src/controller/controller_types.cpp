/*
 * Value helpers for the download list and settings: labels and filters for the sidebar views, an
 * item's full path and progress fraction, and copies of Settings and Schedule with chosen fields
 * replaced. Each function reads only its arguments and returns a new value; both copyWith
 * functions use one template helper that overwrites a field only when its change is present.
 */
#include "app/src/controller/controller_types.hpp"

#include <algorithm>

namespace quillmar::ui {
namespace {

// Presence alone decides: a change holding false, 0 or an empty string still overwrites the field.
template <class T>
void replace(T& field, const std::optional<T>& value) {
    if (value) {
        field = *value;
    }
}

}  // namespace

QString sidebarLabel(SidebarEntry entry) {
    switch (entry) {
        case SidebarEntry::all:
            return QStringLiteral("All downloads");
        case SidebarEntry::active:
            return QStringLiteral("Active");
        case SidebarEntry::unfinished:
            return QStringLiteral("Unfinished");
        case SidebarEntry::scheduled:
            return QStringLiteral("Scheduled");
        case SidebarEntry::completed:
            return QStringLiteral("Completed");
        case SidebarEntry::video:
            return QStringLiteral("Video");
        case SidebarEntry::music:
            return QStringLiteral("Music");
        case SidebarEntry::documents:
            return QStringLiteral("Documents");
        case SidebarEntry::compressed:
            return QStringLiteral("Compressed");
        case SidebarEntry::programs:
            return QStringLiteral("Programs");
        case SidebarEntry::other:
            return QStringLiteral("Other");
    }
    // Only a value outside the enumerators reaches this, and it gets an empty label.
    return {};
}

// The first five views filter by status and the rest by category, so an item shows in exactly one
// category view and maybe several status views; unfinished takes every status but completed, while
// active takes only downloading and queued.
bool matches(SidebarEntry entry, const DownloadItem& item) {
    switch (entry) {
        case SidebarEntry::all:
            return true;
        case SidebarEntry::active:
            return item.status == DownloadStatus::downloading ||
                   item.status == DownloadStatus::queued;
        case SidebarEntry::unfinished:
            return item.status != DownloadStatus::completed;
        case SidebarEntry::scheduled:
            return item.status == DownloadStatus::scheduled;
        case SidebarEntry::completed:
            return item.status == DownloadStatus::completed;
        case SidebarEntry::video:
            return item.category == Category::video;
        case SidebarEntry::music:
            return item.category == Category::music;
        case SidebarEntry::documents:
            return item.category == Category::documents;
        case SidebarEntry::compressed:
            return item.category == Category::compressed;
        case SidebarEntry::programs:
            return item.category == Category::programs;
        case SidebarEntry::other:
            return item.category == Category::other;
    }
    // Only an out-of-range view gets here, and it matches no item.
    return false;
}

QString fullPath(const DownloadItem& item) {
    const QString folder = qstr(item.save_dir);
    const QString name = qstr(item.file_name);
    // Either separator counts, so "C:\dl\" with "a.zip" gives "C:\dl\a.zip", while "/home/dl"
    // gives "/home/dl/a.zip".
    if (folder.endsWith(QLatin1Char('/')) || folder.endsWith(QLatin1Char('\\'))) {
        return folder + name;
    }
    return folder + QLatin1Char('/') + name;
}

std::optional<double> fraction(const DownloadItem& item) {
    // A negative total is treated like 0, and returning first keeps the division below from ever
    // dividing by zero.
    if (!item.total || *item.total <= 0) {
        return std::nullopt;
    }
    const double f = static_cast<double>(item.downloaded) / static_cast<double>(*item.total);
    // 750 of 1000 gives 0.75; a count past the total, 1200 of 1000, is held at 1.0.
    return std::clamp(f, 0.0, 1.0);
}

Settings copyWith(const Settings& settings, const SettingsChanges& c) {
    Settings s = settings;
    replace(s.download_dir, c.downloadDir);
    replace(s.sort_by_category, c.sortByCategory);
    replace(s.max_connections, c.maxConnections);
    replace(s.max_parallel, c.maxParallel);
    replace(s.close_to_tray, c.closeToTray);
    replace(s.notify_on_complete, c.notifyOnComplete);
    replace(s.monitor_clipboard, c.monitorClipboard);
    replace(s.limit_speed, c.limitSpeed);
    replace(s.speed_limit, c.speedLimit);
    // A present schedule replaces the whole nested Schedule; changing single schedule fields is
    // the other copyWith's job.
    replace(s.schedule, c.schedule);
    replace(s.auto_retry, c.autoRetry);
    replace(s.proxy, c.proxy);
    replace(s.run_at_startup, c.runAtStartup);
    replace(s.convert_ts_to_mp4, c.convertTsToMp4);
    replace(s.ffmpeg_path, c.ffmpegPath);
    replace(s.check_updates, c.checkUpdates);
    return s;
}

// Same rule as for Settings: each present change replaces its field, and the rest keep the
// schedule's values.
Schedule copyWith(const Schedule& schedule, const ScheduleChanges& c) {
    Schedule s = schedule;
    replace(s.enabled, c.enabled);
    replace(s.start_minute, c.startMinute);
    replace(s.days, c.days);
    replace(s.stop_enabled, c.stopEnabled);
    replace(s.stop_minute, c.stopMinute);
    replace(s.when_done, c.whenDone);
    return s;
}

}  // namespace quillmar::ui
