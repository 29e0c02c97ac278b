#pragma once
// The texts of the add dialog that depend only on values: the information chips of a probe
// result, the tools progress line and the duplicate notice. Pure functions; any thread.

#include <QString>

#include <vector>

#include "app/src/api/records.hpp"

namespace quillmar::ui {

struct ChipSpec {
    QString icon;  // Material icon name
    QString text;

    friend bool operator==(const ChipSpec&, const ChipSpec&) = default;
};

// "Video", "Music", "Documents", "Compressed", "Programs", "Other".
QString categoryName(Category category);
// What a probe result is: an HLS stream, a video-site page or a plain file.
std::vector<ChipSpec> infoChips(const UrlInfo& info);
// "Starting…", or "Downloading yt-dlp · 1.00 MB of 3.00 MB".
QString toolsProgressText(const ToolInstallProgress& progress);
// `Already in your list as "a.zip" (paused). Adding it again saves a second copy.`
QString duplicateNotice(const DownloadItem& item);

}  // namespace quillmar::ui
