// A small, scaled screen: 1600x1000 device pixels at scale 2, that is 800x500 logical, smaller
// than the main window's size and even its minimum elsewhere (a 1366x768 laptop at 125 % is
// 1093x614). The window and every dialog stay inside the screen's available area.

#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QPointer>
#include <QPromise>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QTimer>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "app/src/desktop/desktop_shell.hpp"
#include "app/src/desktop/navigator.hpp"
#include "app/src/desktop/quillmar_app.hpp"
#include "app/src/power/power_countdown_dialog.hpp"
#include "app/src/ui/add_dialog.hpp"
#include "app/src/ui/batch_dialog.hpp"
#include "app/src/ui/dialog_pickers.hpp"
#include "app/src/ui/item_dialogs.hpp"
#include "app/src/ui/remove_confirmation.hpp"
#include "app/src/ui/schedule_dialog.hpp"
#include "app/src/ui/settings_dialog.hpp"
#include "app/src/ui/speed_limit_dialog.hpp"
#include "app/tests/desktop/offscreen_screen.hpp"
#include "app/tests/ui/engine_test_home.hpp"

namespace quillmar::ui {
namespace {

using testing::engineHome;
using testing::waitUntil;

// Built at namespace scope so its environment variables are set before the tests' main makes the
// application. 1600x1000 device pixels at scale "2" is the 800x500 logical area the first test
// asserts.
const testing::OffscreenScreen screen("small-screen", 1600, 1000, "2");

// The primary screen's available area in logical pixels. Every fit check in this file measures
// against it.
QRect area() {
    return QGuiApplication::primaryScreen()->availableGeometry();
}

// A future that is already finished and holds an empty successful result. The shell's second
// callback returns it, so anything the shell waits on from that callback is done at once.
QFuture<ApiResult<void>> stopped() {
    QPromise<ApiResult<void>> promise;
    promise.start();
    promise.addResult(ApiResult<void>{});
    promise.finish();
    return promise.future();
}

// Formats a rectangle as "WxH at X,Y" for failure messages. For example, a window filling the area
// reads "800x500 at 0,0".
std::string describe(const QRect& r) {
    return std::to_string(r.width()) + "x" + std::to_string(r.height()) + " at " +
           std::to_string(r.x()) + "," + std::to_string(r.y());
}

TEST(SmallScreen, TheMainWindowAndItsMinimumFitTheScreen) {
    ASSERT_EQ(area().size(), QSize(800, 500)) << "the screen of this test program";
    // Covers both ways the window comes up: init(false) shows it directly, while init(true) leaves
    // it hidden until showWindow() is called.
    for (const bool hidden : {false, true}) {
        SCOPED_TRACE(hidden ? "started for the tray, then shown" : "shown");
        QMainWindow window;
        Navigator navigator;
        window.setCentralWidget(new QuillmarApp(nullptr, &navigator, &navigator));
        DesktopShell shell(
            &window, [] { return true; }, [] { return stopped(); });
        // The tray counts as available, which the hidden start is traced under.
        shell.trayAvailable = [] {
            return true;
        };
        shell.init(hidden);
        if (hidden) {
            shell.showWindow();
        }
        // Lets the posted show and layout events run before the frame geometry is measured.
        QCoreApplication::processEvents();
        EXPECT_TRUE(area().contains(window.frameGeometry())) << describe(window.frameGeometry());
        EXPECT_LE(window.minimumWidth(), area().width());
        EXPECT_LE(window.minimumHeight(), area().height());
        // As large as the screen allows.
        EXPECT_GE(window.frameGeometry().width(), area().width() - 1);
        EXPECT_GE(window.frameGeometry().height(), area().height() - 1);
        // Only the shown pass saves the picture, so the hidden pass never overwrites
        // small_screen.png.
        if (!hidden) {
            EXPECT_TRUE(window.grab().save(QDir(QStringLiteral(QUILLMAR_TEST_WORK_DIR))
                                               .filePath(QStringLiteral("small_screen.png"))));
        }
    }
}

// The frame of the first dialog that shows while `open` runs; the dialog is then closed.
std::optional<QRect> frameOfDialog(const std::function<void()>& open) {
    // The timer is polled from whichever event loop is running, whether that is waitUntil's loop
    // after open() returns or a modal loop inside open(). Either way the dialog is found.
    std::optional<QRect> frame;
    QTimer look;
    look.setInterval(5);
    QObject::connect(&look, &QTimer::timeout, [&] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            auto* dialog = qobject_cast<QDialog*>(w);
            // Only the first visible dialog is recorded, and later ticks leave it alone. Rejecting
            // it also lets any modal loop inside open() return.
            if (!frame && dialog != nullptr && dialog->isVisible()) {
                frame = dialog->frameGeometry();
                dialog->reject();
                return;
            }
        }
    });
    look.start();
    open();
    // If no dialog shows within 5000 ms, frame stays empty and the caller's ASSERT fails for that
    // dialog's name.
    waitUntil([&] { return frame.has_value(); }, 5000);
    look.stop();
    // Deletes dialogs closed with deleteLater now, so they are not among the top-level widgets
    // when the next dialog is looked for.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return frame;
}

TEST(SmallScreen, EveryDialogFitsTheScreen) {
    engineHome();
    DownloadsController controller([](const QString&) {});
    ASSERT_TRUE(controller.start().has_value());
    QMainWindow window;
    window.setCentralWidget(new QWidget);
    // The window leaves 100x60 of the area free, which makes it 700x440 here. The dialogs
    // therefore open over a parent smaller than the screen.
    window.setGeometry(area().adjusted(0, 0, -100, -60));
    window.show();
    DownloadItem item;
    item.id = 4242;
    item.file_name = "report.pdf";
    item.url = "https://example.com/report.pdf";
    item.save_dir = engineHome().downloads.toStdString();
    item.status = DownloadStatus::paused;

    // Owns the countdown dialogs the lambda creates, keeping each one alive after its open() until
    // the test ends.
    std::vector<std::unique_ptr<PowerCountdownDialog>> countdowns;
    QWidget* c = window.centralWidget();
    const std::pair<const char*, std::function<void()>> dialogs[] = {
        {"settings",
         [&] {
             showSettingsDialog(c, controller);
         }},
        {"schedule",
         [&] {
             showScheduleDialog(c, controller);
         }},
        {"batch",
         [&] {
             showBatchDialog(c, controller);
         }},
        {"add",
         [&] {
             showAddDialog(c, controller, AddDialogOptions{.url = QString()});
         }},
        {"speed limit",
         [&] {
             openSpeedLimitDialog(c, 0, QStringLiteral("Limit"), true, {});
         }},
        {"rename",
         [&] {
             showRenameDialog(c, controller, item);
         }},
        {"change address",
         [&] {
             showChangeUrlDialog(c, controller, item);
         }},
        {"checksum",
         [&] {
             showChecksumDialog(c, item);
         }},
        {"remove",
         [&] {
             confirmRemove(c, controller, {item});
         }},
        {"folder picker",
         [&] {
             openFolderPicker(c, QStringLiteral("Save here"), QString(), {});
         }},
        {"time picker",
         [&] {
             openTimePicker(c, 600, {});
         }},
        {"countdown",
         [&] {
             countdowns.push_back(std::make_unique<PowerCountdownDialog>(PowerAction::sleep, c,
                                                                         std::chrono::hours(1)));
             countdowns.back()->open();
         }},
    };
    // Opens each dialog in turn. The name in the trace tells which one left the area.
    for (const auto& [name, open] : dialogs) {
        SCOPED_TRACE(name);
        const auto frame = frameOfDialog(open);
        ASSERT_TRUE(frame.has_value());
        EXPECT_TRUE(area().contains(*frame)) << describe(*frame);
    }
    // Disposes of the controller only after every dialog has been opened and closed.
    controller.dispose();
}

// A refused save at scale 2: the error is told in view, with the field it is about focused and
// in view too, and the dialog stays on the screen.
TEST(SmallScreen, ARefusedSettingIsToldInViewOfItsField) {
    engineHome();
    DownloadsController controller([](const QString&) {});
    ASSERT_TRUE(controller.start().has_value());
    QMainWindow window;
    window.setCentralWidget(new QWidget);
    window.setGeometry(area().adjusted(0, 0, -100, -60));
    window.show();
    // Two refused saves, each naming the line edit that holds the refused text: a folder under
    // /proc and a proxy address written without slashes after its scheme.
    const struct {
        const char* field;
        const char* text;
    } cases[] = {{"dirField", "/proc/x"}, {"proxyField", "http:127.0.0.1:3128"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        showSettingsDialog(window.centralWidget(), controller);
        // The dialog is found as a child of the window. The previous pass's dialog was deleted at
        // the end of its loop, so this finds the new one.
        auto* dialog = window.findChild<SettingsDialog*>();
        ASSERT_NE(dialog, nullptr);
        ASSERT_TRUE(waitUntil([&] { return dialog->isVisible(); }));
        auto* field = dialog->findChild<QLineEdit*>(QString::fromLatin1(c.field));
        field->setText(QString::fromLatin1(c.text));
        dialog->findChild<QPushButton*>(QStringLiteral("saveButton"))->click();
        // The save finishes later, so the error is read only once saving() is false and the
        // pending events have run.
        ASSERT_TRUE(waitUntil([&] { return !dialog->saving(); }));
        QCoreApplication::processEvents();
        ASSERT_TRUE(dialog->saveError().has_value());
        // The refused field is expected to hold the focus, so the user lands on what needs
        // changing.
        EXPECT_EQ(dialog->focusWidget(), field);
        const auto onScreen = [](const QWidget* widget) {
            return QRect(widget->mapToGlobal(QPoint(0, 0)), widget->size());
        };
        auto* error = dialog->findChild<QLabel*>(QStringLiteral("saveError"));
        ASSERT_NE(error, nullptr);
        EXPECT_TRUE(error->isVisible());
        EXPECT_EQ(error->text(), *dialog->saveError());
        EXPECT_TRUE(area().contains(onScreen(error))) << describe(onScreen(error));
        // Whole, within the dialog, and above its page: at the top, where it stays in view
        // however the page is scrolled.
        const QRect inDialog(error->mapTo(dialog, QPoint(0, 0)), error->size());
        EXPECT_TRUE(dialog->rect().contains(inDialog)) << describe(inDialog);
        // heightForWidth only bounds a label that wraps. For a wrapping label, the height has to
        // cover every line at the current width.
        if (error->wordWrap()) {
            EXPECT_GE(error->height(), error->heightForWidth(error->width()));
        }
        // In what the page shows, not merely on the screen.
        auto* page = dialog->findChild<QScrollArea*>();
        ASSERT_NE(page, nullptr);
        // Outside the scroll area, the error cannot be scrolled out of sight with the page.
        EXPECT_FALSE(page->isAncestorOf(error));
        const QRect shown(page->viewport()->mapToGlobal(QPoint(0, 0)), page->viewport()->size());
        // The error's bottom is at or above the viewport's top edge, so it sits above the page
        // rather than over it.
        EXPECT_LE(onScreen(error).bottom(), shown.top()) << describe(onScreen(error));
        // The field lies within what the viewport shows now, not merely somewhere on the screen.
        EXPECT_TRUE(shown.contains(onScreen(field))) << describe(onScreen(field));
        dialog->grab().save(QDir(QStringLiteral(QUILLMAR_TEST_WORK_DIR))
                                .filePath(QStringLiteral("small_screen_settings_") +
                                          QString::fromLatin1(c.field) + QStringLiteral(".png")));
        dialog->reject();
        // Deletes the rejected dialog now, so the next pass's findChild cannot return it.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    // The controller is disposed after both cases have run against it.
    controller.dispose();
}

}  // namespace
}  // namespace quillmar::ui
