// "Open" and "Show in folder" from the main window's item menu go to xdg-open; without it on the
// search path (the package only recommends xdg-utils) the message bar says what to install
// instead of nothing happening.

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QMenu>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>

#include "app/src/controller/downloads_controller.hpp"
#include "app/src/desktop/desktop_shell.hpp"
#include "app/src/desktop/navigator.hpp"
#include "app/src/ui/download_list.hpp"
#include "app/src/ui/download_table.hpp"
#include "app/src/ui/layouts/classic.hpp"
#include "app/tests/ui/main_window.hpp"
#include "app/tests/ui/ui_test_support.hpp"

namespace quillmar::ui {
namespace {

using test_support::MainWindow;
using test_support::waitFor;

// Each test gets a temporary root with three folders: "with" holds an executable script named
// xdg-open, "without" stays empty, and "files" holds an empty report.pdf. PATH is saved in SetUp
// and put back in TearDown because every case replaces it.
class OpenWithDesktop : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(temp_.isValid());
        const QDir root(temp_.path());
        root.mkpath(QStringLiteral("with"));
        root.mkpath(QStringLiteral("without"));
        root.mkpath(QStringLiteral("files"));
        // The stand-in xdg-open writes its arguments, one line per start.
        const QString script = root.filePath(QStringLiteral("with/xdg-open"));
        QFile file(script);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        // The script appends all its arguments as one line to the record file, so each start
        // leaves exactly one line for opened() to compare, and a start with two arguments would
        // show as one line with a space.
        file.write(QStringLiteral("#!/bin/sh\necho \"$@\" >> '%1'\n").arg(record()).toUtf8());
        file.close();
        // The execute bit is what lets the shell start the script by name from the search path.
        QFile::setPermissions(script, QFile::ReadOwner | QFile::ExeOwner);
        QFile done(root.filePath(QStringLiteral("files/report.pdf")));
        // The file only has to exist; opening it for writing creates it empty, and the QFile
        // closes it when it goes out of scope.
        ASSERT_TRUE(done.open(QIODevice::WriteOnly));
        path_ = qgetenv("PATH");
    }
    void TearDown() override { qputenv("PATH", path_); }

    QString record() const { return temp_.filePath(QStringLiteral("opened")); }
    QString folder(const char* name) const { return temp_.filePath(QString::fromLatin1(name)); }
    QStringList opened() const {
        QFile file(record());
        // A missing record file means xdg-open has not run yet, which reads as an empty list; the
        // trailing newline's empty piece is dropped.
        if (!file.open(QIODevice::ReadOnly)) {
            return {};
        }
        return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }

    QTemporaryDir temp_;
    QByteArray path_;
};

TEST_F(OpenWithDesktop, OpenAndShowInFolderSayWhatToInstallWithoutXdgOpen) {
    const QString files = folder("files");
    struct Case {
        const char* entry;
        const char* path;  // the search path's folder
        QString opens;     // what xdg-open gets; empty: the message shows
    };
    const Case cases[] = {
        {"Open", "with", files + QStringLiteral("/report.pdf")},
        {"Show in folder", "with", files},
        {"Open", "without", QString()},
        {"Show in folder", "without", QString()},
    };
    DownloadItem done;
    done.id = 1;
    done.file_name = "report.pdf";
    done.url = "https://example.com/report.pdf";
    done.save_dir = files.toStdString();
    done.status = DownloadStatus::completed;
    // Its file is gone: the folder that would hold it opens, without the file manager's bus.
    DownloadItem paused = done;
    paused.id = 2;
    paused.file_name = "missing";
    paused.status = DownloadStatus::paused;

    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.entry) + " " + c.path);
        // Removing the record before each case keeps a line from an earlier case from satisfying
        // this case's wait.
        QFile::remove(record());
        // The search path holds only one folder, so in the "without" cases no xdg-open can be
        // found anywhere.
        qputenv("PATH", folder(c.path).toUtf8());
        DownloadsController controller([](const QString&) {});
        controller.onUpdate({done, paused});
        MainWindow main(controller, AppLayout::classic);
        main.show(QSize(1280, 760));
        // "Open" acts on the completed item 1, whose file exists; "Show in folder" acts on the
        // paused item 2, whose file does not.
        const std::int64_t id = QLatin1String(c.entry) == QLatin1String("Open") ? 1 : 2;
        controller.select(id);

        QTableView* view = main.layoutAs<ClassicLayout>()->list()->table();
        auto* model = static_cast<DownloadTableModel*>(view->model());
        int row = 0;
        // The row is found by id rather than by position, since the model's row order need not
        // match the update order.
        while (row < model->rowCount() && model->item(row)->id != id) {
            ++row;
        }
        ASSERT_LT(row, model->rowCount());
        // A right-click on the item's name cell brings up its context menu as the active popup.
        QTest::mouseClick(view->viewport(), Qt::RightButton, {},
                          view->visualRect(model->index(row, nameColumn)).center());
        auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        ASSERT_NE(menu, nullptr);
        QAction* entry = nullptr;
        // An exact text match is needed; if several actions matched, the last one is kept.
        for (QAction* action : menu->actions()) {
            if (action->text() == QLatin1String(c.entry)) {
                entry = action;
            }
        }
        ASSERT_NE(entry, nullptr);
        QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(entry).center());

        Navigator* bar = main.page()->messenger();
        if (c.opens.isEmpty()) {
            // Failing cases wait up to 3 seconds for the message bar; succeeding cases wait up to
            // 5 seconds for the script's line.
            ASSERT_TRUE(waitFor([&] { return !bar->currentMessage().isEmpty(); }, 3000));
            EXPECT_EQ(bar->currentMessage(), noDesktopOpenerText());
            EXPECT_TRUE(bar->currentMessage().contains(QStringLiteral("xdg-utils")));
            main.window().grab().save(test_support::screenshot("open_without_xdg_open.png"));
        } else {
            ASSERT_TRUE(waitFor([&] { return !opened().isEmpty(); }, 5000));
            // Exactly one line means one start with the expected argument: the full file path for
            // "Open", the folder for "Show in folder".
            EXPECT_EQ(opened(), QStringList{c.opens});
            EXPECT_TRUE(bar->currentMessage().isEmpty());
        }
        // Deletes the widgets this case scheduled for deletion before the next case builds its own
        // window.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

}  // namespace
}  // namespace quillmar::ui
