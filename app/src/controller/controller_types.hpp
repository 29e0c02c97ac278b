#pragma once
// What the downloads controller declares beside itself: the sort keys and sidebar views of the
// download list, the path and progress of an item, and copies of the settings and schedule with
// some fields replaced. Pure functions over values: any thread.

#include <QString>

#include <cstdint>
#include <optional>
#include <string>

#include "app/src/api/records.hpp"

namespace quillmar::ui {

enum class SortKey { added, name, size, progress, status };

// Work on a download's files that the controller started and the engine has not answered yet.
enum class FileWork { renaming, moving };

enum class SidebarEntry {
    all,
    active,
    unfinished,
    scheduled,
    completed,
    video,
    music,
    documents,
    compressed,
    programs,
    other
};

// "All downloads", "Active", ... "Other".
QString sidebarLabel(SidebarEntry entry);
bool matches(SidebarEntry entry, const DownloadItem& item);

// The item's folder joined with its file name by one separator ("/" on this system; a folder
// that already ends in a separator gets no second one).
QString fullPath(const DownloadItem& item);
// downloaded / total, clamped to 0..1; nothing when the total is unknown or 0.
std::optional<double> fraction(const DownloadItem& item);

// The fields to replace; an absent field keeps its value.
struct SettingsChanges {
    std::optional<std::string> downloadDir;
    std::optional<bool> sortByCategory;
    std::optional<std::uint32_t> maxConnections;
    std::optional<std::uint32_t> maxParallel;
    std::optional<bool> closeToTray;
    std::optional<bool> notifyOnComplete;
    std::optional<bool> monitorClipboard;
    std::optional<bool> limitSpeed;
    std::optional<std::int64_t> speedLimit;
    std::optional<Schedule> schedule;
    std::optional<bool> autoRetry;
    std::optional<std::string> proxy;
    std::optional<bool> runAtStartup;
    std::optional<bool> convertTsToMp4;
    std::optional<std::string> ffmpegPath;
    std::optional<bool> checkUpdates;
};

struct ScheduleChanges {
    std::optional<bool> enabled;
    std::optional<std::uint32_t> startMinute;
    std::optional<std::uint32_t> days;
    std::optional<bool> stopEnabled;
    std::optional<std::uint32_t> stopMinute;
    std::optional<PowerAction> whenDone;
};

// A new record with the given fields replaced: copyWith(s, {.limitSpeed = true}).
Settings copyWith(const Settings& settings, const SettingsChanges& changes);
Schedule copyWith(const Schedule& schedule, const ScheduleChanges& changes);

}  // namespace quillmar::ui
