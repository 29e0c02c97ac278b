// Display formats, as tables. The test runs with TZ=Europe/Berlin so that local-time cases can
// cross a daylight-saving change.

#include <gtest/gtest.h>

#include <QDate>
#include <QDateTime>
#include <QTime>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/src/format/format.hpp"

namespace quillmar::ui {
namespace {

// Converting to `std::string` lets gtest print readable text on a mismatch.
std::string s(const QString& text) {
    return text.toStdString();
}

// A `QDateTime` built from a date and a time is in local time. Under `TZ=Europe/Berlin` these
// values follow the daylight-saving rules.
QDateTime local(int y, int mo, int d, int h, int mi, int sec = 0) {
    return QDateTime(QDate(y, mo, d), QTime(h, mi, sec));
}

TEST(UiFormatBytes, Table) {
    // This is 2^40 bytes. TB is the largest unit, so larger values stay in TB with more digits.
    const std::int64_t tb = 1024LL * 1024 * 1024 * 1024;
    // Below 1024 the count is shown in whole bytes, negative values included. Above that, two
    // decimals are used below 10, one below 100 and none from 100. For example 1152/1024 = 1.125
    // gives "1.13", and 1048064/1024 = 1023.5 gives "1024 KB".
    const std::vector<std::pair<std::int64_t, const char*>> cases = {
        {0, "0 B"},
        {1023, "1023 B"},
        {-5, "-5 B"},
        {1024, "1.00 KB"},
        {1536, "1.50 KB"},
        {1152, "1.13 KB"},   // 1.125: an exact tie goes up
        {10496, "10.3 KB"},  // 10.25: an exact tie goes up
        {10240, "10.0 KB"},
        {102400, "100 KB"},
        // The unit changes where the value reaches 1024, not where it rounds to it.
        {1047551, "1023 KB"},  // 1022.999 KB
        {1048063, "1023 KB"},  // 1023.499 KB
        {1048064, "1024 KB"},  // 1023.5 KB
        {1048575, "1024 KB"},
        {1048576, "1.00 MB"},
        {1073741823, "1024 MB"},
        {1073741824, "1.00 GB"},
        {5LL * 1024 * 1024 * 1024, "5.00 GB"},
        {tb * 1024, "1024 TB"},
        {tb * 4096, "4096 TB"},
        {1023488, "1000 KB"},  // 999.5 KB: a tie at no decimals goes up
    };
    for (const auto& [bytes, expected] : cases) {
        SCOPED_TRACE(bytes);
        EXPECT_EQ(s(formatBytes(bytes)), expected);
    }
    // Speeds use the same unit and rounding rules as sizes, followed by "/s".
    EXPECT_EQ(s(formatSpeed(1536)), "1.50 KB/s");
    EXPECT_EQ(s(formatSpeed(1048575)), "1024 KB/s");
}

TEST(UiFormatEta, Table) {
    // A missing result (`nullopt`) stands for "no estimate". It is given when the remaining amount
    // or the speed is not positive.
    struct Case {
        std::int64_t remaining, speed;
        std::optional<std::string> expected;
    };
    // Seconds are remaining/speed rounded up. Under a minute this shows seconds, under an hour
    // minutes and padded seconds, and from there hours and padded minutes. For example 3725 s
    // gives "1h 02m" with the 5 s dropped. Hours are never wrapped, so 360000 s gives "100h 00m".
    const std::vector<Case> cases = {
        {100, 0, std::nullopt}, {0, 100, std::nullopt}, {100, -1, std::nullopt},
        {1, 1, "1s"},           {1, 1000, "1s"},  // a fraction rounds up
        {125, 1, "2m 05s"},     {3725, 1, "1h 02m"},    {3600, 1, "1h 00m"},
        {59, 1, "59s"},         {60, 1, "1m 00s"},      {360000, 1, "100h 00m"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.remaining) + "/" + std::to_string(c.speed));
        auto text = formatEta(c.remaining, c.speed);
        EXPECT_EQ(text ? std::optional<std::string>(s(*text)) : std::nullopt, c.expected);
    }
}

TEST(UiFormatDuration, Table) {
    // Rounding to the nearest second happens before the form is chosen. So 59.5 becomes 60, shown
    // as "1:00", and 3599.6 becomes 3600, shown as "1:00:00". Minutes are padded only when hours
    // are shown.
    const std::vector<std::pair<double, const char*>> cases = {
        {0, "0:00"},       {59.5, "1:00"},      {59.4, "0:59"},    {605, "10:05"},
        {3599.4, "59:59"}, {3599.6, "1:00:00"}, {3661, "1:01:01"}, {36000, "10:00:00"},
    };
    for (const auto& [seconds, expected] : cases) {
        SCOPED_TRACE(seconds);
        EXPECT_EQ(s(formatDuration(seconds)), expected);
    }
}

TEST(UiFormatMinute, Table) {
    // Minutes wrap at 1440, so 1501 gives 61 minutes, shown as "01:01".
    const std::vector<std::pair<std::int64_t, const char*>> cases = {
        {0, "00:00"}, {605, "10:05"}, {1439, "23:59"}, {1440, "00:00"}, {1501, "01:01"}};
    for (const auto& [minute, expected] : cases) {
        SCOPED_TRACE(minute);
        EXPECT_EQ(s(formatMinute(minute)), expected);
    }
    // `two` pads to at least two digits and never cuts longer numbers.
    EXPECT_EQ(s(two(5)), "05");
    EXPECT_EQ(s(two(123)), "123");
}

TEST(UiFormatClockAndAdded, LocalTime) {
    const QDateTime now = local(2024, 3, 15, 12, 0);
    EXPECT_EQ(s(formatClock(local(2024, 3, 15, 7, 4, 9).toMSecsSinceEpoch())), "07:04:09");
    // Today: the time; yesterday evening and any other day: the date.
    EXPECT_EQ(s(formatAdded(local(2024, 3, 15, 0, 1).toMSecsSinceEpoch(), now)), "00:01");
    EXPECT_EQ(s(formatAdded(local(2024, 3, 14, 23, 59).toMSecsSinceEpoch(), now)), "2024-03-14");
    EXPECT_EQ(s(formatAdded(local(2023, 1, 2, 10, 0).toMSecsSinceEpoch(), now)), "2023-01-02");
    EXPECT_EQ(s(formatAdded(local(812, 1, 2, 10, 0).toMSecsSinceEpoch(), now)), "812-01-02");
}

TEST(UiFormatNextRun, CountsCalendarDays) {
    // Steps are counted in calendar days, not 24-hour spans. Targets within the coming week show
    // the weekday name, and seven days ahead ("Fri" on the 22nd) shows a weekday name too.
    const QDateTime now = local(2024, 3, 15, 22, 0);  // a Friday
    EXPECT_EQ(s(formatNextRun(local(2024, 3, 15, 23, 30), now)), "Today 23:30");
    EXPECT_EQ(s(formatNextRun(local(2024, 3, 16, 0, 5), now)), "Tomorrow 00:05");
    EXPECT_EQ(s(formatNextRun(local(2024, 3, 17, 2, 0), now)), "Sun 02:00");
    EXPECT_EQ(s(formatNextRun(local(2024, 3, 22, 8, 0), now)), "Fri 08:00");
    // The night of 30 to 31 March 2024 is 23 hours long in Berlin: still "Tomorrow".
    const QDateTime beforeChange = local(2024, 3, 30, 20, 0);
    EXPECT_EQ(s(formatNextRun(local(2024, 3, 31, 19, 30), beforeChange)), "Tomorrow 19:30");
    // The 1st of April is two calendar days after the 30th of March, so it gets the weekday name
    // even though fewer than 48 hours pass across the shortened night.
    EXPECT_EQ(s(formatNextRun(local(2024, 4, 1, 19, 30), beforeChange)), "Mon 19:30");
}

TEST(UiFormatNextScheduledStart, Table) {
    const QDateTime friday = local(2024, 3, 15, 10, 0);  // Friday 10:00
    // Bit 0 is Monday and bit 4 is Friday, so 127 sets all seven days. Bits from 7 upward do not
    // count, which is why 128 alone gives no start.
    const std::int64_t monday = 1, friBit = 1 << 4, every = 127;
    struct Case {
        const char* what;
        std::int64_t minute, days;
        std::optional<QDateTime> expected;
    };
    // A start equal to "now" does not count. At minute 600 (10:00) on Friday 10:00, the next start
    // is Saturday.
    const std::vector<Case> cases = {
        {"no day", 600, 0, std::nullopt},
        {"only bit 7", 600, 128, std::nullopt},
        {"every day, later today", 11 * 60, every, local(2024, 3, 15, 11, 0)},
        {"every day, passed today", 9 * 60, every, local(2024, 3, 16, 9, 0)},
        {"exactly now is not later", 10 * 60, every, local(2024, 3, 16, 10, 0)},
        {"only today, passed", 9 * 60, friBit, local(2024, 3, 22, 9, 0)},
        {"only Monday", 8 * 60, monday, local(2024, 3, 18, 8, 0)},
        {"higher bits ignored", 11 * 60, friBit | 256, local(2024, 3, 15, 11, 0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(nextScheduledStart(c.minute, c.days, friday), c.expected);
    }
}

TEST(UiFormatLinkRecognisers, LooksLikeUrl) {
    // Leading and trailing spaces are ignored, the scheme is matched case-insensitively and only
    // http or https is accepted. A host must follow "//", and an inner space rejects the text.
    const std::vector<std::pair<const char*, bool>> cases = {
        {"https://example.com/file.zip", true},
        {"  http://example.com  ", true},
        {"HTTP://EXAMPLE.COM/A", true},
        {"ftp://example.com/file", false},
        {"http://exa mple.com/", false},
        {"http://", false},
        {"http:/path/only", false},
        {"example.com/file.zip", false},
        {"", false},
        {"mailto:someone@example.com", false},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(looksLikeUrl(QString::fromUtf8(text)), expected);
    }
}

TEST(UiFormatLinkRecognisers, HasDownloadableExtension) {
    // Only the path's last segment is judged, after dropping the query and fragment. The extension
    // is case-insensitive, so ".ZIP" counts. A trailing slash, a bare dot or an HTML page do not
    // count.
    const std::vector<std::pair<const char*, bool>> cases = {
        {"https://example.com/a/setup.ZIP?x=1#top", true},
        {"https://example.com/movie.mkv", true},
        {"https://example.com/archive.tar.gz", true},
        {"https://example.com/my%20file.pdf", true},
        {"https://example.com/file.zip/", false},
        {"https://example.com/name.", false},
        {"https://example.com/page.html", false},
        {"https://example.com/", false},
        {"https://example.com", false},
        {"https://example.com/README", false},
    };
    for (const auto& [link, expected] : cases) {
        SCOPED_TRACE(link);
        EXPECT_EQ(hasDownloadableExtension(QString::fromUtf8(link)), expected);
    }
}

TEST(UiFormatLinkRecognisers, ExtractUrlsAndVideoSite) {
    const QString text = QStringLiteral(
        "see <a href=\"https://example.com/a.zip\">here</a> and https://example.com/a.zip\n"
        "or HTTPS://example.com/A.zip, ftp://x/y and https://x.org/a,https://x.org/b");
    // URLs run until whitespace or a quote, so commas stay inside them. Repeats of the same text
    // are kept once, a different case counts as a different URL, and ftp links are not picked up.
    const QStringList found = extractUrls(text);
    const QStringList expected = {QStringLiteral("https://example.com/a.zip"),
                                  QStringLiteral("HTTPS://example.com/A.zip,"),
                                  QStringLiteral("https://x.org/a,https://x.org/b")};
    EXPECT_EQ(found, expected);

    // Facebook hosts, including fb.watch, give "Facebook". Anything else, even text that is not a
    // link, gives "YouTube".
    EXPECT_EQ(s(videoSite(QStringLiteral("https://www.facebook.com/watch?v=1"))), "Facebook");
    EXPECT_EQ(s(videoSite(QStringLiteral("https://fb.watch/abc/"))), "Facebook");
    EXPECT_EQ(s(videoSite(QStringLiteral("https://youtu.be/abc"))), "YouTube");
    EXPECT_EQ(s(videoSite(QStringLiteral("not a link"))), "YouTube");
}

}  // namespace
}  // namespace quillmar::ui
