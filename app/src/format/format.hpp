#pragma once
// Display formats: the texts the screens show for sizes, speeds, remaining times, clock times,
// dates and schedules, and the recognisers of links in copied or pasted text. Pure functions
// over values; clock and calendar values are in the machine's local time. Any thread.

#include <QDateTime>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>

namespace quillmar::ui {

// "0 B", "1023 B", "1.00 KB", "10.0 KB", "100 KB", "1024 KB" (a byte below 1 MB), "1.00 MB" ...
// up to TB; the unit changes only where the value reaches 1024 of the one below.
QString formatBytes(std::int64_t bytes);
// formatBytes followed by "/s".
QString formatSpeed(std::int64_t bytesPerSecond);
// "1s", "2m 05s", "1h 02m"; nothing when the speed is below 1 or nothing is left.
std::optional<QString> formatEta(std::int64_t remaining, std::int64_t bytesPerSecond);
// "1:00", "10:05", "1:01:01".
QString formatDuration(double seconds);
// "HH:MM:SS" of the local time.
QString formatClock(std::int64_t msSinceEpoch);
// "HH:MM" for a moment of today, else "YYYY-MM-DD".
QString formatAdded(std::int64_t msSinceEpoch, const QDateTime& now = QDateTime::currentDateTime());
// "HH:MM" of a minute of the day (1440 gives 00:00).
QString formatMinute(std::int64_t minute);
// "Today HH:MM", "Tomorrow HH:MM" or "Wed HH:MM".
QString formatNextRun(const QDateTime& when, const QDateTime& now = QDateTime::currentDateTime());
// The next start of a weekly schedule strictly after `now` within eight days, or nothing when
// no day (bit 0 Monday to bit 6 Sunday) is set.
std::optional<QDateTime> nextScheduledStart(std::int64_t startMinute, std::int64_t days,
                                            const QDateTime& now);
// "Facebook" for Facebook's hosts, else "YouTube".
QString videoSite(const QString& link);
// An http or https link with a host and no white space (after trimming).
bool looksLikeUrl(const QString& text);
// The link's last path segment ends in one of the known extensions of downloadable files.
bool hasDownloadableExtension(const QString& link);
// The distinct links in a text, in order of first appearance.
QStringList extractUrls(const QString& text);
// The decimal digits of `value`, filled with "0" on the left to at least two characters.
QString two(std::int64_t value);

}  // namespace quillmar::ui
