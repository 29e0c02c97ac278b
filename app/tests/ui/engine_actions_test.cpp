// The remove confirmation and the toolbar's settings menus against the real engine library with
// its manager on a temporary data folder: what the person answers is what the engine does
// (downloads removed, their side files kept or deleted, the global limit and schedule stored).
// Downloads are added paused, so nothing is fetched.

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QThread>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/src/api/engine_calls.hpp"
#include "app/src/api/engine_lib.hpp"
#include "app/src/api/ports.hpp"
#include "app/src/controller/downloads_controller.hpp"
#include "app/src/ui/remove_confirmation.hpp"
#include "app/src/ui/speed_limit_dialog.hpp"
#include "app/src/ui/status_bar.hpp"
#include "app/src/ui/toolbar.hpp"
#include "app/tests/ui/engine_test_home.hpp"
#include "app/tests/ui/ui_test_support.hpp"

namespace quillmar::ui {
namespace {

using test_support::waitFor;

QPushButton* buttonNamed(QMessageBox* box, const QString& text) {
    for (QAbstractButton* b : box->buttons()) {
        if (b->text() == text) {
            return qobject_cast<QPushButton*>(b);
        }
    }
    return nullptr;
}

QString sideFile(const DownloadItem& item) {
    return qstr(item.save_dir) + QLatin1Char('/') + qstr(item.file_name) +
           QStringLiteral(".qmpart");
}

class UiEngineActions : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { testing::engineHome(); }

    void SetUp() override {
        auto started = controller.start();
        ASSERT_TRUE(started.has_value()) << errorText(started.error()).toStdString();
        window.resize(800, 500);
        window.show();
    }

    void TearDown() override {
        // Leaves the engine with an empty list and its default limit for the next test.
        for (const auto& item : controller.items()) {
            controller.remove(item, true);
        }
        controller.setGlobalLimit(false);
        waitFor([&] { return !controller.settingsChanging(); });
        controller.dispose();
    }

    // Adds paused downloads and waits until the controller lists them.
    std::vector<DownloadItem> addPaused(const QStringList& names) {
        QStringList urls;
        for (const QString& name : names) {
            urls << QStringLiteral("http://127.0.0.1:9/") + name;
        }
        EXPECT_EQ(testing::awaited(controller.addMany(urls, StartMode::paused, std::nullopt)),
                  names.size());
        EXPECT_TRUE(
            waitFor([&] { return controller.items().size() == std::size_t(names.size()); }));
        auto items = controller.items();
        for (const auto& item : items) {
            QDir().mkpath(qstr(item.save_dir));
            QFile file(sideFile(item));
            EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        }
        return items;
    }

    std::vector<std::string> messages;
    DownloadsController controller{[this](const QString& text) {
        messages.push_back(text.toStdString());
    }};
    QWidget window;
};

TEST_F(UiEngineActions, RemoveAsksThenRemovesWithOrWithoutTheFiles) {
    const auto items =
        addPaused({QStringLiteral("a.bin"), QStringLiteral("b.bin"), QStringLiteral("c.bin")});
    ASSERT_EQ(items.size(), 3u);
    controller.selectAllVisible();

    // Escape (like a tap outside) removes nothing.
    QPointer<QMessageBox> box = confirmRemove(&window, controller, controller.selectedItems());
    ASSERT_TRUE(box);
    EXPECT_EQ(box->text(), QStringLiteral("Remove 3 downloads?"));
    ASSERT_NE(box->checkBox(), nullptr);
    EXPECT_EQ(box->checkBox()->text(), QStringLiteral("Also delete the files from disk"));
    EXPECT_FALSE(box->checkBox()->isChecked());
    EXPECT_NE(buttonNamed(box, QStringLiteral("Cancel")), nullptr);
    QTest::keyClick(box, Qt::Key_Escape);
    EXPECT_TRUE(waitFor([&] { return box.isNull(); }));
    EXPECT_EQ(controller.items().size(), 3u);

    // One download, files kept.
    std::vector<DownloadItem> first{controller.items().front()};
    box = confirmRemove(&window, controller, first);
    ASSERT_TRUE(box);
    EXPECT_EQ(box->text(),
              QStringLiteral("Remove \"") + qstr(first[0].file_name) + QStringLiteral("\"?"));
    buttonNamed(box, QStringLiteral("Remove"))->click();
    EXPECT_TRUE(waitFor([&] { return controller.items().size() == 2u; }));
    EXPECT_TRUE(QFile::exists(sideFile(first[0])));
    EXPECT_FALSE(controller.selection().contains(first[0].id));

    // The rest, with their files.
    const auto rest = controller.items();
    box = confirmRemove(&window, controller, rest);
    ASSERT_TRUE(box);
    box->checkBox()->click();
    buttonNamed(box, QStringLiteral("Remove"))->click();
    EXPECT_TRUE(waitFor([&] { return controller.items().empty(); }));
    // The files go as the engine's file work, which may end after the list has changed.
    for (const auto& item : rest) {
        EXPECT_TRUE(waitFor([&] { return !QFile::exists(sideFile(item)); })) << item.file_name;
    }
    EXPECT_TRUE(controller.selection().isEmpty());
    EXPECT_TRUE(messages.empty());
}

TEST_F(UiEngineActions, SpeedLimitMenuStoresTheGlobalLimit) {
    SpeedLimitMenu menu(controller, &window);
    const int iconOnly = menu.sizeHint().width();
    menu.choose(131072);
    menu.refresh();
    EXPECT_GT(menu.sizeHint().width(), iconOnly);  // the limit is written beside the gauge
    menu.resize(menu.sizeHint());
    menu.grab().save(QDir(QStringLiteral(QUILLMAR_TEST_WORK_DIR))
                         .filePath(QStringLiteral("speed_limit_menu_on.png")));
    EXPECT_TRUE(controller.settings().limit_speed);
    EXPECT_EQ(controller.settings().speed_limit, 131072);
    EXPECT_EQ(statusBarTexts(controller).middle, QStringLiteral("Idle  ·  limited to 128 KB/s"));

    menu.choose(speedNoLimit);
    EXPECT_FALSE(controller.settings().limit_speed);
    EXPECT_EQ(controller.settings().speed_limit, 131072);  // kept for later
    EXPECT_EQ(statusBarTexts(controller).middle, QStringLiteral("Idle"));
    EXPECT_TRUE(messages.empty());
}

TEST_F(UiEngineActions, CustomLimitGoesThroughTheDialog) {
    SpeedLimitMenu menu(controller, &window);
    const auto openDialog = [&]() -> SpeedLimitDialog* {
        menu.choose(speedCustom);
        SpeedLimitDialog* dialog = nullptr;
        waitFor([&] {
            for (QWidget* w : QApplication::topLevelWidgets()) {
                if (auto* d = qobject_cast<SpeedLimitDialog*>(w); d && d->isVisible()) {
                    dialog = d;
                }
            }
            return dialog != nullptr;
        });
        return dialog;
    };

    QPointer<SpeedLimitDialog> dialog = openDialog();
    ASSERT_TRUE(dialog);
    EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Speed limit for all downloads"));
    for (auto* button : dialog->findChildren<QPushButton*>()) {
        EXPECT_NE(button->text(), QStringLiteral("No limit"));
    }
    dialog->reject();  // cancelled: nothing changes
    QCoreApplication::processEvents();
    EXPECT_FALSE(controller.settings().limit_speed);

    dialog = openDialog();
    ASSERT_TRUE(dialog);
    dialog->field()->setText(QStringLiteral("300"));
    QTest::keyClick(dialog->field(), Qt::Key_Return);
    EXPECT_TRUE(waitFor([&] { return controller.settings().limit_speed; }));
    EXPECT_EQ(controller.settings().speed_limit, 300 * 1024);
}

TEST_F(UiEngineActions, SchedulerFaceAndStatusFollowTheSchedule) {
    SchedulerButton scheduler(controller, &window);
    EXPECT_FALSE(scheduler.scheduleOn());
    controller.updateSchedule(copyWith(controller.settings().schedule, {.enabled = true}));
    scheduler.refresh();
    EXPECT_TRUE(scheduler.scheduleOn());
    EXPECT_TRUE(scheduler.isChecked());
    EXPECT_TRUE(statusBarTexts(controller).middle.contains(QStringLiteral("  ·  schedule ")));
    controller.updateSchedule(copyWith(controller.settings().schedule, {.enabled = false}));
    scheduler.refresh();
    EXPECT_FALSE(scheduler.scheduleOn());
    ASSERT_TRUE(waitFor([&] { return !controller.settingsChanging(); }));
    EXPECT_FALSE(api::getSettings()->schedule.enabled);
}

TEST_F(UiEngineActions, RemovingManyDownloadsRefreshesTheScreensOnce) {
    addPaused({QStringLiteral("r1.bin"), QStringLiteral("r2.bin"), QStringLiteral("r3.bin"),
               QStringLiteral("r4.bin"), QStringLiteral("r5.bin")});
    controller.selectAllVisible();
    // The screens refresh on each notification of the controller.
    int notified = 0;
    QObject watch;  // ends the connection with the test, before the fixture's own teardown
    QObject::connect(&controller, &DownloadsController::changed, &watch, [&] { ++notified; });
    QPointer<QMessageBox> box = confirmRemove(&window, controller, controller.selectedItems());
    ASSERT_TRUE(box);
    buttonNamed(box, QStringLiteral("Remove"))->click();
    EXPECT_EQ(notified, 1);
    EXPECT_TRUE(controller.selection().isEmpty());
    EXPECT_TRUE(waitFor([&] { return controller.items().empty(); }));
    EXPECT_TRUE(messages.empty());
}

TEST_F(UiEngineActions, OnlyTheNewestListWaitingForTheUiReachesTheController) {
    int lists = 0;
    QObject watch;  // ends the connection with the test, before the fixture's own teardown
    QObject::connect(&controller, &DownloadsController::changed, &watch, [&] { ++lists; });
    const auto posted = [] {
        return PortRegistry::instance().counts().taken;
    };
    // The UI thread adds downloads without running its event loop, as when it is busy: the
    // engine posts a list after the changes (at most one per 200 ms) all the same.
    const std::int64_t before = posted();
    int added = 0;
    QElapsedTimer held;
    held.start();
    while (posted() - before < 3 && held.elapsed() < 30000) {
        const QString url = QStringLiteral("http://127.0.0.1:9/held-%1.bin").arg(added);
        ASSERT_TRUE(api::addDownload(url, std::nullopt, std::nullopt, StartMode::paused,
                                     DownloadKind::file, {})
                        .has_value());
        ++added;
        QThread::msleep(150);
    }
    ASSERT_GE(posted() - before, 3);
    // Until the list of the last change has come too.
    std::int64_t seen = posted();
    QElapsedTimer quiet;
    quiet.start();
    while (quiet.elapsed() < 1000) {
        QThread::msleep(50);
        if (posted() != seen) {
            seen = posted();
            quiet.restart();
        }
    }
    testing::settle(300);
    EXPECT_EQ(lists, 1);
    EXPECT_EQ(controller.items().size(), static_cast<std::size_t>(added));
}

}  // namespace
}  // namespace quillmar::ui
