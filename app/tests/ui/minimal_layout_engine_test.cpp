// The minimal layout's pills that read the engine's settings (the global limit and the
// schedule), with the real engine library behind the controller.

#include <gtest/gtest.h>

#include <QDateTime>

#include "app/src/controller/downloads_controller.hpp"
#include "app/src/ui/brand.hpp"
#include "app/src/ui/layouts/minimal.hpp"
#include "app/tests/ui/engine_test_home.hpp"
#include "app/tests/ui/ui_test_support.hpp"

namespace quillmar::ui {
namespace {

// Installed as the uncaught-error handler for the length of the test, so errors reported outside a
// returned result are dropped; the test puts a null handler back at its end.
void ignoreUncaught(const ApiError&) {}

using test_support::settleLayout;

// Builds a row by hand: the url is the name under one fixed host, `added_at` is the current time,
// and a missing `total` leaves the size unknown.
DownloadItem make(std::int64_t id, const char* name, DownloadStatus status,
                  std::optional<std::int64_t> total = std::nullopt, std::int64_t downloaded = 0) {
    DownloadItem i;
    i.id = id;
    i.file_name = name;
    i.url = std::string("https://files.example.org/pub/") + name;
    i.save_dir = "/home/me/Downloads";
    i.status = status;
    i.total = total;
    i.downloaded = downloaded;
    i.added_at = QDateTime::currentMSecsSinceEpoch();
    return i;
}

TEST(MinimalPillsTest, PillsFollowSettingsQueueAndSchedule) {
    setUncaughtErrorHandler(&ignoreUncaught);
    testing::engineHome();
    Brand::apply(Brightness::light);
    DownloadsController controller([](const QString&) {});
    ASSERT_TRUE(controller.start().has_value());
    MinimalLayout layout(controller);
    QObject::connect(&controller, &DownloadsController::changed, &layout, &MinimalLayout::refresh);
    Schedule schedule = controller.settings().schedule;
    schedule.enabled = true;
    schedule.days = 0x7F;
    // Minutes from midnight: 23 × 60 + 59 = 1439, which the schedule pill below shows ending in
    // "23:59".
    schedule.start_minute = 23 * 60 + 59;
    // 524288 bytes is 512 × 1024, which the limit pill shows as "max 512 KB/s".
    const auto error = controller.updateSettings(copyWith(
        controller.settings(), {.limitSpeed = true, .speedLimit = 524288, .schedule = schedule}));
    ASSERT_FALSE(error.has_value()) << error->toStdString();
    controller.dispose();  // the hand-made list below stays

    auto a = make(1, "a.bin", DownloadStatus::downloading, 2'000'000, 1'000'000);
    a.speed = 10'000;
    auto b = make(2, "b.bin", DownloadStatus::queued);
    // The layout only sees this list through the `changed` connection made above, which calls
    // `refresh`.
    controller.onUpdate({a, b});
    const QStringList pills = layout.pills();
    ASSERT_EQ(pills.size(), 5);
    EXPECT_EQ(pills[0], QStringLiteral("1 active"));
    EXPECT_EQ(pills[1], QStringLiteral("1 queued"));
    // Item a has 2,000,000 − 1,000,000 = 1,000,000 bytes left at 10,000 B/s, which is 100 s, or
    // "1m 40s".
    EXPECT_EQ(pills[2], QStringLiteral("~1m 40s for all"));
    EXPECT_EQ(pills[3], QStringLiteral("max 512 KB/s"));
    EXPECT_TRUE(pills[4].startsWith(QStringLiteral("schedule "))) << pills[4].toStdString();
    EXPECT_TRUE(pills[4].endsWith(QStringLiteral("23:59"))) << pills[4].toStdString();
    // 10,000 B/s ÷ 1024 = 9.765…, rounded to "9.77 KB/s".
    EXPECT_EQ(layout.speedText(), QStringLiteral("9.77 KB/s"));
    layout.resize(1180, 720);
    layout.show();
    settleLayout();
    // Saved for a person to look at; nothing checks the picture.
    layout.grab().save(testing::screenshotPath(QStringLiteral("minimal_pills_light")));
    // Put the engine's settings back for other tests of this process.
    controller.updateSettings(copyWith(controller.settings(), {.limitSpeed = false}));
    setUncaughtErrorHandler(nullptr);
}

}  // namespace
}  // namespace quillmar::ui
