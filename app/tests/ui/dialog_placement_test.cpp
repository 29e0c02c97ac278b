// Where every dialog goes: opened from a widget deep inside a layout, each belongs to the main
// window (a layout may be replaced while its dialog is open) and shows centred on it, its frame
// on the screen; one that grows with its content stays centred.

#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QDialog>
#include <QLineEdit>
#include <QMainWindow>
#include <QPointer>
#include <QScreen>
#include <QTest>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <functional>
#include <optional>

#include "app/src/power/power_countdown_dialog.hpp"
#include "app/src/ui/add_dialog.hpp"
#include "app/src/ui/batch_dialog.hpp"
#include "app/src/ui/dialog_pickers.hpp"
#include "app/src/ui/item_dialogs.hpp"
#include "app/src/ui/remove_confirmation.hpp"
#include "app/src/ui/schedule_dialog.hpp"
#include "app/src/ui/settings_dialog.hpp"
#include "app/src/ui/speed_limit_dialog.hpp"
#include "app/tests/ui/engine_test_home.hpp"
#include "app/tests/ui/main_window.hpp"

namespace quillmar::ui {
namespace {

using testing::engineHome;
using testing::waitUntil;

// What a dialog looked like while it was shown.
struct Seen {
    QString title;
    QPointer<QWidget> parent;
    QRect frame;
};

// Runs `open` and looks at the first dialog that shows, then closes it. Works alike for dialogs
// that open at once and for those that run their own loop: the look happens on a timer.
std::optional<Seen> openAndLook(const std::function<void()>& open) {
    std::optional<Seen> seen;
    QTimer look;
    look.setInterval(5);
    QObject::connect(&look, &QTimer::timeout, [&] {
        if (seen) {
            return;
        }
        for (QWidget* w : QApplication::topLevelWidgets()) {
            auto* dialog = qobject_cast<QDialog*>(w);
            if (dialog != nullptr && dialog->isVisible()) {
                seen = Seen{dialog->windowTitle(), dialog->parentWidget(), dialog->frameGeometry()};
                dialog->reject();
                return;
            }
        }
    });
    look.start();
    open();
    waitUntil([&] { return seen.has_value(); }, 5000);
    look.stop();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return seen;
}

class DialogPlacement : public ::testing::Test {
  protected:
    void SetUp() override {
        engineHome();
        ASSERT_TRUE(controller.start().has_value());
        window.setCentralWidget(new QWidget);
        auto* panel = new QWidget(window.centralWidget());
        (new QVBoxLayout(window.centralWidget()))->addWidget(panel);
        deep = new QWidget(panel);
        (new QVBoxLayout(panel))->addWidget(deep);
        window.setGeometry(area().left() + 20, area().top() + 16, 700, 520);
        window.show();
        item.id = 4242;
        item.file_name = "report.pdf";
        item.url = "https://example.com/report.pdf";
        item.save_dir = engineHome().downloads.toStdString();
        item.status = DownloadStatus::paused;
    }
    void TearDown() override { controller.dispose(); }

    static QRect area() { return QGuiApplication::primaryScreen()->availableGeometry(); }

    // Where a frame of `size` belongs: centred on the window's frame, then pushed inside the
    // screen's available area (its top-left corner last, so that a title bar stays reachable).
    QRect placedFrame(const QSize& size) const {
        const QRect screen = area();
        QRect wanted(QPoint(), size);
        wanted.moveCenter(window.frameGeometry().center());
        wanted.moveRight(std::min(wanted.right(), screen.right()));
        wanted.moveBottom(std::min(wanted.bottom(), screen.bottom()));
        wanted.moveLeft(std::max(wanted.left(), screen.left()));
        wanted.moveTop(std::max(wanted.top(), screen.top()));
        return wanted;
    }

    void expectPlaced(const QRect& frame) const {
        const QRect wanted = placedFrame(frame.size());
        EXPECT_LE((frame.topLeft() - wanted.topLeft()).manhattanLength(), 2)
            << "at " << frame.x() << "," << frame.y() << " size " << frame.width() << "x"
            << frame.height() << ", wanted at " << wanted.x() << "," << wanted.y();
    }

    QMainWindow window;
    QWidget* deep = nullptr;
    DownloadItem item;
    DownloadsController controller{[](const QString&) {
    }};
};

TEST_F(DialogPlacement, EveryDialogBelongsToTheWindowOfItsOpenerAndShowsCentredOnIt) {
    struct Case {
        const char* name;
        std::function<void(QWidget* context)> open;
    };
    std::vector<std::unique_ptr<PowerCountdownDialog>> countdowns;
    const Case cases[] = {
        {"settings",
         [&](QWidget* c) {
             showSettingsDialog(c, controller);
         }},
        {"schedule",
         [&](QWidget* c) {
             showScheduleDialog(c, controller);
         }},
        {"batch",
         [&](QWidget* c) {
             showBatchDialog(c, controller);
         }},
        {"add",
         [&](QWidget* c) {
             AddDialogOptions options;
             options.url = QString();
             showAddDialog(c, controller, std::move(options));
         }},
        {"speed limit",
         [&](QWidget* c) {
             openSpeedLimitDialog(c, 0, QStringLiteral("Limit"), true, {});
         }},
        {"rename",
         [&](QWidget* c) {
             showRenameDialog(c, controller, item);
         }},
        {"change address",
         [&](QWidget* c) {
             showChangeUrlDialog(c, controller, item);
         }},
        {"checksum",
         [&](QWidget* c) {
             showChecksumDialog(c, item);
         }},
        {"remove",
         [&](QWidget* c) {
             confirmRemove(c, controller, {item});
         }},
        {"folder picker",
         [&](QWidget* c) {
             openFolderPicker(c, QStringLiteral("Save here"), QString(), {});
         }},
        {"time picker",
         [&](QWidget* c) {
             openTimePicker(c, 600, {});
         }},
        {"countdown",
         [&](QWidget* c) {
             countdowns.push_back(std::make_unique<PowerCountdownDialog>(PowerAction::sleep, c,
                                                                         std::chrono::hours(1)));
             countdowns.back()->open();
         }},
    };
    // Near the top-left corner, and hanging over the bottom-right one, where a dialog centred on
    // the window would leave the screen and is pushed back onto it.
    const QPoint windowCorners[] = {area().topLeft() + QPoint(20, 16),
                                    area().bottomRight() - QPoint(300, 200)};
    for (const QPoint& corner : windowCorners) {
        window.move(corner);
        QCoreApplication::processEvents();
        for (const Case& c : cases) {
            SCOPED_TRACE(::testing::Message()
                         << c.name << ", window at " << corner.x() << "," << corner.y());
            const auto seen = openAndLook([&] { c.open(deep); });
            ASSERT_TRUE(seen.has_value());
            EXPECT_EQ(seen->parent, &window) << seen->title.toStdString();
            expectPlaced(seen->frame);
            if (corner != windowCorners[0]) {
                // The frame did move: centred on this window it would reach past the screen.
                QRect centred(QPoint(), seen->frame.size());
                centred.moveCenter(window.frameGeometry().center());
                EXPECT_FALSE(area().contains(centred));
                EXPECT_TRUE(area().contains(seen->frame.topLeft()));
            }
        }
    }
}

// A clipboard offer opens small ("Checking the link…") and grows once the probe is done.
TEST_F(DialogPlacement, AGrowingDialogStaysCentred) {
    AddDialogOptions options;
    options.url = QStringLiteral("http://127.0.0.1:1/offer.zip");  // refused at once
    showAddDialog(deep, controller, std::move(options));
    auto* dialog = window.findChild<AddDialog*>();
    ASSERT_NE(dialog, nullptr);
    ASSERT_TRUE(waitUntil([&] { return dialog->isVisible(); }));
    const QSize before = dialog->size();
    expectPlaced(dialog->frameGeometry());
    ASSERT_TRUE(waitUntil([&] { return !dialog->probing(); }));
    QCoreApplication::processEvents();
    EXPECT_GT(dialog->height(), before.height());
    expectPlaced(dialog->frameGeometry());
    dialog->reject();
}

// A person opens the add dialog from the main window, moves it aside and types a link: the dialog
// grows with the check's result where it was put, and stays on the screen.
TEST(DialogPlacementByHand, AMovedDialogKeepsItsPlaceWhenItGrows) {
    // The link's check fails at once (no server answers there, or no engine is loaded): the
    // dialog grows by the failure's lines.
    DownloadsController controller([](const QString&) {});
    {
        test_support::MainWindow main(controller, AppLayout::classic);
        main.show();
        QGuiApplication::clipboard()->clear();
        QTest::keyClick(&main.window(), Qt::Key_N, Qt::ControlModifier);
        auto* dialog = main.window().findChild<AddDialog*>();
        ASSERT_NE(dialog, nullptr);
        ASSERT_TRUE(waitUntil([&] { return dialog->isVisible(); }));
        QCoreApplication::processEvents();

        const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
        const QPoint aside = area.topLeft() + QPoint(12, 10);
        dialog->move(aside);
        QCoreApplication::processEvents();
        const QSize before = dialog->size();
        QTest::keyClicks(dialog->findChild<QLineEdit*>(QStringLiteral("urlField")),
                         QStringLiteral("http://127.0.0.1:1/report.zip"));  // refused at once
        ASSERT_TRUE(waitUntil([&] { return dialog->height() > before.height(); }));
        ASSERT_TRUE(waitUntil([&] { return !dialog->probing(); }));
        QCoreApplication::processEvents();
        EXPECT_EQ(dialog->pos(), aside);

        // Moved low, it grows upwards as far as it must to stay on the screen.
        dialog->findChild<QLineEdit*>(QStringLiteral("urlField"))->clear();
        ASSERT_TRUE(waitUntil([&] { return dialog->height() < before.height() + 1; }));
        const QPoint low(area.left() + 12, area.bottom() - dialog->frameGeometry().height() - 2);
        dialog->move(low);
        QCoreApplication::processEvents();
        QTest::keyClicks(dialog->findChild<QLineEdit*>(QStringLiteral("urlField")),
                         QStringLiteral("http://127.0.0.1:1/again.zip"));
        ASSERT_TRUE(waitUntil([&] { return dialog->height() > before.height(); }));
        ASSERT_TRUE(waitUntil([&] { return !dialog->probing(); }));
        QCoreApplication::processEvents();
        EXPECT_EQ(dialog->pos().x(), low.x());
        EXPECT_TRUE(area.contains(dialog->frameGeometry()))
            << dialog->frameGeometry().y() << "+" << dialog->frameGeometry().height();
        dialog->reject();
    }
}

}  // namespace
}  // namespace quillmar::ui
