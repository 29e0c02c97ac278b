// The folder picker: it opens over a download's folder of 50,000 files with the folders in it
// listed at once and no file read (Qt's file dialog looked at every file on the UI thread and froze
// the window for seconds; bench/picker_bench.cpp measures both), and it walks folders, makes one,
// and refuses what is no folder.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

#include <fcntl.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "app/src/controller/downloads_controller.hpp"
#include "app/src/ui/dialog_pickers.hpp"
#include "app/src/ui/folder_picker.hpp"
#include "app/src/ui/item_dialogs.hpp"
#include "app/tests/ui/ui_test_support.hpp"

namespace quillmar::ui {
namespace {

using test_support::visibleWindow;

void makeFolders(const QTemporaryDir& root, const QStringList& names) {
    for (const QString& name : names) {
        ASSERT_TRUE(QDir(root.path()).mkpath(name));
    }
}

TEST(FolderPicker, MovePickerOverAFullFolderListsItsFoldersAsItOpens) {
    QTemporaryDir full;
    ASSERT_TRUE(full.isValid());
    const std::string base = QFile::encodeName(full.path()).toStdString() + "/clip-";
    for (int i = 0; i < 50000; ++i) {
        const int fd = ::open((base + std::to_string(i) + ".mp4").c_str(),
                              O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        ::close(fd);
    }
    makeFolders(full, {QStringLiteral("b"), QStringLiteral("a10"), QStringLiteral("a9"),
                       QStringLiteral(".hidden")});
    QWidget window;
    window.resize(900, 700);
    window.show();
    DownloadsController controller([](const QString&) {});
    DownloadItem idle;
    idle.id = 1;
    idle.file_name = "clip-1.mp4";
    idle.save_dir = full.path().toStdString();
    idle.status = DownloadStatus::completed;

    chooseMoveFolder(&window, controller, {idle});
    // Without a turn of the event loop: nothing is left to load in the background.
    auto* picker = visibleWindow<FolderPicker>();
    ASSERT_NE(picker, nullptr);
    EXPECT_EQ(picker->directory(), full.path());
    EXPECT_EQ(picker->listed(), (QStringList{"a10", "a9", "b"}));
    EXPECT_TRUE(picker->findChildren<QFileSystemModel*>().isEmpty());
    picker->grab().save(test_support::screenshot("folder_picker.png"));
    picker->reject();
}

TEST(FolderPicker, WalksFoldersMakesOneAndRefusesWhatIsNoFolder) {
    QTemporaryDir root;
    makeFolders(root, {QStringLiteral("in/deep")});
    QFile(root.filePath(QStringLiteral("a file"))).open(QIODevice::WriteOnly);
    QWidget window;
    window.show();
    std::optional<QString> picked;
    // A start folder that went away opens the nearest one still there.
    FolderPicker* picker = openFolderPicker(&window, QStringLiteral("Use this folder"),
                                            root.filePath(QStringLiteral("gone/too")),
                                            [&](const QString& folder) { picked = folder; });
    ASSERT_NE(picker, nullptr);
    EXPECT_EQ(picker->directory(), root.path());
    EXPECT_EQ(picker->listed(), QStringList{"in"});
    EXPECT_EQ(picker->pathField()->text(), root.path());

    // Into "in" (double click or Enter), up again, and back in.
    auto* list = picker->findChild<QListWidget*>(QStringLiteral("folderList"));
    emit list->itemActivated(list->item(0));
    EXPECT_EQ(picker->directory(), root.filePath(QStringLiteral("in")));
    EXPECT_EQ(picker->listed(), QStringList{"deep"});
    picker->findChild<QToolButton*>(QStringLiteral("upButton"))->click();
    EXPECT_EQ(picker->directory(), root.path());
    emit list->itemActivated(list->item(0));

    // A new folder, named in place.
    QTest::mouseClick(picker->findChild<QPushButton*>(QStringLiteral("newFolderButton")),
                      Qt::LeftButton);
    EXPECT_EQ(picker->listed(), (QStringList{"deep", "New folder"}));
    list->findItems(QStringLiteral("New folder"), Qt::MatchExactly)
        .constFirst()
        ->setText(QStringLiteral("Films"));
    EXPECT_TRUE(QFileInfo(root.filePath(QStringLiteral("in/Films"))).isDir());
    EXPECT_EQ(picker->pathField()->text(), root.filePath(QStringLiteral("in/Films")));

    // What is no folder stays in the picker with the reason.
    auto* error = picker->findChild<QLabel*>(QStringLiteral("pickerError"));
    const struct {
        QString typed;
        QString error;
    } refused[] = {
        {QStringLiteral("relative/dir"), QStringLiteral("Write the folder as a full path, "
                                                        "starting with /")},
        {root.filePath(QStringLiteral("a file")),
         QStringLiteral("There is no folder \"%1\"").arg(root.filePath(QStringLiteral("a file")))},
    };
    for (const auto& c : refused) {
        EXPECT_FALSE(
            test_support::confirmFolderPicker(picker, QStringLiteral("Save here"), c.typed));
        ASSERT_TRUE(
            test_support::confirmFolderPicker(picker, QStringLiteral("Use this folder"), c.typed));
        EXPECT_TRUE(picker->isVisible());
        EXPECT_TRUE(error->isVisibleTo(picker));
        EXPECT_EQ(error->text(), c.error);
        EXPECT_FALSE(picked.has_value());
    }
    ASSERT_TRUE(test_support::confirmFolderPicker(picker, QStringLiteral("Use this folder"),
                                                  root.filePath(QStringLiteral("in/Films/"))));
    EXPECT_EQ(picked, root.filePath(QStringLiteral("in/Films")));
}

}  // namespace
}  // namespace quillmar::ui
