/*
 * Turns numbers and times into the texts the screens show, and picks links out of text. Byte
 * counts are divided by 1024 and rounded half up on the exact decimal digits of the double rather
 * than by printf. Times are split into hours, minutes and seconds with a remainder that is never
 * negative, and calendar results are read in local time. The link checks build a strict QUrl and
 * look at its scheme, host and last path segment. extractUrls runs each piece of a text through
 * looksLikeUrl and keeps only the first of each repeat.
 */
#include "app/src/format/format.hpp"

#include <QDate>
#include <QRegularExpression>
#include <QSet>
#include <QTime>
#include <QUrl>

#include <array>
#include <cmath>
#include <cstdio>
#include <string>

namespace quillmar::ui {
namespace {

// Division and remainder as the schedule's arithmetic means them for any sign: the quotient
// rounded towards zero, the remainder never negative.
std::int64_t remainder(std::int64_t a, std::int64_t b) {
    // The C++ remainder takes the sign of `a`; adding a positive `b` lifts it into 0..b-1:
    // remainder(-1, 60) is 59.
    const std::int64_t r = a % b;
    return r < 0 ? r + b : r;
}

// The quotient is rounded towards negative infinity: floorDiv(-60, 1440) is -1 where -60 / 1440 is
// 0, so a start minute before midnight lands on the day before.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) {
        --q;
    }
    return q;
}

// `value` (not negative) with exactly `decimals` decimals: the nearest such number, an exact tie
// going up. printf would round ties to even ("1.12" for 1.125), so the rounding is done on the
// exact decimal expansion of the double, which "%.60f" prints in full for values of at least 1
// (they have at most 52 binary digits after the point).
QString toFixedHalfUp(double value, int decimals) {
    std::array<char, 128> buffer{};
    // %.60f prints enough digits that the character after the kept decimals is the double's true
    // next digit, not one printf has already rounded.
    std::snprintf(buffer.data(), buffer.size(), "%.60f", value);
    std::string text(buffer.data());
    const auto point = text.find('.');
    // The integer part and the first `decimals` fractional digits, without the point: 1.125 with 2
    // decimals gives "112".
    std::string digits = text.substr(0, point) + text.substr(point + 1, decimals);
    // Only the next digit decides: '5' or more rounds up, so 1.125 becomes "113" and an exact tie
    // goes up.
    const bool roundUp = text[point + 1 + decimals] >= '5';
    if (roundUp) {
        // The carry runs from the right and turns each 9 into 0; when every digit was 9, a leading
        // 1 is added: 999.5 with 0 decimals gives "1000".
        int i = static_cast<int>(digits.size()) - 1;
        while (i >= 0 && digits[static_cast<std::size_t>(i)] == '9') {
            digits[static_cast<std::size_t>(i)] = '0';
            --i;
        }
        if (i < 0) {
            digits.insert(digits.begin(), '1');
        } else {
            ++digits[static_cast<std::size_t>(i)];
        }
    }
    // Puts the point back before the last `decimals` digits: "113" with 2 decimals is "1.13".
    const std::size_t whole = digits.size() - static_cast<std::size_t>(decimals);
    std::string result = digits.substr(0, whole);
    if (decimals > 0) {
        result += '.' + digits.substr(whole);
    }
    return QString::fromStdString(result);
}

// The HH:MM shared by the added time and the next-run text.
QString clockPart(const QTime& time) {
    return two(time.hour()) + QLatin1Char(':') + two(time.minute());
}

// Lower-case extensions without the dot, compared with the lowered last path segment; the set is
// built once, on first use.
const QSet<QString>& downloadableExtensions() {
    static const QSet<QString> extensions = {
        // video
        "mp4", "mkv", "avi", "mov", "wmv", "flv", "webm", "m4v", "mpg", "mpeg", "3gp",
        // audio
        "mp3", "wav", "flac", "aac", "ogg", "m4a", "wma", "opus",
        // documents
        "pdf", "doc", "docx", "xls", "xlsx", "ppt", "pptx", "epub",
        // archives and disc images
        "zip", "rar", "7z", "tar", "gz", "bz2", "xz", "tgz", "iso",
        // programs and packages
        "exe", "msi", "apk", "msix", "appx", "dmg", "deb", "rpm", "bin", "img"};
    return extensions;
}

bool hasWhiteSpace(const QString& text) {
    for (const QChar c : text) {
        if (c.isSpace()) {
            return true;
        }
    }
    return false;
}

}  // namespace

QString two(std::int64_t value) {
    return QString::number(value).rightJustified(2, QLatin1Char('0'));
}

QString formatBytes(std::int64_t bytes) {
    // Below 1024 the exact count is shown, with no decimals.
    if (bytes < 1024) {
        return QString::number(bytes) + QStringLiteral(" B");
    }
    static constexpr std::array<const char*, 5> units{"B", "KB", "MB", "GB", "TB"};
    double value = static_cast<double>(bytes);
    std::size_t unit = 0;
    // Divides until the value is below 1024, but stops at TB (index 4), so larger amounts show as
    // more than 1024 TB.
    while (value >= 1024 && unit < 4) {
        value /= 1024;
        ++unit;
    }
    // The unit changes only where the value reaches 1024: from 1023.5 KB up to a byte below
    // 1 MB the text is "1024 KB", the amount it stands for.
    const int decimals = value >= 100 ? 0 : value >= 10 ? 1 : 2;
    return toFixedHalfUp(value, decimals) + QLatin1Char(' ') + QLatin1String(units[unit]);
}

QString formatSpeed(std::int64_t bytesPerSecond) {
    return formatBytes(bytesPerSecond) + QStringLiteral("/s");
}

std::optional<QString> formatEta(std::int64_t remaining, std::int64_t bytesPerSecond) {
    // A speed or an amount left below 1 gives nothing; this also keeps the division below away
    // from zero.
    if (bytesPerSecond < 1 || remaining < 1) {
        return std::nullopt;
    }
    // Seconds are rounded up, so part of a second still shows as 1s: 1000 bytes at 300 per second
    // is 3.33, shown as "4s".
    const auto s = static_cast<std::int64_t>(
        std::ceil(static_cast<double>(remaining) / static_cast<double>(bytesPerSecond)));
    const std::int64_t h = s / 3600;
    const std::int64_t m = remainder(s, 3600) / 60;
    const std::int64_t sec = remainder(s, 60);
    // Only the two largest units are shown: 3725 s is h 1 and m 2, shown as "1h 02m" without its 5
    // seconds.
    if (h > 0) {
        return QString::number(h) + QStringLiteral("h ") + two(m) + QLatin1Char('m');
    }
    if (m > 0) {
        return QString::number(m) + QStringLiteral("m ") + two(sec) + QLatin1Char('s');
    }
    return QString::number(sec) + QLatin1Char('s');
}

QString formatDuration(double seconds) {
    // Halves away from zero.
    const std::int64_t s = std::isfinite(seconds) ? std::llround(seconds) : 0;
    const std::int64_t h = s / 3600;
    const std::int64_t m = remainder(s, 3600) / 60;
    const std::int64_t sec = remainder(s, 60);
    // Under an hour the minutes are not padded: 605 s is "10:05" and 60 s is "1:00".
    if (h < 1) {
        return QString::number(m) + QLatin1Char(':') + two(sec);
    }
    return QString::number(h) + QLatin1Char(':') + two(m) + QLatin1Char(':') + two(sec);
}

QString formatClock(std::int64_t msSinceEpoch) {
    const QTime time = QDateTime::fromMSecsSinceEpoch(msSinceEpoch).time();
    return two(time.hour()) + QLatin1Char(':') + two(time.minute()) + QLatin1Char(':') +
           two(time.second());
}

QString formatAdded(std::int64_t msSinceEpoch, const QDateTime& now) {
    const QDateTime when = QDateTime::fromMSecsSinceEpoch(msSinceEpoch);
    const QDate day = when.date();
    // The local calendar day of the moment is compared with today's, so any other day gets the
    // full date.
    if (day == now.toLocalTime().date()) {
        return clockPart(when.time());
    }
    return QString::number(day.year()) + QLatin1Char('-') + two(day.month()) + QLatin1Char('-') +
           two(day.day());
}

QString formatMinute(std::int64_t minute) {
    // Hours wrap at 24: minute 1500 is hour 25, shown as "01:00".
    const std::int64_t hour = remainder(minute / 60, 24);
    const std::int64_t min = remainder(minute, 60);
    return two(hour) + QLatin1Char(':') + two(min);
}

QString formatNextRun(const QDateTime& when, const QDateTime& now) {
    const QDateTime local = when.toLocalTime();
    const QString clock = clockPart(local.time());
    // Calendar days, so that a night with a daylight-saving change still counts as one day.
    const qint64 days = now.toLocalTime().date().daysTo(local.date());
    if (days == 0) {
        return QStringLiteral("Today ") + clock;
    }
    if (days == 1) {
        return QStringLiteral("Tomorrow ") + clock;
    }
    // dayOfWeek runs from 1 for Monday to 7 for Sunday, hence the minus one below.
    static constexpr std::array<const char*, 7> weekdays{"Mon", "Tue", "Wed", "Thu",
                                                         "Fri", "Sat", "Sun"};
    return QLatin1String(weekdays[static_cast<std::size_t>(local.date().dayOfWeek() - 1)]) +
           QLatin1Char(' ') + clock;
}

std::optional<QDateTime> nextScheduledStart(std::int64_t startMinute, std::int64_t days,
                                            const QDateTime& now) {
    // Only the low seven bits are days; with none of them set, no start can come.
    if ((days & 0x7F) == 0) {
        return std::nullopt;
    }
    const QDateTime localNow = now.toLocalTime();
    // A start minute outside 0..1439 moves the start to another day: 1500 is 01:00 of the
    // following day, and -60 is 23:00 of the day before.
    const std::int64_t dayOffset = floorDiv(startMinute, 1440);
    const std::int64_t minuteOfDay = remainder(startMinute, 1440);
    const QTime startTime(static_cast<int>(minuteOfDay / 60), static_cast<int>(minuteOfDay % 60));
    // Today and the seven days after it, so a start that is already past today still finds the
    // same weekday next week.
    for (int i = 0; i <= 7; ++i) {
        const QDate day = localNow.date().addDays(i);
        // The date is shifted by the day offset, but the weekday bit below is read from the
        // unshifted `day`: with start minute 1500 and only Monday set, the start is Tuesday 01:00.
        const QDateTime start(day.addDays(dayOffset), startTime);
        // Starts at or before now are skipped, so the result is always strictly later than now.
        if (!(start > localNow)) {
            continue;
        }
        const int bit = day.dayOfWeek() - 1;  // Monday 0
        if ((days >> bit) & 1) {
            return start;
        }
    }
    return std::nullopt;
}

QString videoSite(const QString& link) {
    const QUrl url(link);
    const QString host = url.isValid() ? url.host().toLower() : QString();
    if (host == QLatin1String("fb.watch") || host.endsWith(QLatin1String("facebook.com"))) {
        return QStringLiteral("Facebook");
    }
    return QStringLiteral("YouTube");
}

bool looksLikeUrl(const QString& text) {
    const QString t = text.trimmed();
    // The text is trimmed first, so spaces or a final newline around a copied link are allowed,
    // but any white space inside it rejects the text.
    if (t.isEmpty() || hasWhiteSpace(t)) {
        return false;
    }
    // Strict mode refuses text that the default tolerant mode would correct.
    const QUrl url(t, QUrl::StrictMode);
    if (!url.isValid()) {
        return false;
    }
    const QString scheme = url.scheme().toLower();
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https")) {
        return false;
    }
    return !url.host().isEmpty();
}

bool hasDownloadableExtension(const QString& link) {
    const QUrl url(link.trimmed(), QUrl::StrictMode);
    if (!url.isValid()) {
        return false;
    }
    const QString path = url.path(QUrl::FullyDecoded);
    if (path.isEmpty()) {
        return false;
    }
    const QString name = path.mid(path.lastIndexOf(QLatin1Char('/')) + 1).toLower();
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    // No dot, or a dot as the last character of the name, means there is no extension.
    if (dot < 0 || dot == name.size() - 1) {
        return false;
    }
    return downloadableExtensions().contains(name.mid(dot + 1));
}

QStringList extractUrls(const QString& text) {
    static const QRegularExpression separators(QStringLiteral("[\\s<>\"]+"),
                                               QRegularExpression::UseUnicodePropertiesOption);
    QStringList found;
    QSet<QString> seen;
    for (const QString& piece : text.split(separators, Qt::SkipEmptyParts)) {
        if (!looksLikeUrl(piece)) {
            continue;
        }
        const QString link = piece.trimmed();
        // The first of each repeated link is kept; the comparison is on the exact trimmed text.
        if (!seen.contains(link)) {
            seen.insert(link);
            found.append(link);
        }
    }
    return found;
}

}  // namespace quillmar::ui
