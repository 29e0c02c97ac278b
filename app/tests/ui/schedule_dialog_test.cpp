// The schedule dialog against the real engine: the subtitle from a fixed clock, which controls
// the switch enables, day bits, picked times, the scheduled count, and what "Save", "Start now"
// and "Cancel" write.

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QImage>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QStyle>
#include <QStyleOptionComboBox>
#include <QTest>
#include <QTimeEdit>
#include <QToolButton>

#include <algorithm>
#include <cmath>
#include <vector>

#include "app/src/controller/downloads_controller.hpp"
#include "app/src/ui/brand.hpp"
#include "app/src/ui/schedule_dialog.hpp"
#include "app/tests/ui/engine_test_home.hpp"
#include "app/tests/ui/ui_test_support.hpp"

namespace quillmar::ui {
namespace {

using testing::engineHome;
using testing::screenshotPath;
using testing::StartedController;
using testing::waitUntil;

using test_support::button;

// Finds a day chip by its object name "day0" to "day6", or returns null when there is no such
// chip; the letters and tooltips checked below show index 0 is Monday and 6 is Sunday.
QToolButton* day(const QWidget& dialog, int index) {
    return dialog.findChild<QToolButton*>(QStringLiteral("day%1").arg(index));
}

// The label is used without a null check, so a dialog without a "subtitle" label crashes the test
// instead of failing it.
QString subtitle(const QWidget& dialog) {
    return dialog.findChild<QLabel*>(QStringLiteral("subtitle"))->text();
}

// With start_minute 120 (02:00) and every day set, 01:30 gives today's run, but 02:00 sharp gives
// tomorrow's, so a run at the current minute already counts as past. Bit 3 alone gives Thursday.
// No days, or enabled false, gives "Off" whatever the other fields hold.
TEST(ScheduleTexts, SubtitleAndCount) {
    // Mon 2026-12-14 in local time (the tests run in Europe/Berlin).
    const QDateTime early(QDate(2026, 12, 14), QTime(1, 30));
    const QDateTime late(QDate(2026, 12, 14), QTime(2, 0));
    Schedule s;
    s.enabled = true;
    s.start_minute = 120;
    s.days = 0x7F;
    EXPECT_EQ(scheduleSubtitle(s, early), QStringLiteral("Next run: Today 02:00"));
    EXPECT_EQ(scheduleSubtitle(s, late), QStringLiteral("Next run: Tomorrow 02:00"));
    s.days = 1u << 3;  // Thursday only
    EXPECT_EQ(scheduleSubtitle(s, early), QStringLiteral("Next run: Thu 02:00"));
    s.days = 0;
    EXPECT_EQ(scheduleSubtitle(s, early), QStringLiteral("Off"));
    s.days = 0x7F;
    s.enabled = false;
    EXPECT_EQ(scheduleSubtitle(s, early), QStringLiteral("Off"));

    // Covers the singular, the plural and the zero text, which points to the two ways of
    // scheduling a download.
    EXPECT_EQ(scheduledCountText(1), QStringLiteral("1 download is scheduled."));
    EXPECT_EQ(scheduledCountText(3), QStringLiteral("3 downloads are scheduled."));
    EXPECT_EQ(scheduledCountText(0),
              QStringLiteral("No downloads are scheduled yet. Use \"Download later\" in the Add "
                             "dialog, or right-click a download and choose \"Add to schedule\"."));
}

// storeSchedule writes through the controller and fails the test on any refusal. stored() reads
// the settings straight from the api and falls back to default Settings, so it shows what the
// engine holds, not the dialog's copy.
class ScheduleDialogEngine : public StartedController {
  protected:
    void storeSchedule(const Schedule& schedule) {
        ASSERT_FALSE(
            controller.updateSettings(copyWith(controller.settings(), {.schedule = schedule}))
                .has_value());
    }

    Schedule stored() { return api::getSettings().value_or(Settings{}).schedule; }

    // The same Monday 01:30 as in ScheduleTexts, so the subtitles here match those tested there.
    ScheduleDialog::Clock clock = [] {
        return QDateTime(QDate(2026, 12, 14), QTime(1, 30));
    };
};

TEST_F(ScheduleDialogEngine, SwitchGovernsTheControlsAndEditsStayPrivateUntilSave) {
    Schedule off;
    off.enabled = false;
    off.start_minute = 120;
    off.days = 0x7F;
    storeSchedule(off);

    ScheduleDialog dialog(&window, controller, clock);
    dialog.show();
    EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Scheduler"));
    EXPECT_EQ(subtitle(dialog), QStringLiteral("Off"));
    // While the schedule is off, the time buttons, the day chips and the stop switch are disabled,
    // but "When done" stays enabled.
    EXPECT_FALSE(button(dialog, "startTime")->isEnabled());
    EXPECT_FALSE(button(dialog, "stopTime")->isEnabled());
    EXPECT_FALSE(day(dialog, 0)->isEnabled());
    EXPECT_FALSE(dialog.findChild<QCheckBox*>(QStringLiteral("stopSwitch"))->isEnabled());
    auto* whenDone = dialog.findChild<QComboBox*>(QStringLiteral("whenDone"));
    EXPECT_TRUE(whenDone->isEnabled());
    QStringList labels;
    for (int i = 0; i < whenDone->count(); ++i) {
        labels << whenDone->itemText(i);
    }
    EXPECT_EQ(labels, (QStringList{"Do nothing", "Exit Quillmar", "Sleep", "Shut down"}));
    QStringList letters;
    QStringList tips;
    for (int i = 0; i < 7; ++i) {
        letters << day(dialog, i)->text();
        tips << day(dialog, i)->toolTip();
    }
    EXPECT_EQ(letters, (QStringList{"M", "T", "W", "T", "F", "S", "S"}));
    EXPECT_EQ(tips, (QStringList{"Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday",
                                 "Sunday"}));

    QTest::mouseClick(dialog.findChild<QCheckBox*>(QStringLiteral("enabledSwitch")),
                      Qt::LeftButton);
    // A click changes the dialog's schedule() at once, and the subtitle follows from the fixed
    // clock.
    EXPECT_TRUE(dialog.schedule().enabled);
    EXPECT_EQ(subtitle(dialog), QStringLiteral("Next run: Today 02:00"));
    EXPECT_TRUE(button(dialog, "startTime")->isEnabled());
    // "Stop at" stays disabled until its own switch is on, even with the schedule enabled.
    EXPECT_FALSE(button(dialog, "stopTime")->isEnabled());
    QTest::mouseClick(dialog.findChild<QCheckBox*>(QStringLiteral("stopSwitch")), Qt::LeftButton);
    EXPECT_TRUE(dialog.schedule().stop_enabled);
    EXPECT_TRUE(button(dialog, "stopTime")->isEnabled());

    // Day chips clear and set only their own bit.
    QTest::mouseClick(day(dialog, 0), Qt::LeftButton);
    // 0x7F without Monday's bit 0x01 is 0x7E; clearing Sunday's 0x40 gives 0x3E; setting Monday
    // again gives 0x3F.
    EXPECT_EQ(dialog.schedule().days, 0x7Eu);
    QTest::mouseClick(day(dialog, 6), Qt::LeftButton);
    EXPECT_EQ(dialog.schedule().days, 0x3Eu);
    QTest::mouseClick(day(dialog, 0), Qt::LeftButton);
    EXPECT_EQ(dialog.schedule().days, 0x3Fu);
    // Unchecking every checked chip leaves zero days, which reads "Off" although the schedule is
    // still enabled.
    for (int i = 0; i < 7; ++i) {
        if (day(dialog, i)->isChecked()) {
            QTest::mouseClick(day(dialog, i), Qt::LeftButton);
        }
    }
    EXPECT_EQ(dialog.schedule().days, 0u);
    EXPECT_EQ(subtitle(dialog), QStringLiteral("Off"));
    // Only day 2, Wednesday, stays set, so the next run after Monday falls on Wednesday.
    QTest::mouseClick(day(dialog, 2), Qt::LeftButton);

    // A picked 7:05 in the evening.
    QTest::mouseClick(button(dialog, "startTime"), Qt::LeftButton);
    // The picker is taken as the dialog's first QDialog child, and it opens at the current start
    // time, 02:00.
    auto* picker = dialog.findChild<QDialog*>();
    ASSERT_NE(picker, nullptr);
    EXPECT_EQ(picker->windowTitle(), QStringLiteral("Select time"));
    auto* time = picker->findChild<QTimeEdit*>(QStringLiteral("timeField"));
    ASSERT_NE(time, nullptr);
    EXPECT_EQ(time->time(), QTime(2, 0));
    time->setTime(QTime(19, 5));
    QTest::mouseClick(button(*picker, "okButton"), Qt::LeftButton);
    EXPECT_FALSE(picker->isVisible());
    // 19 * 60 + 5 = 1145 minutes past midnight.
    EXPECT_EQ(dialog.schedule().start_minute, 1145u);
    EXPECT_EQ(button(dialog, "startTime")->text(), QStringLiteral("19:05"));
    EXPECT_EQ(subtitle(dialog), QStringLiteral("Next run: Wed 19:05"));

    // Off again: the stop switch keeps its value but is disabled.
    QTest::mouseClick(dialog.findChild<QCheckBox*>(QStringLiteral("enabledSwitch")),
                      Qt::LeftButton);
    EXPECT_TRUE(dialog.schedule().stop_enabled);
    EXPECT_FALSE(button(dialog, "stopTime")->isEnabled());
    // setCurrentIndex does not emit activated, so the signal is emitted by hand to reach the
    // dialog's handler; index 2 is "Sleep" in the labels list above.
    whenDone->setCurrentIndex(2);
    emit whenDone->activated(2);
    EXPECT_EQ(dialog.schedule().when_done, PowerAction::sleep);
    EXPECT_EQ(stored(), off);  // nothing written yet
    dialog.grab().save(testing::screenshotPath(QStringLiteral("schedule_dialog")));

    const Schedule edited = dialog.schedule();
    // Save closes the dialog, but the write finishes later, so the test waits for settingsChanging
    // to clear before it compares.
    QTest::mouseClick(button(dialog, "saveButton"), Qt::LeftButton);
    EXPECT_FALSE(dialog.isVisible());
    ASSERT_TRUE(waitUntil([&] { return !controller.settingsChanging(); }));
    EXPECT_EQ(stored(), edited);
    EXPECT_TRUE(messages.empty());
}

// Cancel calls the close callback once and leaves the stored schedule exactly as it was, despite
// the two edits.
TEST_F(ScheduleDialogEngine, CancelWritesNothing) {
    Schedule before;
    before.enabled = true;
    before.start_minute = 600;
    storeSchedule(before);
    std::vector<int> closed;
    showScheduleDialog(&window, controller, [&] { closed.push_back(1); });
    auto* dialog = window.findChild<ScheduleDialog*>();
    ASSERT_NE(dialog, nullptr);
    QTest::mouseClick(dialog->findChild<QCheckBox*>(QStringLiteral("enabledSwitch")),
                      Qt::LeftButton);
    QTest::mouseClick(day(*dialog, 1), Qt::LeftButton);
    QTest::mouseClick(button(*dialog, "cancelButton"), Qt::LeftButton);
    EXPECT_EQ(closed.size(), 1u);
    EXPECT_EQ(stored(), before);
}

// Return presses the focused push button, as Space does, and "Save" anywhere else: on the
// switch, on a day, in the "When done" box. The picker it opens answers Return the same way.
TEST_F(ScheduleDialogEngine, ReturnPressesTheFocusedButtonElseSave) {
    Schedule before;
    before.enabled = true;  // the days answer clicks only while the schedule is on
    before.start_minute = 600;
    before.days = 0x7F;
    struct Case {
        const char* focus;
        bool saves;
    };
    // Only Return on "Cancel" discards the edit; each other focus ends in Save.
    const Case cases[] = {{"enabledSwitch", true},
                          {"day3", true},
                          {"whenDone", true},
                          {"saveButton", true},
                          {"cancelButton", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.focus);
        // The schedule is stored again in each case so that an earlier case's saved 0x7E does not
        // carry over.
        storeSchedule(before);
        std::vector<int> closed;
        showScheduleDialog(&window, controller, [&] { closed.push_back(1); });
        // A QPointer, because the dialog may be deleted once it closes.
        QPointer<ScheduleDialog> dialog = window.findChild<ScheduleDialog*>();
        ASSERT_FALSE(dialog.isNull());
        // Clearing Monday turns 0x7F into 0x7E, so the stored days show whether Save ran.
        QTest::mouseClick(day(*dialog, 0), Qt::LeftButton);  // an edit that only Save writes
        auto* focused = dialog->findChild<QWidget*>(QString::fromLatin1(c.focus));
        ASSERT_NE(focused, nullptr);
        focused->setFocus();
        QTest::keyClick(focused, Qt::Key_Return);
        ASSERT_TRUE(waitUntil([&] { return !closed.empty() && !controller.settingsChanging(); }));
        EXPECT_EQ(stored().days, c.saves ? 0x7Eu : 0x7Fu);
        // Runs deferred deletes so a closed dialog is gone before the next case searches the
        // window's children.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_TRUE(dialog.isNull() || !dialog->isVisible());
    }

    // The second part checks the time picker: Return there confirms the picked time into the
    // dialog without closing or saving the dialog.
    Schedule off = before;
    off.enabled = false;
    storeSchedule(off);
    ScheduleDialog dialog(&window, controller, clock);
    dialog.show();
    QTest::mouseClick(dialog.findChild<QCheckBox*>(QStringLiteral("enabledSwitch")),
                      Qt::LeftButton);
    QPushButton* startAt = button(dialog, "startTime");
    startAt->setFocus();
    // Return on "Start at" opens the picker instead of saving.
    QTest::keyClick(startAt, Qt::Key_Return);
    auto* picker = dialog.findChild<QDialog*>();
    ASSERT_NE(picker, nullptr) << "Return on \"Start at\" opens the time picker";
    ASSERT_TRUE(waitUntil([&] { return picker->isVisible(); }));
    auto* time = picker->findChild<QTimeEdit*>(QStringLiteral("timeField"));
    ASSERT_NE(time, nullptr);
    time->setTime(QTime(19, 5));
    time->setFocus();
    QTest::keyClick(time, Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return dialog.schedule().start_minute == 1145u; }));
    EXPECT_TRUE(dialog.isVisible()) << "the picker's Return stays in the picker";
    // The dialog's start_minute changed to 1145, but the store still holds the schedule that was
    // off.
    EXPECT_EQ(stored(), off);
}

TEST_F(ScheduleDialogEngine, StartNowSavesThenStartsTheScheduledDownloads) {
    Schedule off;
    off.enabled = false;
    storeSchedule(off);
    {
        // Scoped so this dialog is destroyed before the download is added; with nothing scheduled,
        // "Start now" is disabled.
        ScheduleDialog none(&window, controller, clock);
        EXPECT_FALSE(button(none, "startNowButton")->isEnabled());
        EXPECT_EQ(none.findChild<QLabel*>(QStringLiteral("scheduledCount"))->text(),
                  scheduledCountText(0));
    }

    auto id =
        api::addDownload(QStringLiteral("https://127.0.0.1:1/scheduled/one.zip"), std::nullopt,
                         engineHome().downloads, StartMode::scheduled, DownloadKind::file, {});
    ASSERT_TRUE(id.has_value());
    // Waits until the controller's list holds the new id, so the next dialog's count includes it.
    ASSERT_TRUE(waitUntil([&] {
        for (const DownloadItem& item : controller.items()) {
            if (item.id == *id) {
                return true;
            }
        }
        return false;
    }));
    ScheduleDialog dialog(&window, controller, clock);
    dialog.show();
    EXPECT_EQ(dialog.findChild<QLabel*>(QStringLiteral("scheduledCount"))->text(),
              QStringLiteral("1 download is scheduled."));
    ASSERT_TRUE(button(dialog, "startNowButton")->isEnabled());
    auto* whenDone = dialog.findChild<QComboBox*>(QStringLiteral("whenDone"));
    emit whenDone->activated(1);
    QTest::mouseClick(button(dialog, "startNowButton"), Qt::LeftButton);
    EXPECT_FALSE(dialog.isVisible());
    // The schedule is stored off the window's thread, and the start follows it.
    const auto started = [&] {
        // Started means the api lists the item with a status other than scheduled.
        auto list = api::listDownloads();
        return list && std::any_of(list->begin(), list->end(), [&](const DownloadItem& item) {
                   return item.id == *id && item.status != DownloadStatus::scheduled;
               });
    };
    ASSERT_TRUE(waitUntil([&] { return !controller.settingsChanging() && started(); }));
    // "Start now" saves when_done first, even though the schedule stays off.
    EXPECT_EQ(stored().when_done, PowerAction::exit_app);  // saved first, also while off
    EXPECT_FALSE(stored().enabled);
    // Removes the download and stores the schedule as off, so the following tests start from the
    // same state.
    api::removeDownload(*id, true);
    storeSchedule(off);
}

// The "When done" drop-down shows its arrow on the field's own ground, like the filled fields
// around it, in both themes: every pixel of the arrow's part is the ground, the arrow's ink or
// a blend of the two (no bevelled button with its own shades and edges).
TEST_F(ScheduleDialogEngine, TheWhenDoneArrowSitsOnTheFieldWithoutABevel) {
    for (const Brightness theme : {Brightness::light, Brightness::dark}) {
        SCOPED_TRACE(theme == Brightness::dark ? "dark" : "light");
        Brand::apply(theme);
        showScheduleDialog(&window, controller, {});
        auto* dialog = window.findChild<ScheduleDialog*>();
        ASSERT_NE(dialog, nullptr);
        auto* combo = dialog->findChild<QComboBox*>(QStringLiteral("whenDone"));
        ASSERT_NE(combo, nullptr);
        ASSERT_TRUE(waitUntil([&] { return combo->isVisible(); }));
        // The option is filled the way a drawn combo box would be, so the style returns the
        // arrow's own rectangle; a 3 px inset keeps the check clear of its edges.
        QStyleOptionComboBox option;
        option.initFrom(combo);
        option.subControls = QStyle::SC_All;
        option.frame = true;
        const QRect arrow =
            combo->style()
                ->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxArrow, combo)
                .adjusted(3, 3, -3, -3);
        ASSERT_GT(arrow.width(), 4);
        const QImage image = combo->grab().toImage();
        image.save(screenshotPath(QStringLiteral("when_done_") +
                                  QLatin1String(theme == Brightness::dark ? "dark" : "light")));
        const ColorScheme scheme = Brand::scheme();
        const QColor ground = scheme.surfaceContainerHigh;
        const QColor ink = scheme.onSurfaceVariant;
        // Widget coordinates are scaled by the device pixel ratio to address pixels in the grabbed
        // image.
        const qreal ratio = image.devicePixelRatio();
        int stray = 0;
        int inked = 0;
        for (int y = arrow.top(); y <= arrow.bottom(); ++y) {
            for (int x = arrow.left(); x <= arrow.right(); ++x) {
                const QColor p = image.pixelColor(QPoint(x, y) * ratio);
                // The distance from the line between the ground and the ink.
                const double gr = ink.red() - ground.red();
                const double gg = ink.green() - ground.green();
                const double gb = ink.blue() - ground.blue();
                const double pr = p.red() - ground.red();
                const double pg = p.green() - ground.green();
                const double pb = p.blue() - ground.blue();
                // t is where the pixel falls along the line from ground to ink, clamped to 0..1,
                // and off is its distance from that point. A pixel equal to the ground gives t 0
                // and off 0, one equal to the ink gives t 1 and off 0, and a bevel shade off that
                // line gives an off above 18.
                const double t = std::clamp(
                    (pr * gr + pg * gg + pb * gb) / (gr * gr + gg * gg + gb * gb), 0.0, 1.0);
                const double off = std::hypot(pr - t * gr, pg - t * gg, pb - t * gb);
                stray += off > 18 ? 1 : 0;
                // Pixels past 0.6 of the way to the ink count as inked; at least 6 of them show
                // that an arrow is drawn at all.
                inked += t > 0.6 ? 1 : 0;
            }
        }
        EXPECT_EQ(stray, 0);
        EXPECT_GE(inked, 6) << "the arrow shows";
        dialog->reject();
        // reject closes the dialog, and the deferred delete removes it before the next theme
        // searches for a new one.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    // Sets the light theme again for the tests that follow.
    Brand::apply(Brightness::light);
}

}  // namespace
}  // namespace quillmar::ui
