// The table's and the item menu's actions against the real engine library with an open manager:
// a double click, Enter or a menu entry must change the download in the engine, and the list the
// engine pushes back shows it. The downloads point at a loopback socket that listens and never
// answers (connections wait in its backlog), so a resumed download stays running until it is
// paused.

#include <gtest/gtest.h>

#include <QAction>
#include <QCoreApplication>
#include <QDir>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QTableView>
#include <QTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>

#include "app/src/api/engine_calls.hpp"
#include "app/src/api/engine_lib.hpp"
#include "app/src/controller/downloads_controller.hpp"
#include "app/src/ui/download_list.hpp"
#include "app/src/ui/download_table.hpp"
#include "app/src/ui/speed_limit_dialog.hpp"
#include "app/tests/ui/engine_test_home.hpp"
#include "app/tests/ui/ui_test_support.hpp"

namespace quillmar::ui {
namespace {

using test_support::buttonWithText;
using test_support::waitFor;

bool running(DownloadStatus status) {
    return status == DownloadStatus::queued || status == DownloadStatus::downloading;
}

class DownloadActions : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(testing::openEngine(home));

        listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(listener, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ASSERT_EQ(::listen(listener, 64), 0);
        socklen_t length = sizeof address;
        ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
        port = ntohs(address.sin_port);
        ASSERT_TRUE(controller.start().has_value());
    }

    void TearDown() override {
        controller.dispose();
        testing::stopEngine();
        if (listener >= 0) {
            ::close(listener);
        }
    }

    QString link(const char* name) const {
        return QStringLiteral("http://127.0.0.1:%1/%2").arg(port).arg(name);
    }
    std::optional<DownloadItem> find(std::int64_t id) const {
        for (const auto& item : controller.items()) {
            if (item.id == id) {
                return item;
            }
        }
        return std::nullopt;
    }
    bool statusIs(std::int64_t id, const std::function<bool(DownloadStatus)>& test) const {
        auto item = find(id);
        return item && test(item->status);
    }
    QAction* entry(QMenu* menu, const QString& text) {
        for (QAction* action : menu->actions()) {
            if (action->text() == text) {
                return action;
            }
        }
        return nullptr;
    }

    testing::EngineHome home;
    int listener = -1;
    int port = 0;
    std::vector<std::string> messages;
    DownloadsController controller{[this](const QString& text) {
        messages.push_back(text.toStdString());
    }};
};

TEST_F(DownloadActions, DoubleClicksAndMenuEntriesReachTheEngine) {
    ASSERT_EQ(testing::awaited(controller.addMany({link("a.bin"), link("b.bin"), link("c.bin")},
                                                  StartMode::paused, std::nullopt)),
              3);
    ASSERT_TRUE(waitFor([&] {
        return controller.items().size() == 3 &&
               std::all_of(
                   controller.items().begin(), controller.items().end(),
                   [](const DownloadItem& i) { return i.status == DownloadStatus::paused; });
    }));
    std::vector<std::int64_t> ids;
    for (const auto& item : controller.items()) {
        ids.push_back(item.id);
    }
    const std::int64_t a = ids[0], b = ids[1], c = ids[2];

    DownloadList list(controller);
    QObject::connect(&controller, &DownloadsController::changed, &list, &DownloadList::refresh);
    list.refresh();
    list.resize(1000, 400);
    list.show();
    QTableView* view = list.table();
    auto* model = static_cast<DownloadTableModel*>(view->model());
    auto pointOf = [&](std::int64_t id) {
        for (int row = 0; row < model->rowCount(); ++row) {
            if (model->item(row)->id == id) {
                return view->visualRect(model->index(row, nameColumn)).center();
            }
        }
        return QPoint(-1, -1);
    };
    auto menuOn = [&](std::int64_t id) {
        QTest::mousePress(view->viewport(), Qt::RightButton, {}, pointOf(id));
        return view->findChild<QMenu*>(QStringLiteral("itemMenu"));
    };

    // A double click resumes a paused download, and a second one pauses it again.
    QTest::mouseDClick(view->viewport(), Qt::LeftButton, {}, pointOf(a));
    ASSERT_TRUE(waitFor([&] { return statusIs(a, running); }));
    QTest::mouseDClick(view->viewport(), Qt::LeftButton, {}, pointOf(a));
    ASSERT_TRUE(
        waitFor([&] { return statusIs(a, [](auto s) { return s == DownloadStatus::paused; }); }));

    // Enter on the keyboard's row (the one clicked last) acts as a double click.
    view->setFocus(Qt::TabFocusReason);
    ASSERT_EQ(model->item(static_cast<DownloadTableView*>(view)->keyboardRow())->id, a);
    QTest::keyClick(view, Qt::Key_Return);
    ASSERT_TRUE(waitFor([&] { return statusIs(a, running); }));
    QTest::keyClick(view, Qt::Key_Enter);
    ASSERT_TRUE(
        waitFor([&] { return statusIs(a, [](auto s) { return s == DownloadStatus::paused; }); }));

    // "Add to schedule" on a selection of two paused downloads schedules both.
    controller.select(b);
    controller.select(c, true);
    QMenu* menu = menuOn(b);
    ASSERT_NE(menu, nullptr);
    ASSERT_NE(entry(menu, QStringLiteral("Add to schedule")), nullptr);
    entry(menu, QStringLiteral("Add to schedule"))->trigger();
    menu->hide();
    auto scheduled = [](DownloadStatus s) {
        return s == DownloadStatus::scheduled;
    };
    ASSERT_TRUE(waitFor([&] { return statusIs(b, scheduled) && statusIs(c, scheduled); }));
    EXPECT_TRUE(statusIs(a, [](auto s) { return s == DownloadStatus::paused; }));

    // A scheduled download joins the queue at once on a double click ("Start now").
    QTest::mouseDClick(view->viewport(), Qt::LeftButton, {}, pointOf(c));
    ASSERT_TRUE(waitFor([&] { return statusIs(c, running); }));
    menu = menuOn(c);
    ASSERT_NE(menu, nullptr);
    entry(menu, QStringLiteral("Pause"))->trigger();
    menu->hide();
    ASSERT_TRUE(
        waitFor([&] { return statusIs(c, [](auto s) { return s == DownloadStatus::paused; }); }));

    // "Remove from schedule" on the scheduled one.
    menu = menuOn(b);
    ASSERT_NE(menu, nullptr);
    entry(menu, QStringLiteral("Remove from schedule"))->trigger();
    menu->hide();
    ASSERT_TRUE(
        waitFor([&] { return statusIs(b, [](auto s) { return s == DownloadStatus::paused; }); }));

    // The speed limit of the whole selection.
    controller.select(a);
    controller.select(b, true);
    controller.select(c, true);
    menu = menuOn(a);
    ASSERT_NE(menu, nullptr);
    entry(menu, QStringLiteral("Speed limit…"))->trigger();
    menu->hide();
    auto* dialog = view->window()->findChild<SpeedLimitDialog*>();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Speed limit for 3 downloads"));
    dialog->field()->setText(QStringLiteral("512"));
    QTest::keyClick(dialog->field(), Qt::Key_Return);
    ASSERT_TRUE(waitFor([&] {
        return std::all_of(controller.items().begin(), controller.items().end(),
                           [](const DownloadItem& i) { return i.speed_limit == 524288; });
    }));

    // The menu now names the limit; "Remove…" asks, then removes the whole selection.
    menu = menuOn(b);
    ASSERT_NE(menu, nullptr);
    ASSERT_NE(entry(menu, QStringLiteral("Speed limit (512 KB/s)…")), nullptr);
    entry(menu, QStringLiteral("Remove…"))->trigger();
    menu->hide();
    auto* box = view->window()->findChild<QMessageBox*>();
    ASSERT_NE(box, nullptr);
    QPushButton* remove = buttonWithText(*box, QStringLiteral("Remove"));
    ASSERT_NE(remove, nullptr);
    remove->click();
    ASSERT_TRUE(waitFor([&] { return controller.items().empty(); }));
    EXPECT_TRUE(list.showsEmptyState());
    EXPECT_TRUE(messages.empty()) << messages.front();
}

}  // namespace
}  // namespace quillmar::ui
