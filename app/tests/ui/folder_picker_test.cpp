// The folder picker: it opens over a download's folder of 50,000 files with the folders in it
// listed and no file read (Qt's file dialog looked at every file on the UI thread and froze the
// window for seconds; bench/picker_bench.cpp measures both), it reads folders off the window's
// thread, so that a mount that stops answering holds up only the reading, it walks folders by
// mouse and keyboard, makes one, and refuses what is no folder and what cannot be read.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

#include <fcntl.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "app/src/controller/downloads_controller.hpp"
#include "app/src/ui/dialog_pickers.hpp"
#include "app/src/ui/folder_picker.hpp"
#include "app/src/ui/item_dialogs.hpp"
#include "app/tests/ui/ui_test_support.hpp"
#include "tests/support/disk_image.hpp"

namespace quillmar::ui {
namespace {

using test_support::visibleWindow;
using test_support::waitFor;

// Waits for the listing the picker asked for.
bool listed(const FolderPicker* picker) {
    return waitFor([&] { return !picker->loading(); });
}

QModelIndex rowNamed(const FolderPicker* picker, const QString& name) {
    const auto* model = picker->folderList()->model();
    for (int row = 0; row < model->rowCount(); ++row) {
        if (model->index(row, 0).data().toString() == name) {
            return model->index(row, 0);
        }
    }
    return {};
}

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
    auto* picker = visibleWindow<FolderPicker>();
    ASSERT_NE(picker, nullptr);
    EXPECT_EQ(picker->directory(), full.path());
    ASSERT_TRUE(listed(picker));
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
    ASSERT_TRUE(listed(picker));
    EXPECT_EQ(picker->directory(), root.path());
    EXPECT_EQ(picker->listed(), QStringList{"in"});
    EXPECT_EQ(picker->pathField()->text(), root.path());

    // Into "in" (double click or Enter), up again, and back in.
    QListView* list = picker->folderList();
    emit list->activated(rowNamed(picker, QStringLiteral("in")));
    ASSERT_TRUE(listed(picker));
    EXPECT_EQ(picker->directory(), root.filePath(QStringLiteral("in")));
    EXPECT_EQ(picker->listed(), QStringList{"deep"});
    picker->findChild<QToolButton*>(QStringLiteral("upButton"))->click();
    ASSERT_TRUE(listed(picker));
    EXPECT_EQ(picker->directory(), root.path());
    emit list->activated(rowNamed(picker, QStringLiteral("in")));
    ASSERT_TRUE(listed(picker));

    // A new folder, named in place; both changes happen off the window's thread.
    QTest::mouseClick(picker->findChild<QPushButton*>(QStringLiteral("newFolderButton")),
                      Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] { return !picker->changing(); }));
    EXPECT_EQ(picker->listed(), (QStringList{"deep", "New folder"}));
    ASSERT_TRUE(list->model()->setData(rowNamed(picker, QStringLiteral("New folder")),
                                       QStringLiteral("Films")));
    ASSERT_TRUE(waitFor([&] { return !picker->changing(); }));
    EXPECT_TRUE(QFileInfo(root.filePath(QStringLiteral("in/Films"))).isDir());
    EXPECT_FALSE(QFileInfo::exists(root.filePath(QStringLiteral("in/New folder"))));
    EXPECT_EQ(picker->listed(), (QStringList{"deep", "Films"}));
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

// The list follows what is typed into the field: a stale "There is no folder" goes with the
// edit, the folder typed is listed (the field keeps the text as typed), and "New folder" is made
// in the folder the field names even when pressed before the list has followed. A folder named
// in place keeps its folder icon.
TEST(FolderPicker, TheListFollowsTheFieldAndNewFolderIsMadeWhereItNames) {
    QTemporaryDir root;
    makeFolders(root, {QStringLiteral("old/kept"), QStringLiteral("target/inside"),
                       QStringLiteral("other")});
    QWidget window;
    window.show();
    FolderPicker* picker = openFolderPicker(&window, QStringLiteral("Use this folder"),
                                            root.filePath(QStringLiteral("old")), {});
    ASSERT_NE(picker, nullptr);
    ASSERT_TRUE(listed(picker));
    QLineEdit* field = picker->pathField();
    auto* error = picker->findChild<QLabel*>(QStringLiteral("pickerError"));
    const auto type = [&](const QString& text) {
        field->setFocus();
        field->selectAll();
        QTest::keyClicks(field, text);
    };

    const QString missing = root.filePath(QStringLiteral("missing"));
    type(missing);
    QTest::keyClick(field, Qt::Key_Return);
    ASSERT_TRUE(waitFor([&] { return !picker->checking(); }));
    ASSERT_TRUE(error->isVisibleTo(picker));
    EXPECT_EQ(error->text(), QStringLiteral("There is no folder \"%1\"").arg(missing));

    const QString target = root.filePath(QStringLiteral("target"));
    type(target);
    EXPECT_FALSE(error->isVisibleTo(picker)) << "the error was about the text before the edit";
    ASSERT_TRUE(waitFor([&] { return picker->directory() == target && !picker->loading(); }));
    EXPECT_EQ(picker->listed(), QStringList{"inside"});
    EXPECT_EQ(field->text(), target);

    // Pressed before the list has followed the field.
    const QString other = root.filePath(QStringLiteral("other"));
    type(other + QLatin1Char('/'));
    ASSERT_TRUE(picker->typedAhead());
    QTest::mouseClick(picker->findChild<QPushButton*>(QStringLiteral("newFolderButton")),
                      Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] {
        return picker->directory() == other && !picker->loading() && !picker->changing() &&
               picker->listed().contains(QStringLiteral("New folder"));
    }));
    EXPECT_TRUE(QFileInfo(QDir(other).filePath(QStringLiteral("New folder"))).isDir());
    EXPECT_FALSE(QFileInfo::exists(QDir(target).filePath(QStringLiteral("New folder"))));
    EXPECT_EQ(field->text(), QDir(other).filePath(QStringLiteral("New folder")));

    // Named at once: the row keeps its icon.
    auto* model = picker->folderList()->model();
    ASSERT_TRUE(
        model->setData(rowNamed(picker, QStringLiteral("New folder")), QStringLiteral("Made")));
    ASSERT_TRUE(waitFor([&] { return !picker->changing(); }));
    ASSERT_TRUE(rowNamed(picker, QStringLiteral("Made")).isValid());
    EXPECT_FALSE(
        rowNamed(picker, QStringLiteral("Made")).data(Qt::DecorationRole).value<QIcon>().isNull());
    EXPECT_TRUE(QFileInfo(QDir(other).filePath(QStringLiteral("Made"))).isDir());

    // "New folder" with a typed folder that is not there makes nothing anywhere.
    type(missing);
    QTest::mouseClick(picker->findChild<QPushButton*>(QStringLiteral("newFolderButton")),
                      Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] { return error->isVisibleTo(picker); }));
    EXPECT_EQ(error->text(), QStringLiteral("There is no folder \"%1\"").arg(missing));
    EXPECT_EQ(picker->directory(), other);
    EXPECT_EQ(picker->listed(), QStringList{"Made"});
    picker->reject();
}

// A folder of 20,000 folders is read off the window's thread: the picker answers at once, says
// it is reading, and the list arrives as an event.
TEST(FolderPicker, ABigFolderOfFoldersIsReadOffTheWindowsThread) {
    QTemporaryDir full;
    ASSERT_TRUE(full.isValid());
    const std::string base = QFile::encodeName(full.path()).toStdString() + "/album-";
    for (int i = 0; i < 20000; ++i) {
        ASSERT_EQ(::mkdir((base + std::to_string(100000 + i)).c_str(), 0755), 0);
    }
    QWidget window;
    window.show();
    FolderPicker* picker =
        openFolderPicker(&window, QStringLiteral("Use this folder"), full.path(), {});
    ASSERT_NE(picker, nullptr);
    // Back from opening before the folder was read: nothing of it can be listed yet, since
    // the listing comes only through the event loop.
    EXPECT_TRUE(picker->loading());
    EXPECT_TRUE(picker->listed().isEmpty());
    auto* status = picker->findChild<QLabel*>(QStringLiteral("folderStatus"));
    ASSERT_NE(status, nullptr);
    EXPECT_TRUE(status->isVisibleTo(picker));
    EXPECT_EQ(status->text(), QStringLiteral("Reading the folder…"));
    QTest::keyClicks(picker->pathField(), QStringLiteral("/x"));  // the window takes keys

    ASSERT_TRUE(listed(picker));
    EXPECT_EQ(picker->folderList()->model()->rowCount(), 20000);
    EXPECT_EQ(picker->listed().constFirst(), QStringLiteral("album-100000"));
    EXPECT_EQ(picker->listed().constLast(), QStringLiteral("album-119999"));
    EXPECT_FALSE(status->isVisibleTo(picker));
    picker->reject();
}

// Tab into the list chooses nothing; the arrows choose; Backspace and Alt+Up go up.
TEST(FolderPicker, TheKeyboardChoosesOnlyWhereThePersonMovesAndGoesUp) {
    QTemporaryDir root;
    makeFolders(root, {QStringLiteral("in/alpha"), QStringLiteral("in/beta")});
    const QString in = root.filePath(QStringLiteral("in"));
    QWidget window;
    window.show();
    std::optional<QString> picked;
    FolderPicker* picker = openFolderPicker(&window, QStringLiteral("Use this folder"), in,
                                            [&](const QString& folder) { picked = folder; });
    ASSERT_NE(picker, nullptr);
    picker->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(picker));
    ASSERT_TRUE(listed(picker));
    QListView* list = picker->folderList();

    picker->pathField()->setFocus(Qt::TabFocusReason);
    QTest::keyClick(picker->pathField(), Qt::Key_Tab);
    ASSERT_EQ(QApplication::focusWidget(), list);
    EXPECT_EQ(picker->pathField()->text(), in);
    QTest::keyClick(list, Qt::Key_Down);
    EXPECT_EQ(picker->pathField()->text(), root.filePath(QStringLiteral("in/beta")));
    QTest::keyClick(list, Qt::Key_Up);
    EXPECT_EQ(picker->pathField()->text(), root.filePath(QStringLiteral("in/alpha")));

    QTest::keyClick(list, Qt::Key_Backspace);
    ASSERT_TRUE(listed(picker));
    EXPECT_EQ(picker->directory(), root.path());
    EXPECT_EQ(picker->pathField()->text(), root.path());
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Up, Qt::AltModifier);
    ASSERT_TRUE(listed(picker));
    EXPECT_EQ(picker->directory(), QFileInfo(root.path()).path());

    // Tab through the list to the confirm button picks the folder shown, not the list's first.
    picker->setDirectory(in);
    ASSERT_TRUE(listed(picker));
    picker->pathField()->setFocus(Qt::TabFocusReason);
    for (int i = 0; i < 8 && QApplication::focusWidget() != picker->acceptButton(); ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    }
    ASSERT_EQ(QApplication::focusWidget(), picker->acceptButton());
    QTest::keyClick(picker->acceptButton(), Qt::Key_Space);
    ASSERT_TRUE(waitFor([&] { return picked.has_value(); }));
    EXPECT_EQ(picked, in);
}

TEST(FolderPicker, StartFolderFromHomeAndNamesThatAreNoText) {
    QTemporaryDir root;
    makeFolders(root, {QStringLiteral("Downloads/Video/plain")});
    const QByteArray home = qgetenv("HOME");
    qputenv("HOME", QFile::encodeName(root.path()));
    const QString video = root.filePath(QStringLiteral("Downloads/Video"));
    // A name in Latin-1 bytes, not UTF-8 text.
    ASSERT_EQ(::mkdir((QFile::encodeName(video) + "/caf\xe9").constData(), 0755), 0);
    QWidget window;
    window.show();
    FolderPicker* picker = openFolderPicker(&window, QStringLiteral("Use this folder"),
                                            QStringLiteral("~/Downloads/Video"), {});
    qputenv("HOME", home);
    ASSERT_NE(picker, nullptr);
    ASSERT_TRUE(listed(picker));
    EXPECT_EQ(picker->directory(), video);
    // Listed, so that it is not missing, but it cannot be chosen.
    const QString shown = QStringLiteral("caf") + QChar(0xFFFD);
    EXPECT_EQ(picker->listed(), (QStringList{shown, QStringLiteral("plain")}));
    const QModelIndex odd = rowNamed(picker, shown);
    ASSERT_TRUE(odd.isValid());
    EXPECT_FALSE(odd.flags().testFlag(Qt::ItemIsEnabled));
    EXPECT_FALSE(odd.data(Qt::ToolTipRole).toString().isEmpty());
    picker->reject();
    // Qt cannot name it to remove it with the temporary folder.
    EXPECT_EQ(::rmdir((QFile::encodeName(video) + "/caf\xe9").constData()), 0);
}

TEST(FolderPicker, EscapeWhileNamingTakesTheNewFolderAway) {
    QTemporaryDir root;
    makeFolders(root, {QStringLiteral("kept")});
    QWidget window;
    window.show();
    FolderPicker* picker =
        openFolderPicker(&window, QStringLiteral("Use this folder"), root.path(), {});
    ASSERT_NE(picker, nullptr);
    picker->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(picker));
    ASSERT_TRUE(listed(picker));
    QTest::mouseClick(picker->findChild<QPushButton*>(QStringLiteral("newFolderButton")),
                      Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] { return !picker->changing(); }));
    ASSERT_TRUE(QFileInfo(root.filePath(QStringLiteral("New folder"))).isDir());
    auto* editor = picker->folderList()->findChild<QLineEdit*>();
    ASSERT_NE(editor, nullptr);
    QTest::keyClick(editor, Qt::Key_Escape);
    ASSERT_TRUE(waitFor([&] { return !picker->changing(); }));
    EXPECT_FALSE(QFileInfo::exists(root.filePath(QStringLiteral("New folder"))));
    EXPECT_EQ(picker->listed(), QStringList{"kept"});
    EXPECT_TRUE(picker->isVisible());  // the Escape ended the naming, not the picker
    picker->reject();
}

// While it lives, folders are read with the file-system identity of "nobody" instead of root,
// which reads every folder whatever its mode: on Linux that identity is the thread's own, and
// the picker's reading threads take it from the window's thread that starts them.
class ReadingAsNobody {
  public:
    static constexpr uid_t nobody = 65534;
    ReadingAsNobody() {
        if (::geteuid() == 0) {
            ::setfsuid(nobody);
            switched_ = true;
        }
    }
    ~ReadingAsNobody() {
        if (switched_) {
            ::setfsuid(0);
        }
    }
    ReadingAsNobody(const ReadingAsNobody&) = delete;
    ReadingAsNobody& operator=(const ReadingAsNobody&) = delete;
    // Whether folders are now read as someone whom a folder's mode can stop.
    bool inEffect() const {
        // An invalid identity changes nothing and tells the one in effect.
        return ::geteuid() != 0 || ::setfsuid(static_cast<uid_t>(-1)) == static_cast<int>(nobody);
    }

  private:
    bool switched_ = false;
};

// A folder of mode 000: going into it says it cannot be read, and the confirm button refuses it
// with the reason.
TEST(FolderPicker, AFolderThatCannotBeReadSaysSoAndIsNotPicked) {
    QTemporaryDir root;
    makeFolders(root, {QStringLiteral("locked/inside"), QStringLiteral("open")});
    const QByteArray locked = QFile::encodeName(root.filePath(QStringLiteral("locked")));
    // Others may look into the temporary folder, not into "locked".
    ASSERT_EQ(::chmod(QFile::encodeName(root.path()).constData(), 0755), 0);
    ASSERT_EQ(::chmod(locked.constData(), 0), 0);
    QWidget window;
    window.show();
    std::optional<QString> picked;
    {
        ReadingAsNobody nobody;
        ASSERT_TRUE(nobody.inEffect());
        FolderPicker* picker =
            openFolderPicker(&window, QStringLiteral("Use this folder"), root.path(),
                             [&](const QString& folder) { picked = folder; });
        ASSERT_NE(picker, nullptr);
        ASSERT_TRUE(listed(picker));
        EXPECT_EQ(picker->listed(), (QStringList{"locked", "open"}));

        // Into it with the keyboard, as a person does.
        QListView* list = picker->folderList();
        list->setFocus(Qt::TabFocusReason);
        list->setCurrentIndex(rowNamed(picker, QStringLiteral("locked")));
        QTest::keyClick(list, Qt::Key_Return);
        ASSERT_TRUE(listed(picker));
        EXPECT_EQ(picker->directory(), QFile::decodeName(locked));
        ASSERT_TRUE(picker->readError().has_value());
        EXPECT_TRUE(picker->listed().isEmpty());
        auto* status = picker->findChild<QLabel*>(QStringLiteral("folderStatus"));
        ASSERT_NE(status, nullptr);
        EXPECT_TRUE(status->isVisibleTo(picker));
        EXPECT_TRUE(status->text().contains(QStringLiteral("cannot be read")))
            << status->text().toStdString();
        picker->grab().save(test_support::screenshot("folder_picker_unreadable.png"));

        // The confirm button refuses it and says why; the picker stays.
        EXPECT_EQ(picker->chosen(), QFile::decodeName(locked));
        QTest::mouseClick(picker->acceptButton(), Qt::LeftButton);
        ASSERT_TRUE(waitFor([&] { return !picker->checking(); }));
        auto* error = picker->findChild<QLabel*>(QStringLiteral("pickerError"));
        ASSERT_NE(error, nullptr);
        EXPECT_TRUE(error->isVisibleTo(picker));
        EXPECT_TRUE(error->text().contains(QStringLiteral("cannot be read")))
            << error->text().toStdString();
        EXPECT_FALSE(picked.has_value());
        EXPECT_TRUE(picker->isVisible());
        picker->reject();
    }
    ASSERT_EQ(::chmod(locked.constData(), 0755), 0);
}

// A mount that stops answering (its FUSE driver stopped) holds up only the picker's reading and
// its look at the chosen folder: the window handles what is posted to it meanwhile. Once the
// mount answers again, the confirm pressed meanwhile picks the folder.
TEST(FolderPicker, AMountThatStopsAnsweringDoesNotHoldUpTheWindow) {
    test::DiskImage disk(test::DiskKind::ext2_fuse, 8 << 20);
    if (!disk.mounted()) {
        GTEST_SKIP() << disk.why();
    }
    std::filesystem::create_directories(disk / "films");
    const QString folder = QFile::decodeName((disk / "films").c_str());
    ASSERT_TRUE(disk.stop_answering());
    // Should the window wait for the mount after all, the mount answers again after a while,
    // so that the test fails (below) instead of waiting for ever.
    std::mutex lock;
    std::condition_variable wake;
    bool finished = false;
    bool released = false;
    std::thread rescue([&] {
        std::unique_lock held(lock);
        if (!wake.wait_for(held, std::chrono::seconds(30), [&] { return finished; })) {
            released = true;
            disk.answer();
        }
    });
    const auto mountAnswers = [&] {
        {
            const std::lock_guard held(lock);
            finished = true;
        }
        wake.notify_all();
        rescue.join();
        disk.answer();
    };
    // Whether the window handles an event posted now, while the mount is still stopped.
    const auto answersMeanwhile = [&](QObject* receiver) {
        bool handled = false;
        bool whileStopped = false;
        QMetaObject::invokeMethod(
            receiver,
            [&] {
                handled = true;
                const std::lock_guard held(lock);
                whileStopped = !released;
            },
            Qt::QueuedConnection);
        for (int round = 0; round < 100 && !handled; ++round) {
            QCoreApplication::processEvents();
        }
        return handled && whileStopped;
    };

    QWidget window;
    window.show();
    std::optional<QString> picked;
    FolderPicker* picker = openFolderPicker(&window, QStringLiteral("Use this folder"), folder,
                                            [&](const QString& chosen) { picked = chosen; });
    ASSERT_NE(picker, nullptr);
    EXPECT_TRUE(answersMeanwhile(picker));
    EXPECT_TRUE(picker->loading());
    auto* status = picker->findChild<QLabel*>(QStringLiteral("folderStatus"));
    ASSERT_NE(status, nullptr);
    EXPECT_EQ(status->text(), QStringLiteral("Reading the folder…"));
    QTest::mouseClick(picker->acceptButton(), Qt::LeftButton);
    EXPECT_TRUE(answersMeanwhile(picker));
    EXPECT_TRUE(picker->checking());
    EXPECT_FALSE(picked.has_value());

    mountAnswers();
    // The picker closes as it picks.
    ASSERT_TRUE(waitFor([&] { return picked.has_value(); }));
    EXPECT_EQ(picked, folder);
}

}  // namespace
}  // namespace quillmar::ui
