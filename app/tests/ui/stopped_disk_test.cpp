// What the window starts on a download's folder while that folder's mount has stopped answering
// (its FUSE driver stopped): a rename, "Show in folder", the folder picker's "New folder" and the
// Escape that takes the unnamed folder away again. Each waits off the window's thread: the window
// handles what is posted to it and the keys typed meanwhile, and shows that the action waits;
// once the mount answers, the action ends as it would have at once.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/src/controller/downloads_controller.hpp"
#include "app/src/ui/dialog_pickers.hpp"
#include "app/src/ui/download_list.hpp"
#include "app/src/ui/download_table.hpp"
#include "app/src/ui/folder_picker.hpp"
#include "app/src/ui/layouts/details_pane.hpp"
#include "app/src/ui/settings_dialog.hpp"
#include "app/tests/ui/engine_test_home.hpp"
#include "app/tests/ui/ui_test_support.hpp"
#include "tests/support/disk_image.hpp"

namespace quillmar::ui {
namespace {

using test_support::waitFor;

class UiStoppedDisk : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { testing::engineHome(); }

    void SetUp() override {
        auto started = controller.start();
        ASSERT_TRUE(started.has_value()) << errorText(started.error()).toStdString();
        window.resize(900, 600);
        typing = new QLineEdit(&window);
        typing->setObjectName(QStringLiteral("typing"));
        auto* column = new QVBoxLayout(&window);
        column->addWidget(typing);
        window.show();
    }

    void TearDown() override {
        for (const auto& item : controller.items()) {
            controller.remove(item, false);
        }
        controller.dispose();
    }

    // A paused download saved in `folder`, with its partial file there.
    std::optional<DownloadItem> addPaused(const QString& folder, const QString& name) {
        const std::size_t before = controller.items().size();
        if (testing::awaited(controller.addMany({QStringLiteral("http://127.0.0.1:9/") + name},
                                                StartMode::paused, folder)) != 1 ||
            !waitFor([&] { return controller.items().size() == before + 1; })) {
            return std::nullopt;
        }
        const DownloadItem item = controller.items().back();
        QFile part(QDir(folder).filePath(qstr(item.file_name) + QStringLiteral(".qmpart")));
        if (!part.open(QIODevice::WriteOnly)) {
            return std::nullopt;
        }
        return item;
    }

    // Whether the window's thread handles an event posted now and a key typed now, while the
    // mount is still stopped.
    bool answersMeanwhile(test::StoppedMount& mount) {
        bool handled = false;
        QMetaObject::invokeMethod(
            &window, [&] { handled = true; }, Qt::QueuedConnection);
        for (int round = 0; round < 100 && !handled; ++round) {
            QCoreApplication::processEvents();
        }
        // Typed into the field, as after a click into it.
        typing->setFocus(Qt::MouseFocusReason);
        const QString before = typing->text();
        QTest::keyClick(typing, Qt::Key_Q);
        return handled && typing->text() == before + QLatin1Char('q') && !mount.rescued();
    }

    std::vector<std::string> messages;
    DownloadsController controller{[this](const QString& text) {
        messages.push_back(text.toStdString());
    }};
    QWidget window;
    QLineEdit* typing = nullptr;
};

// One action: what is set up while the mount answers, the action started while it is stopped,
// what the window shows while it waits, and what holds once it has ended.
struct StoppedCase {
    const char* what;
    std::function<bool()> prepare;
    std::function<void()> act;
    std::function<bool()> showsWait;
    std::function<bool()> ended;
};

TEST_F(UiStoppedDisk, EveryActionOnAStoppedMountWaitsOffTheWindowsThread) {
    test::DiskImage disk(test::DiskKind::ext2_fuse, 8 << 20);
    if (!disk.mounted()) {
        GTEST_SKIP() << disk.why();
    }
    std::filesystem::create_directories(disk / "films");
    const QString folder = QFile::decodeName((disk / "films").c_str());

    DownloadList list(controller);
    QObject::connect(&controller, &DownloadsController::changed, &list, &DownloadList::refresh);
    list.refresh();
    std::optional<DownloadItem> renamed;
    // What the table's status column says for the download.
    const auto statusShown = [&](std::int64_t id) {
        auto* model = static_cast<DownloadTableModel*>(list.table()->model());
        for (int row = 0; row < model->rowCount(); ++row) {
            if (model->item(row)->id == id) {
                return model->index(row, statusColumn).data().toString();
            }
        }
        return QString();
    };

    DetailsPane pane(controller, &window);
    window.layout()->addWidget(&pane);
    pane.show();
    FolderPicker* picker = nullptr;
    const auto pickerWaitShown = [&] {
        auto* wait = picker->findChild<QLabel*>(QStringLiteral("pickerWait"));
        return picker->changing() &&
               !picker->findChild<QPushButton*>(QStringLiteral("newFolderButton"))->isEnabled() &&
               wait != nullptr && wait->isVisibleTo(picker) &&
               wait->text() == QStringLiteral("Waiting for the folder %1 to answer…").arg(folder);
    };
    const auto openPicker = [&] {
        picker = openFolderPicker(&window, QStringLiteral("Use this folder"), folder, {});
        return picker != nullptr && waitFor([&] { return !picker->loading(); });
    };
    const QString made = QDir(folder).filePath(QStringLiteral("New folder"));
    const std::string batchLink = "http://127.0.0.1:9/batch/many.bin";
    const auto batchListed = [&] {
        return std::any_of(controller.items().begin(), controller.items().end(),
                           [&](const DownloadItem& item) { return item.url == batchLink; });
    };

    const StoppedCase cases[] = {
        {"add many", [] { return true; },
         [&] {
             controller.addMany({QString::fromStdString(batchLink)}, StartMode::paused, folder);
         },
         // Nothing on screen waits: the batch dialog has closed.
         [&] { return !batchListed(); },
         [&] {
             return batchListed();
         }},
        {"rename",
         [&] {
             renamed = addPaused(folder, QStringLiteral("film.mkv"));
             return renamed.has_value();
         },
         [&] { controller.rename(*renamed, QStringLiteral("cut.mkv")); },
         [&] {
             return controller.fileWork(renamed->id) == FileWork::renaming &&
                    statusShown(renamed->id) == QStringLiteral("Renaming…");
         },
         [&] {
             const DownloadItem* now = controller.find(renamed->id);
             return !controller.fileWork(renamed->id) && now != nullptr &&
                    now->file_name == "cut.mkv" &&
                    QFileInfo::exists(QDir(folder).filePath(QStringLiteral("cut.mkv.qmpart")));
         }},
        {"show in folder",
         [&] {
             // Its file is not there yet: the look asks the mount, not the kernel's cache.
             DownloadItem item;
             item.id = 1;
             item.file_name = "not-yet.mkv";
             item.save_dir = folder.toStdString();
             item.status = DownloadStatus::paused;
             pane.setItem(item);
             return pane.folderButton()->isEnabled();
         },
         [&] { pane.folderButton()->click(); },
         [&] {
             return !pane.folderButton()->isEnabled() &&
                    pane.folderButton()->text() == QStringLiteral("Opening…");
         },
         [&] {
             return pane.folderButton()->isEnabled() &&
                    pane.folderButton()->text() == QStringLiteral("Folder");
         }},
        {"new folder", [&] { return openPicker(); },
         [&] {
             QTest::mouseClick(picker->findChild<QPushButton*>(QStringLiteral("newFolderButton")),
                               Qt::LeftButton);
         },
         [&] { return pickerWaitShown(); },
         [&] {
             return !picker->changing() && QFileInfo(made).isDir() &&
                    picker->listed().contains(QStringLiteral("New folder")) &&
                    picker->folderList()->findChild<QLineEdit*>() != nullptr;
         }},
        {"escape after new folder",
         [&] {
             // The picker of the row before is still naming its new folder.
             return picker != nullptr && picker->folderList()->findChild<QLineEdit*>() != nullptr;
         },
         [&] { QTest::keyClick(picker->folderList()->findChild<QLineEdit*>(), Qt::Key_Escape); },
         [&] {
             return pickerWaitShown() && picker->listed().contains(QStringLiteral("New folder"));
         },
         [&] {
             return !picker->changing() && !QFileInfo::exists(made) &&
                    !picker->listed().contains(QStringLiteral("New folder")) && picker->isVisible();
         }},
    };
    for (const StoppedCase& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(c.prepare());
        test::StoppedMount mount(disk);
        ASSERT_TRUE(mount.stopped());
        c.act();
        const bool live = answersMeanwhile(mount);
        const bool told = waitFor(c.showsWait, 5000);
        const bool stillLive = answersMeanwhile(mount);
        mount.answer();
        EXPECT_TRUE(live) << "the window waited for the stopped mount";
        EXPECT_TRUE(told);
        EXPECT_TRUE(stillLive);
        EXPECT_TRUE(waitFor(c.ended));
    }
    picker->reject();
    EXPECT_TRUE(messages.empty()) << messages.front();
    for (const auto& item : controller.items()) {
        if (item.url == batchLink) {
            controller.remove(item, false);
        }
    }
    // Before the disk goes: the engine lets go of the folder.
    controller.remove(*renamed, false);
}

// The download folder set to one on the stopped mount and saved (the dialog waits), then the
// toolbar's limit set: the limit is stored at once, whatever the mount does. Once the mount
// answers, a save the person cancelled leaves the old folder, and one left to run stores its
// folder; the limit stays in both.
TEST_F(UiStoppedDisk, ASettingsSaveWaitingOnTheDiskLosesNoLaterChangeAndCancelWithdrawsIt) {
    test::DiskImage disk(test::DiskKind::ext2_fuse, 8 << 20);
    if (!disk.mounted()) {
        GTEST_SKIP() << disk.why();
    }
    const Settings before = controller.settings();
    ASSERT_FALSE(before.limit_speed);
    const auto stored = [] {
        return api::getSettings().value_or(Settings{});
    };
    constexpr std::int64_t limit = 512 * 1024;
    for (const bool cancel : {true, false}) {
        SCOPED_TRACE(cancel ? "cancelled" : "left to run");
        const QString wanted = QFile::decodeName((disk / (cancel ? "cancelled" : "kept")).c_str());
        QPointer<SettingsDialog> dialog = new SettingsDialog(&window, controller);
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        dialog->show();
        auto* field = dialog->findChild<QLineEdit*>(QStringLiteral("dirField"));
        ASSERT_NE(field, nullptr);
        field->setText(wanted);

        test::StoppedMount mount(disk);
        ASSERT_TRUE(mount.stopped());
        QTest::mouseClick(dialog->findChild<QPushButton*>(QStringLiteral("saveButton")),
                          Qt::LeftButton);
        EXPECT_TRUE(dialog->saving());
        EXPECT_TRUE(mount.await_waiter(std::chrono::seconds(5)));
        if (cancel) {
            QTest::mouseClick(dialog->findChild<QPushButton*>(QStringLiteral("cancelButton")),
                              Qt::LeftButton);
            EXPECT_TRUE(dialog.isNull() || !dialog->isVisible());
        }
        EXPECT_TRUE(answersMeanwhile(mount));
        controller.setGlobalLimit(true, limit);
        EXPECT_TRUE(waitFor([&] { return stored().limit_speed && stored().speed_limit == limit; }))
            << "the limit waited for the mount";
        EXPECT_FALSE(mount.rescued());
        mount.answer();

        ASSERT_TRUE(waitFor([&] { return !controller.settingsChanging(); }, 20000));
        const Settings now = stored();
        EXPECT_EQ(now.download_dir, cancel ? before.download_dir : wanted.toStdString());
        EXPECT_TRUE(now.limit_speed);
        EXPECT_EQ(now.speed_limit, limit);
        EXPECT_EQ(controller.settings(), now);
        if (!cancel) {
            EXPECT_TRUE(waitFor([&] { return dialog.isNull() || !dialog->isVisible(); }));
        }
        // Back to where the round began.
        controller.changeSettings({.downloadDir = before.download_dir, .limitSpeed = false});
        ASSERT_TRUE(waitFor([&] { return !controller.settingsChanging(); }));
        ASSERT_EQ(stored().download_dir, before.download_dir);
    }
    EXPECT_TRUE(messages.empty()) << messages.front();
}

}  // namespace
}  // namespace quillmar::ui
