// The list model under the dashboard's cards and the minimal layout's rows (which signals a new
// list gives, checked by Qt's model tester), and the list view's geometry: items in columns and
// sections under headings, where each lies and what a point hits.

#include <gtest/gtest.h>

#include <QAbstractItemModelTester>
#include <QScrollBar>
#include <QSignalSpy>

#include <string>
#include <vector>

#include "app/src/controller/downloads_controller.hpp"
#include "app/src/ui/brand.hpp"
#include "app/src/ui/layouts/item_list_model.hpp"
#include "app/src/ui/layouts/item_list_view.hpp"
#include "app/src/ui/layouts/minimal_rows.hpp"
#include "app/tests/ui/ui_test_support.hpp"

namespace quillmar::ui {
namespace {

DownloadItem make(std::int64_t id, std::int64_t downloaded = 0) {
    DownloadItem i;
    i.id = id;
    i.file_name = "file-" + std::to_string(id) + ".bin";
    i.url = "https://files.example.org/" + i.file_name;
    i.status = DownloadStatus::paused;
    i.total = 1000;
    i.downloaded = downloaded;
    return i;
}

std::vector<DownloadItem> list(std::initializer_list<std::int64_t> ids) {
    std::vector<DownloadItem> items;
    for (std::int64_t id : ids) {
        items.push_back(make(id));
    }
    return items;
}

TEST(ItemListModel, ANewListSignalsOnlyWhatChanged) {
    ItemListModel model;
    QAbstractItemModelTester tester(&model);
    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
    QSignalSpy reset(&model, &QAbstractItemModel::modelReset);

    model.setRows(list({3, 2, 1}));
    EXPECT_EQ(reset.count(), 1);
    EXPECT_EQ(model.rowCount(), 3);
    EXPECT_EQ(model.index(0).data().toString(), QStringLiteral("file-3.bin"));
    EXPECT_EQ(model.rowOf(1), 2);
    EXPECT_EQ(model.rowOf(9), -1);

    struct Case {
        const char* what;
        std::vector<DownloadItem> rows;
        std::vector<int> changedRows;  // one signal per row, in order
        bool reset;
    };
    auto progressed = list({3, 2, 1});
    progressed[0].downloaded = 10;
    progressed[2].downloaded = 20;
    const std::vector<Case> cases = {
        {"the same list", list({3, 2, 1}), {}, false},
        {"two downloads moved on", progressed, {0, 2}, false},
        {"the same downloads in another order", list({1, 2, 3}), {}, true},
        {"a new download", list({4, 1, 2, 3}), {}, true},
        {"a download gone", list({4, 2, 3}), {}, true},
        {"nothing left", {}, {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        changed.clear();
        reset.clear();
        model.setRows(c.rows);
        EXPECT_EQ(reset.count(), c.reset ? 1 : 0);
        std::vector<int> rows;
        for (const auto& signal : changed) {
            EXPECT_EQ(signal[0].value<QModelIndex>(), signal[1].value<QModelIndex>());
            rows.push_back(signal[0].value<QModelIndex>().row());
        }
        EXPECT_EQ(rows, c.changedRows);
        EXPECT_EQ(model.rows(), c.rows);
    }
}

// The rows of the minimal layout: three sections under headings, one column.
class ItemListGeometry : public ::testing::Test {
  protected:
    void SetUp() override {
        Brand::apply(Brightness::light);
        view.setItemDelegate(new minimal::RowDelegate(controller, &view));
        view.setSpacing(0, 4);
        view.resize(600, 400);
        view.show();
        std::vector<DownloadItem> rows;
        for (std::int64_t id = 1; id <= 9; ++id) {
            rows.push_back(make(id));
        }
        view.setRows(
            rows, {{0, QStringLiteral("A")}, {2, QStringLiteral("B")}, {7, QStringLiteral("C")}});
        test_support::settleLayout();
    }

    // Every row's rectangle leads back to the row; the corners of the gaps lead nowhere.
    void expectConsistent() {
        const int rows = view.model()->rowCount();
        for (int row = 0; row < rows; ++row) {
            SCOPED_TRACE(row);
            const QRect rect = view.visualRect(view.model()->index(row, 0));
            EXPECT_EQ(rect.height(), minimal::rowHeight);
            for (const QPoint corner :
                 {rect.topLeft(), rect.topRight(), rect.bottomLeft(), rect.bottomRight()}) {
                EXPECT_EQ(view.indexAt(corner).row(), row);
            }
            EXPECT_FALSE(view.indexAt(rect.bottomLeft() + QPoint(0, 1)).isValid());
            EXPECT_FALSE(view.indexAt(rect.topLeft() - QPoint(0, 1)).isValid());
        }
        for (int section = 0; section < 3; ++section) {
            const QRect heading = view.headingRect(section);
            EXPECT_FALSE(view.indexAt(heading.center()).isValid());
        }
    }

    DownloadsController controller{[](const QString&) {
    }};
    ItemListView view{controller, minimal::rowHeight};
};

TEST_F(ItemListGeometry, SectionsStackHeadingsAndRows) {
    const auto rect = [&](int row) {
        return view.visualRect(view.model()->index(row, 0));
    };
    // Each heading stands over the first row of its section, one gap above it.
    const std::vector<int> firsts{0, 2, 7};
    for (int section = 0; section < 3; ++section) {
        const QRect heading = view.headingRect(section);
        EXPECT_GT(heading.height(), 0);
        EXPECT_EQ(heading.bottom() + 1 + 4, rect(firsts[static_cast<std::size_t>(section)]).top());
    }
    EXPECT_EQ(view.headingRect(0).top(), 0);
    EXPECT_EQ(rect(1).top(), rect(0).bottom() + 1 + 4);
    EXPECT_EQ(view.headingRect(1).top(), rect(1).bottom() + 1 + 4);
    EXPECT_EQ(rect(0).width(), view.viewport()->width());
    expectConsistent();

    // Scrolled to the end, the last row ends 8 pixels above the bottom.
    view.scrollToBottom();
    EXPECT_GT(view.verticalScrollBar()->value(), 0);
    EXPECT_EQ(rect(8).bottom() + 1 + 8, view.viewport()->height());
    expectConsistent();
}

TEST_F(ItemListGeometry, ColumnsShareTheWidth) {
    view.setRows(view.listModel()->rows(), {});
    view.setSpacing(12, 12);
    for (int columns : {1, 2, 3}) {
        SCOPED_TRACE(columns);
        view.setColumns(columns);
        const int width = view.viewport()->width();
        int covered = 0;
        for (int column = 0; column < columns; ++column) {
            const QRect rect = view.visualRect(view.model()->index(column, 0));
            EXPECT_EQ(rect.top(), 0);
            EXPECT_NEAR(rect.width(), (width - 12 * (columns - 1)) / columns, 1);
            covered += rect.width();
        }
        EXPECT_EQ(covered + 12 * (columns - 1), width) << "no pixel lost at the right";
        const QRect next = view.visualRect(view.model()->index(columns, 0));
        EXPECT_EQ(next.left(), 0);
        EXPECT_EQ(next.top(), minimal::rowHeight + 12);
        // A point in the gap between two columns hits nothing.
        if (columns > 1) {
            const QRect first = view.visualRect(view.model()->index(0, 0));
            EXPECT_FALSE(view.indexAt(QPoint(first.right() + 6, first.center().y())).isValid());
        }
    }
}

}  // namespace
}  // namespace quillmar::ui
