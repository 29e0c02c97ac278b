// Choosing downloads in the three lists of the main window (the classic table, the dashboard's
// cards, the minimal layout's rows) with the mouse and the keyboard, alike in all three: Space
// selects and Enter runs the primary action (Space never opens a file), Ctrl toggles, and Shift
// extends from the anchor in the list's own order, keeping what Ctrl had chosen.

#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <functional>
#include <set>
#include <vector>

#include "app/src/controller/downloads_controller.hpp"
#include "app/src/ui/download_list.hpp"
#include "app/src/ui/download_table.hpp"
#include "app/src/ui/layouts/classic.hpp"
#include "app/src/ui/layouts/dashboard.hpp"
#include "app/src/ui/layouts/item_list_view.hpp"
#include "app/src/ui/layouts/minimal.hpp"
#include "app/tests/ui/main_window.hpp"
#include "app/tests/ui/sample_downloads.hpp"

namespace quillmar::ui {
namespace {

using test_support::MainWindow;
using test_support::sampleDownload;

void ignoreUncaught(const ApiError&) {}

// Six downloads, the second completed; all in one group of the minimal layout but that one.
std::vector<DownloadItem> sample() {
    std::vector<DownloadItem> items;
    const char* names[] = {"a.zip", "b.pdf", "c.iso", "d.mp4", "e.flac", "f.tar"};
    for (int i = 0; i < 6; ++i) {
        items.push_back(sampleDownload(i + 1, names[i],
                                       i == 1 ? DownloadStatus::completed : DownloadStatus::paused,
                                       Category::other, 1000, i == 1 ? 1000 : 100));
    }
    return items;
}

// A list of one layout as the tests drive it: its widget, the display order, and where a click
// on a row lands (off the row's buttons).
struct ListUnderTest {
    QAbstractItemView* view = nullptr;
    std::function<std::vector<std::int64_t>()> order;
    std::function<QPoint(int row)> clickPoint;
    // The keys to the next and the previous download: rows go down, cards across.
    Qt::Key next = Qt::Key_Right;
    Qt::Key previous = Qt::Key_Left;
};

ListUnderTest listOf(MainWindow& main, AppLayout layout) {
    ListUnderTest list;
    if (layout == AppLayout::classic) {
        auto* table =
            static_cast<DownloadTableView*>(main.layoutAs<ClassicLayout>()->list()->table());
        list.view = table;
        list.next = Qt::Key_Down;
        list.previous = Qt::Key_Up;
        list.order = [table] {
            return table->rowsModel()->ids();
        };
        list.clickPoint = [table](int row) {
            return table->visualRect(table->model()->index(row, nameColumn)).center();
        };
        return list;
    }
    ItemListView* view = layout == AppLayout::dashboard
                             ? main.layoutAs<DashboardLayout>()->cardList()
                             : main.layoutAs<MinimalLayout>()->rowList();
    list.view = view;
    list.order = [view] {
        std::vector<std::int64_t> ids;
        for (const DownloadItem& item : view->listModel()->rowItems()) {
            ids.push_back(item.id);
        }
        return ids;
    };
    list.clickPoint = [view](int row) {
        const QRect rect = view->visualRect(view->model()->index(row, 0));
        return QPoint(rect.left() + 14, rect.top() + 14);
    };
    return list;
}

class ListSelection : public ::testing::TestWithParam<AppLayout> {
  protected:
    void SetUp() override {
        setUncaughtErrorHandler(&ignoreUncaught);
        ASSERT_TRUE(bin_.isValid());
        // xdg-open, first on the search path, records what would be opened.
        const QString script = bin_.filePath(QStringLiteral("xdg-open"));
        QFile file(script);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QStringLiteral("#!/bin/sh\necho \"$1\" >> '%1'\n").arg(opened()).toUtf8());
        file.close();
        QFile::setPermissions(script, QFile::ReadOwner | QFile::ExeOwner);
        path_ = qgetenv("PATH");
        qputenv("PATH", QFile::encodeName(bin_.path()) + ':' + path_);
        controller.onUpdate(sample());
    }
    void TearDown() override {
        qputenv("PATH", path_);
        setUncaughtErrorHandler(nullptr);
    }

    QString opened() const { return bin_.filePath(QStringLiteral("opened")); }
    QStringList openedFiles() const {
        QFile file(opened());
        if (!file.open(QIODevice::ReadOnly)) {
            return {};
        }
        return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }

    std::set<std::int64_t> selection() const {
        return {controller.selection().begin(), controller.selection().end()};
    }

    QTemporaryDir bin_;
    QByteArray path_;
    std::vector<QString> messages;
    DownloadsController controller{[this](const QString& text) {
        messages.push_back(text);
    }};
};

TEST_P(ListSelection, SpaceSelectsCtrlSpaceTogglesEnterRunsThePrimaryAction) {
    MainWindow main(controller, GetParam());
    main.show(QSize(1280, 760));
    ListUnderTest list = listOf(main, GetParam());
    const std::vector<std::int64_t> order = list.order();
    ASSERT_EQ(order.size(), 6u);
    const auto completedRow =
        static_cast<int>(std::find(order.begin(), order.end(), std::int64_t{2}) - order.begin());

    // To the list by Tab, then with the arrows to the completed download.
    for (int i = 0; i < 60 && QApplication::focusWidget() != list.view; ++i) {
        QTest::keyClick(
            QApplication::focusWidget() != nullptr ? QApplication::focusWidget() : &main.window(),
            Qt::Key_Tab);
    }
    ASSERT_EQ(QApplication::focusWidget(), list.view);
    QTest::keyClick(list.view, Qt::Key_Home);
    for (int row = 0; row < completedRow; ++row) {
        QTest::keyClick(list.view, list.next, Qt::ControlModifier);  // moves, selects nothing
    }
    ASSERT_EQ(selection(), std::set<std::int64_t>{order.front()});

    QTest::keyClick(list.view, Qt::Key_Space);
    EXPECT_EQ(selection(), std::set<std::int64_t>{2});
    QTest::keyClick(list.view, Qt::Key_Space, Qt::ControlModifier);
    EXPECT_TRUE(selection().empty());
    QTest::keyClick(list.view, Qt::Key_Space, Qt::ControlModifier);
    EXPECT_EQ(selection(), std::set<std::int64_t>{2});
    EXPECT_TRUE(openedFiles().isEmpty()) << "Space opened a file";

    QTest::keyClick(list.view, Qt::Key_Return);
    ASSERT_TRUE(test_support::waitFor([&] { return !openedFiles().isEmpty(); }));
    EXPECT_EQ(openedFiles(), QStringList{QStringLiteral("/home/me/Downloads/b.pdf")});
}

TEST_P(ListSelection, ShiftExtendsFromTheAnchorAndKeepsACtrlSelection) {
    MainWindow main(controller, GetParam());
    main.show(QSize(1280, 760));
    ListUnderTest list = listOf(main, GetParam());
    const std::vector<std::int64_t> order = list.order();
    ASSERT_EQ(order.size(), 6u);
    const auto ids = [&](std::initializer_list<int> rows) {
        std::set<std::int64_t> out;
        for (int row : rows) {
            out.insert(order[static_cast<std::size_t>(row)]);
        }
        return out;
    };
    QWidget* viewport = list.view->viewport();
    const auto click = [&](int row, Qt::KeyboardModifiers modifiers) {
        QTest::mouseClick(viewport, Qt::LeftButton, modifiers, list.clickPoint(row));
    };

    click(1, {});
    click(3, Qt::ShiftModifier);
    EXPECT_EQ(selection(), ids({1, 2, 3}));
    click(0, Qt::ShiftModifier);  // the same anchor: this range replaces the last one
    EXPECT_EQ(selection(), ids({0, 1}));

    // Ctrl adds a row and anchors there; Shift then extends from it, keeping the first choice.
    click(0, {});
    click(3, Qt::ControlModifier);
    click(4, Qt::ShiftModifier);
    EXPECT_EQ(selection(), ids({0, 3, 4}));
    // Shift with an arrow key goes on from the same anchor.
    list.view->setFocus(Qt::TabFocusReason);
    QTest::keyClick(list.view, list.next, Qt::ShiftModifier);
    EXPECT_EQ(selection(), ids({0, 3, 4, 5}));
    // A plain arrow selects one again.
    QTest::keyClick(list.view, list.previous);
    EXPECT_EQ(selection(), ids({4}));
}

INSTANTIATE_TEST_SUITE_P(Layouts, ListSelection,
                         ::testing::Values(AppLayout::classic, AppLayout::dashboard,
                                           AppLayout::minimal),
                         [](const ::testing::TestParamInfo<AppLayout>& info) {
                             return layoutName(info.param).toStdString();
                         });

}  // namespace
}  // namespace quillmar::ui
