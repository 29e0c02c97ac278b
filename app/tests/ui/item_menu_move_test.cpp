// Moving a finished download through the item menu as a person does it: a real click on the
// menu's entry (delivered through the menu's window, as the window system delivers it), the real
// folder picker answered with a folder, and then the file where the person pointed. The menu
// deletes itself once it hides; a picker that ran its own event loop from the menu's click would
// let that deletion happen while the menu's click handling is still on the stack.

#include "tests/support/test_server.hpp"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QMenu>
#include <QMouseEvent>
#include <QPointer>
#include <QTableView>
#include <QTest>
#include <QTimer>
#include <QWindow>

#include <functional>
#include <optional>

#include "app/src/api/engine_calls.hpp"
#include "app/src/controller/downloads_controller.hpp"
#include "app/src/ui/download_list.hpp"
#include "app/src/ui/download_table.hpp"
#include "app/src/ui/layouts/dashboard_cards.hpp"
#include "app/src/ui/layouts/item_list_view.hpp"
#include "app/tests/ui/engine_test_home.hpp"
#include "app/tests/ui/item_list_test_support.hpp"
#include "app/tests/ui/ui_test_support.hpp"

namespace quillmar::ui {
namespace {

using test_support::confirmFolderPicker;
using test_support::visibleWindow;
using testing::engineHome;
using testing::waitUntil;

class ItemMenuMove : public testing::StartedController {
  protected:
    // A download the engine has fetched to the end from the loopback server.
    std::optional<DownloadItem> finished(const char* name) {
        const std::string path = std::string("/") + name;
        server.serve_generated(path, 40000, 3);
        auto id = api::addDownload(QString::fromStdString(server.url(path)), std::nullopt,
                                   engineHome().downloads, StartMode::now, DownloadKind::file, {});
        if (!id) {
            return std::nullopt;
        }
        if (!waitUntil([&] { return item(*id) && item(*id)->status == DownloadStatus::completed; },
                       20000)) {
            return std::nullopt;
        }
        return item(*id);
    }

    std::optional<DownloadItem> item(std::int64_t id) const {
        for (const DownloadItem& listed : controller.items()) {
            if (listed.id == id) {
                return listed;
            }
        }
        return std::nullopt;
    }

    test::TestServer server;
};

TEST_F(ItemMenuMove, AFinishedDownloadMovesFromTheTableAndFromACardsMoreButton) {
    DownloadList table(controller, &window);
    QObject::connect(&controller, &DownloadsController::changed, &table, &DownloadList::refresh);
    table.resize(900, 400);
    table.refresh();
    table.show();
    ItemListView cards(controller, dashboard::CardDelegate::cardHeight, &window);
    cards.setItemDelegate(new dashboard::CardDelegate(controller, &cards));
    QObject::connect(&controller, &DownloadsController::changed, &cards, &ItemListView::refresh);
    cards.setGeometry(0, 420, 420, 260);
    cards.refresh();
    cards.show();

    struct Opener {
        const char* what;
        const char* name;
        std::function<void(const DownloadItem&)> open;
    };
    const Opener openers[] = {
        {"a right click on the table's row", "row.bin",
         [&](const DownloadItem& item) {
             QTableView* view = table.table();
             auto* model = static_cast<DownloadTableModel*>(view->model());
             for (int row = 0; row < model->rowCount(); ++row) {
                 if (model->item(row)->id == item.id) {
                     const QPoint at = view->visualRect(model->index(row, nameColumn)).center();
                     QTest::mouseClick(view->viewport(), Qt::RightButton, {}, at);
                 }
             }
         }},
        {"a card's More button", "card.bin",
         [&](const DownloadItem& item) {
             const int row = cards.listModel()->rowOf(item.id);
             QTest::mouseClick(cards.viewport(), Qt::LeftButton, {},
                               test_support::buttonPoint(cards, row, ItemPart::more));
         }},
    };
    for (const Opener& opener : openers) {
        SCOPED_TRACE(opener.what);
        const std::optional<DownloadItem> item = finished(opener.name);
        ASSERT_TRUE(item.has_value());
        const QString before = fullPath(*item);
        ASSERT_TRUE(QFileInfo(before).isFile());
        const QString target =
            engineHome().downloads + QStringLiteral("/moved-") + QString::fromLatin1(opener.name);
        ASSERT_TRUE(QDir().mkpath(target));

        opener.open(*item);
        QPointer<QMenu> menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        ASSERT_NE(menu, nullptr);
        QAction* moveEntry = nullptr;
        for (QAction* action : menu->actions()) {
            if (action->text() == QStringLiteral("Move to folder…")) {
                moveEntry = action;
            }
        }
        ASSERT_NE(moveEntry, nullptr);

        // The picker is answered from the event loop, whether or not it runs one of its own.
        QString startFolder;
        bool confirmed = false;
        QTimer answer;
        answer.setInterval(20);
        QObject::connect(&answer, &QTimer::timeout, [&] {
            if (auto* picker = visibleWindow<FolderPicker>()) {
                answer.stop();
                startFolder = picker->directory();
                confirmed = confirmFolderPicker(picker, QStringLiteral("Move here"), target);
            }
        });
        answer.start();
        // The menu deletes itself once hidden, but never under its own click: code of the menu
        // still runs when the click's handling returns (a use after free that the sanitizer
        // cannot see, since it happens inside Qt).
        bool clickReturned = false;
        bool freedUnderItsClick = false;
        QObject::connect(menu, &QObject::destroyed, [&] { freedUnderItsClick = !clickReturned; });
        const QPoint at = menu->actionGeometry(moveEntry).center();
        QTest::mousePress(menu->windowHandle(), Qt::LeftButton, {}, at);
        // The release is sent, not queued: it returns once the menu has handled it.
        QMouseEvent release(QEvent::MouseButtonRelease, at, menu->mapToGlobal(at), Qt::LeftButton,
                            Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(menu, &release);
        clickReturned = true;
        EXPECT_FALSE(freedUnderItsClick);
        ASSERT_TRUE(waitUntil([&] { return confirmed; }));
        EXPECT_EQ(startFolder, QString::fromStdString(item->save_dir));

        ASSERT_TRUE(waitUntil([&] {
            const auto now = this->item(item->id);
            return now && QString::fromStdString(now->save_dir) == target;
        }));
        const QString after = QDir(target).filePath(QString::fromStdString(item->file_name));
        EXPECT_TRUE(QFileInfo(after).isFile());
        // A copy's original goes after the row names the new place.
        EXPECT_TRUE(waitUntil([&] { return !QFileInfo::exists(before); }));
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_EQ(menu, nullptr);
        EXPECT_EQ(visibleWindow<FolderPicker>(), nullptr);
    }
    EXPECT_TRUE(messages.empty()) << messages.front().toStdString();
}

}  // namespace
}  // namespace quillmar::ui
