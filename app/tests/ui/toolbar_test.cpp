// The toolbar menus and the status bar: the entries each menu offers for a state, what choosing
// them asks of the controller, the when-done face, the update check's messages, and the status
// bar's texts. The engine library is not loaded here, so every engine call the controller makes
// is refused and shown, which is how a test sees that an action reached it.

#include <gtest/gtest.h>

#include <QAction>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>

#include <string>
#include <vector>

#include "app/src/controller/downloads_controller.hpp"
#include "app/src/desktop/navigator.hpp"
#include "app/src/ui/home_page.hpp"
#include "app/src/ui/status_bar.hpp"
#include "app/src/ui/toolbar.hpp"

namespace quillmar::ui {
namespace {

// Checks the pure builders behind the toolbar menus and the status bar by comparing their output
// with expected strings. The UiToolbarWidgets fixture then builds a shown window with a HomePage
// and the four toolbar buttons around one DownloadsController, whose message callback appends to
// `messages`. Widget tests fill a menu by emitting its aboutToShow signal by hand, then read or
// trigger its actions. The number of messages that arrive shows whether an action reached the
// controller. Where the controller's work finishes off the window's thread, a test spins the event
// loop for up to five seconds until a message arrives.
DownloadItem item(std::int64_t id, DownloadStatus status, std::int64_t speed = 0) {
    DownloadItem i;
    i.id = id;
    i.status = status;
    i.speed = speed;
    i.file_name = "f" + std::to_string(id);
    return i;
}

// Flattens menu entries to comparable strings: a divider becomes "--", a checked entry gains "
// [x]" and a disabled one " (off)". For example, a checked, disabled "Sleep" gives "Sleep [x]
// (off)".
std::vector<std::string> texts(const std::vector<MenuEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) {
        out.push_back(e.divider ? "--"
                                : e.text.toStdString() + (e.checked ? " [x]" : "") +
                                      (e.enabled ? "" : " (off)"));
    }
    return out;
}

// The clear entry counts only completed items. With none it is disabled and keeps its general
// text; with two completed among three items, the count appears in the text.
TEST(UiToolbar, MoreMenuEntries) {
    EXPECT_EQ(
        texts(moreMenuEntries({item(1, DownloadStatus::downloading)})),
        (std::vector<std::string>{"Clear completed from the list (off)", "Check for updates"}));
    EXPECT_EQ(
        texts(moreMenuEntries({item(1, DownloadStatus::completed), item(2, DownloadStatus::paused),
                               item(3, DownloadStatus::completed)})),
        (std::vector<std::string>{"Clear 2 completed from the list", "Check for updates"}));
}

// The menu always has ten entries in this shape: "No limit", a divider, six presets, a divider,
// then "Custom". When the limit is off, "No limit" is checked whatever value is stored.
TEST(UiToolbar, SpeedLimitEntries) {
    struct Case {
        const char* what;
        bool on;
        std::int64_t stored;
        std::vector<std::string> entries;
    };
    const std::vector<std::string> presets = {"128 KB/s",  "512 KB/s",  "1.00 MB/s",
                                              "2.00 MB/s", "5.00 MB/s", "10.0 MB/s"};
    // Builds one expected list from the first entry, the preset to mark (-1 marks none) and the
    // last entry.
    const auto with = [&](const char* first, int checkedPreset, const char* last) {
        std::vector<std::string> out{first, "--"};
        for (int i = 0; i < 6; ++i) {
            out.push_back(presets[i] + (i == checkedPreset ? " [x]" : ""));
        }
        out.push_back("--");
        out.push_back(last);
        return out;
    };
    // 300000 bytes/s matches no preset, so "Custom" shows it: 300000 / 1024 = 292.97, shown as 293
    // KB/s. 1048576 equals the 1.00 MB/s preset, so "Custom" shows no value. 2097152 is preset
    // index 3, "2.00 MB/s".
    const std::vector<Case> cases = {
        {"off, custom stored", false, 300000, with("No limit [x]", -1, "Custom (293 KB/s)…")},
        {"off, preset stored", false, 1048576, with("No limit [x]", -1, "Custom…")},
        {"on at a preset", true, 2097152, with("No limit", 3, "Custom…")},
        {"on, custom", true, 300000, with("No limit", -1, "Custom (293 KB/s)… [x]")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Settings settings;
        settings.limit_speed = c.on;
        settings.speed_limit = c.stored;
        EXPECT_EQ(texts(speedLimitEntries(settings)), c.entries);
    }
    // With default Settings, index 2 is the first preset, because index 1 is a divider. Its value
    // 131072 is 128 × 1024; the first and last entries carry the two special values instead of
    // speeds.
    Settings settings;
    const auto entries = speedLimitEntries(settings);
    EXPECT_EQ(entries.front().value, speedNoLimit);
    EXPECT_EQ(entries[2].value, 131072);
    EXPECT_EQ(entries.back().value, speedCustom);
}

// The first entry is a disabled heading and the chosen action is checked. The tooltip names the
// action, except for "nothing", which gets the open-ended text.
TEST(UiToolbar, WhenDoneEntriesAndTooltip) {
    EXPECT_EQ(texts(whenDoneEntries(PowerAction::sleep)),
              (std::vector<std::string>{"When all downloads finish (off)", "Do nothing",
                                        "Exit Quillmar", "Sleep [x]", "Shut down"}));
    EXPECT_EQ(whenDoneTooltip(PowerAction::nothing), QStringLiteral("When downloads finish…"));
    EXPECT_EQ(whenDoneTooltip(PowerAction::shut_down),
              QStringLiteral("When downloads finish: Shut down"));
}

// `now` is fixed so that a next run at 02:00 the following day reads "Tomorrow 02:00".
TEST(UiToolbar, StatusBarTexts) {
    const QDateTime now(QDate(2026, 3, 4), QTime(10, 0));  // a Wednesday
    struct Case {
        const char* what;
        StatusBarState state;
        std::optional<std::string> update;
        bool download;
        std::string middle;
        std::string right;
    };
    // Two downloads at 1 MiB/s and 512 KiB/s add up to "1.50 MB/s". With three queued (ids 3 to 5)
    // and five completed (ids 6 to 10), the total is 10 items.
    std::vector<DownloadItem> busyItems = {item(1, DownloadStatus::downloading, 1048576),
                                           item(2, DownloadStatus::downloading, 524288)};
    for (int id = 3; id <= 5; ++id) {
        busyItems.push_back(item(id, DownloadStatus::queued));
    }
    for (int id = 6; id <= 10; ++id) {
        busyItems.push_back(item(id, DownloadStatus::completed));
    }
    StatusBarState busy;
    busy.counts = StatusBarCounts::of(busyItems);
    // Copies the busy counts and adds an active 512 KiB limit, an enabled schedule, a sleep action
    // and an update with a download address. That address is what makes canDownloadUpdate true.
    StatusBarState everything = busy;
    everything.settings.limit_speed = true;
    everything.settings.speed_limit = 524288;
    everything.settings.schedule.enabled = true;
    everything.nextRun = QDateTime(QDate(2026, 3, 5), QTime(2, 0));
    everything.whenDone = PowerAction::sleep;
    everything.update = UpdateInfo{"1.2.0", "https://q.example/", "https://q.example/q.exe"};
    // The update message shows, but without a download address the button is not offered. The
    // stored limit is off, so no "limited to" part appears, and the empty counts read "Idle".
    StatusBarState noAddress;
    noAddress.update = UpdateInfo{"1.2.0", "https://q.example/", std::nullopt};
    noAddress.settings.limit_speed = false;
    noAddress.settings.speed_limit = 524288;  // stored, but off
    // nextRun is set but the schedule stays disabled, so no schedule part appears. The when-done
    // part still does, in lower case.
    StatusBarState scheduleOff;
    scheduleOff.nextRun = QDateTime(QDate(2026, 3, 5), QTime(2, 0));
    scheduleOff.whenDone = PowerAction::exit_app;

    // Parts of the middle text are joined by "  ·  " (two spaces on each side), while the right
    // text uses " · ". The right text is the same in every case, whether or not settings were
    // changed.
    const std::vector<Case> cases = {
        {"example", busy, std::nullopt, false, "2 downloading · 1.50 MB/s  ·  3 queued",
         "10 items · 8 connections · 3 at a time"},
        {"everything", everything, "Quillmar 1.2.0 is available", true,
         "2 downloading · 1.50 MB/s  ·  3 queued  ·  limited to 512 KB/s  ·  schedule Tomorrow "
         "02:00  ·  then sleep",
         "10 items · 8 connections · 3 at a time"},
        {"update without an address", noAddress, "Quillmar 1.2.0 is available", false, "Idle",
         "0 items · 8 connections · 3 at a time"},
        {"schedule off", scheduleOff, std::nullopt, false, "Idle  ·  then exit quillmar",
         "0 items · 8 connections · 3 at a time"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const StatusBarTexts t = statusBarTexts(c.state, now);
        // Turns the optional QString into an optional std::string so both cases compare with one
        // EXPECT_EQ.
        EXPECT_EQ(t.update ? std::optional<std::string>(t.update->toStdString()) : std::nullopt,
                  c.update);
        EXPECT_EQ(t.canDownloadUpdate, c.download);
        EXPECT_EQ(t.middle.toStdString(), c.middle);
        EXPECT_EQ(t.right.toStdString(), c.right);
    }
}

class UiToolbarWidgets : public ::testing::Test {
  protected:
    // The four buttons are children of the page, and the page is a child of the window, so all of
    // them are destroyed with `window`.
    void SetUp() override {
        auto* column = new QVBoxLayout(&window);
        page = new HomePage(controller, nullptr, &window);
        column->addWidget(page);
        more = new MoreMenu(controller, page);
        whenDone = new WhenDoneMenu(controller, page);
        limit = new SpeedLimitMenu(controller, page);
        scheduler = new SchedulerButton(controller, page);
        window.resize(900, 500);
        window.show();
    }

    // Declared before `controller`, because the callback writes here and members are built in
    // order.
    std::vector<std::string> messages;
    DownloadsController controller{[this](const QString& text) {
        messages.push_back(text.toStdString());
    }};
    // Declared after `controller`, so it is destroyed first: the page and buttons that hold the
    // controller go away before it does.
    QWidget window;
    HomePage* page = nullptr;
    MoreMenu* more = nullptr;
    WhenDoneMenu* whenDone = nullptr;
    SpeedLimitMenu* limit = nullptr;
    SchedulerButton* scheduler = nullptr;
};

// A fresh controller has its schedule off and its when-done action set to nothing.
TEST_F(UiToolbarWidgets, Tooltips) {
    EXPECT_EQ(more->toolTip(), QStringLiteral("More"));
    EXPECT_EQ(limit->toolTip(), QStringLiteral("Speed limit for all downloads"));
    EXPECT_EQ(scheduler->toolTip(), QStringLiteral("Scheduler"));
    EXPECT_FALSE(scheduler->scheduleOn());
    EXPECT_EQ(whenDone->toolTip(), QStringLiteral("When downloads finish…"));
}

// Action 0 is the disabled heading, 1 is "Do nothing" (checked by default) and 3 is "Sleep".
TEST_F(UiToolbarWidgets, WhenDoneChoiceIsKeptAndShown) {
    emit whenDone->popup()->aboutToShow();
    const auto actions = whenDone->popup()->actions();
    ASSERT_EQ(actions.size(), 5);
    EXPECT_FALSE(actions[0]->isEnabled());
    EXPECT_TRUE(actions[1]->isChecked());
    actions[3]->trigger();  // "Sleep"
    EXPECT_EQ(controller.whenDone(), PowerAction::sleep);
    EXPECT_EQ(messages.size(), 1u);  // the engine's refusal, shown; the choice stays
    // The page refreshes its layout on the change; the button here is refreshed by hand.
    whenDone->refresh();
    EXPECT_EQ(whenDone->toolTip(), QStringLiteral("When downloads finish: Sleep"));
    // The controller overload of statusBarTexts reads the same state that the choice just set.
    EXPECT_TRUE(statusBarTexts(controller).middle.endsWith(QStringLiteral("  ·  then sleep")));
}

// Item 3 (completed) is selected first, then item 2 is added with the second argument. After the
// clear, only the paused item 2 remains selected, even though the removal itself was refused.
TEST_F(UiToolbarWidgets, MoreMenuClearsTheCompletedThroughTheController) {
    controller.onUpdate({item(1, DownloadStatus::completed), item(2, DownloadStatus::paused),
                         item(3, DownloadStatus::completed)});
    controller.select(3);
    controller.select(2, true);
    emit more->popup()->aboutToShow();
    const auto actions = more->popup()->actions();
    ASSERT_EQ(actions.size(), 2);
    EXPECT_EQ(actions[0]->text(), QStringLiteral("Clear 2 completed from the list"));
    EXPECT_TRUE(actions[0]->isEnabled());
    actions[0]->trigger();
    EXPECT_EQ(messages.size(), 1u);  // one removal of all the completed, refused without an engine
    EXPECT_EQ(controller.selection(), QSet<std::int64_t>{2});
}

TEST_F(UiToolbarWidgets, UpdateCheckMessages) {
    // Up to date: the page's message bar says so; a found update and a failure add nothing.
    reportUpdateCheck(more, {UpdateCheck::upToDate, std::nullopt});
    EXPECT_EQ(page->messenger()->currentMessage(), QStringLiteral("Quillmar is up to date."));

    // A second page with its own messenger shows that "failed" and "available" reports leave its
    // message empty.
    HomePage other(controller);
    other.resize(400, 300);
    other.show();
    reportUpdateCheck(&other, {UpdateCheck::failed, std::nullopt});
    reportUpdateCheck(&other, {UpdateCheck::available, UpdateInfo{"2.0.0", "p", std::nullopt}});
    EXPECT_EQ(other.messenger()->currentMessage(), QString());

    // A check that fails shows only the controller's own message.
    Navigator* messenger = page->messenger();
    // Starts a real update check through the controller. Its result arrives later as a message,
    // hence the bounded wait.
    more->choose(moreUpdate);
    QElapsedTimer timer;
    timer.start();
    while (messages.empty() && timer.elapsed() < 5000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    // One more pass lets any later event land before the messages are counted.
    QCoreApplication::processEvents();
    ASSERT_EQ(messages.size(), 1u);
    // rfind with position 0 is a starts-with test; the streamed text shows the actual message on
    // failure.
    EXPECT_EQ(messages[0].rfind("Could not check for updates: ", 0), 0u) << messages[0];
    EXPECT_EQ(messenger->currentMessage(), QStringLiteral("Quillmar is up to date."));  // unchanged
}

TEST_F(UiToolbarWidgets, SpeedLimitChoicesReachTheController) {
    emit limit->popup()->aboutToShow();
    // With index 0 as "No limit" and index 1 a divider, the presets start at index 2, so index 4
    // is the third preset.
    const auto actions = limit->popup()->actions();
    ASSERT_EQ(actions.size(), 10);  // no limit, divider, six presets, divider, custom
    EXPECT_TRUE(actions[0]->isChecked());
    actions[4]->trigger();  // 1.00 MB/s
    // The settings write runs off the window's thread: its refusal comes back as an event.
    QElapsedTimer timer;
    timer.start();
    while (messages.empty() && timer.elapsed() < 5000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    EXPECT_EQ(messages.size(), 1u);  // the settings write was attempted and refused
}

TEST_F(UiToolbarWidgets, StatusBarShowsTheControllerState) {
    // 1 MiB/s + 512 KiB/s = 1.50 MB/s and three items in all. With no update known, the download
    // button stays hidden.
    StatusBar status(controller);
    controller.onUpdate({item(1, DownloadStatus::downloading, 1048576),
                         item(2, DownloadStatus::downloading, 524288),
                         item(3, DownloadStatus::queued)});
    status.refresh();
    EXPECT_EQ(status.leftText(), QStringLiteral("2 downloading · 1.50 MB/s  ·  1 queued"));
    EXPECT_EQ(status.rightText(), QStringLiteral("3 items · 8 connections · 3 at a time"));
    EXPECT_TRUE(status.downloadButton()->isHidden());
}

// Too narrow for its whole line, the bar cuts its left part, which then ends well clear of the
// counts at the right instead of running into them.
TEST_F(UiToolbarWidgets, ACutStatusLineEndsClearOfTheCounts) {
    // At each width, the counts on the right must be drawn whole, with at least 12 px between the
    // end of the middle label and the start of the right one.
    StatusBar status(controller);
    controller.onUpdate({item(1, DownloadStatus::downloading, 1048576),
                         item(2, DownloadStatus::downloading, 524288),
                         item(3, DownloadStatus::queued)});
    status.refresh();
    status.show();
    auto* middle = status.findChild<QLabel*>(QStringLiteral("statusMiddle"));
    auto* right = status.findChild<QLabel*>(QStringLiteral("statusRight"));
    ASSERT_NE(middle, nullptr);
    ASSERT_NE(right, nullptr);
    const int rightWidth = right->fontMetrics().horizontalAdvance(status.rightText());
    for (const int width : {rightWidth + 120, rightWidth + 200, 1200}) {
        SCOPED_TRACE(width);
        status.resize(width, status.sizeHint().height());
        // Lets the layout pass that follows the resize run before the geometries are read.
        QCoreApplication::processEvents();
        EXPECT_TRUE(status.rightWhole());
        EXPECT_GE(right->geometry().left() - middle->geometry().right(), 12);
    }
    status.resize(rightWidth + 120, status.sizeHint().height());
    QCoreApplication::processEvents();
    // At the narrowest width, the middle text cannot fit whole, so this case really exercises the
    // cut.
    EXPECT_FALSE(status.middleWhole()) << "the case of a cut line";
}

}  // namespace
}  // namespace quillmar::ui
