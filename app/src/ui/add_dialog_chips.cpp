/*
 * Builds the display text the add dialog shows for a probed link, a tool install and a duplicate:
 * each function is standalone and turns one record's fields into strings, using the shared byte
 * and duration formatters and the enums' value names.
 */
#include "app/src/ui/add_dialog_chips.hpp"

#include "app/src/format/format.hpp"
#include "app/src/ui/brand.hpp"

namespace quillmar::ui {

// The enum's value name with only its first letter raised; the emptiness check keeps an empty name
// from being indexed and returns it empty.
QString categoryName(Category category) {
    const std::string_view name = valueName(category);
    QString text = QString::fromLatin1(name.data(), static_cast<qsizetype>(name.size()));
    if (!text.isEmpty()) {
        text[0] = text[0].toUpper();
    }
    return text;
}

std::vector<ChipSpec> infoChips(const UrlInfo& info) {
    std::vector<ChipSpec> chips;
    const QString timer = QStringLiteral("timer");
    // The chips depend on the link's kind: an HLS stream lists its parts, duration and encryption
    // when known, and always ends with the resumable chip; a yt-dlp link shows the site and
    // duration; a plain file shows its category, size and whether it can resume.
    switch (info.kind) {
        case DownloadKind::hls:
            chips.push_back({Brand::categoryIcon(info.category),
                             info.segments
                                 ? QStringLiteral("HLS stream · %1 parts").arg(*info.segments)
                                 : QStringLiteral("HLS stream")});
            if (info.duration) {
                chips.push_back({timer, formatDuration(*info.duration)});
            }
            if (info.encrypted) {
                chips.push_back({QStringLiteral("lock"), QStringLiteral("Encrypted (AES-128)")});
            }
            chips.push_back(
                {QStringLiteral("check"), QStringLiteral("Resumable · multi-connection")});
            break;
        case DownloadKind::ytdlp:
            chips.push_back({QStringLiteral("smart_display"),
                             videoSite(qstr(info.url)) + QStringLiteral(" · yt-dlp")});
            if (info.duration) {
                chips.push_back({timer, formatDuration(*info.duration)});
            }
            chips.push_back({QStringLiteral("check"), QStringLiteral("Resumable")});
            break;
        case DownloadKind::file:
            chips.push_back({Brand::categoryIcon(info.category), categoryName(info.category)});
            chips.push_back({QStringLiteral("data_usage"),
                             info.size ? formatBytes(*info.size) : QStringLiteral("Unknown size")});
            if (info.resumable) {
                chips.push_back(
                    {QStringLiteral("check"), QStringLiteral("Resumable · multi-connection")});
            } else {
                chips.push_back(
                    {QStringLiteral("info"), QStringLiteral("No resume · single connection")});
            }
            break;
    }
    return chips;
}

QString toolsProgressText(const ToolInstallProgress& progress) {
    // An empty tool name means no tool has been named yet, so only a starting notice shows.
    if (progress.tool.empty()) {
        return QStringLiteral("Starting…");
    }
    QString text = QStringLiteral("Downloading %1 · %2")
                       .arg(qstr(progress.tool), formatBytes(progress.received));
    // Without a known total the text stops at the received bytes, such as "Downloading tool · 3
    // MB".
    if (progress.total) {
        text += QStringLiteral(" of ") + formatBytes(*progress.total);
    }
    return text;
}

QString duplicateNotice(const DownloadItem& item) {
    // The status is the enum's value name as it stands, not capitalised.
    const std::string_view status = valueName(item.status);
    return QStringLiteral(
               "Already in your list as \"%1\" (%2). Adding it again saves a second copy.")
        .arg(qstr(item.file_name),
             QString::fromLatin1(status.data(), static_cast<qsizetype>(status.size())));
}

}  // namespace quillmar::ui
