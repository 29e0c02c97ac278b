// The list model under the dashboard's cards and the minimal layout's rows (which signals a new
// list gives, checked by Qt's model tester), and the list view's geometry: items in columns and
// sections under headings, where each lies and what a point hits.

#include <gtest/gtest.h>

#include <QAbstractItemModelTester>
#include <QScrollBar>
#include <QSignalSpy>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "app/src/controller/downloads_controller.hpp"
#include "app/src/ui/brand.hpp"
#include "app/src/ui/layouts/item_list_model.hpp"
#include "app/src/ui/layouts/item_list_view.hpp"
#include "app/src/ui/layouts/minimal_rows.hpp"
#include "app/tests/ui/ui_test_support.hpp"

namespace quillmar::ui {
namespace {

// A paused item of 1000 bytes whose file name and address both come from its id, so rows can be
// told apart by their display text.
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

// Items in the order given. The visible list then puts the newest first, as the tests below
// expect.
std::vector<DownloadItem> list(std::initializer_list<std::int64_t> ids) {
    std::vector<DownloadItem> items;
    for (std::int64_t id : ids) {
        items.push_back(make(id));
    }
    return items;
}

std::vector<std::int64_t> idsOf(const std::vector<DownloadItem>& items) {
    std::vector<std::int64_t> ids;
    for (const DownloadItem& item : items) {
        ids.push_back(item.id);
    }
    return ids;
}

// The rows of the signals caught, each checked to be one row.
std::vector<int> signalledRows(const QSignalSpy& spy) {
    std::vector<int> rows;
    // `signal[0]` and `signal[1]` are the top-left and bottom-right indexes of `dataChanged`. A
    // signal covering a range of rows fails the equality check, so the result holds one entry per
    // row.
    for (const auto& signal : spy) {
        EXPECT_EQ(signal[0].value<QModelIndex>(), signal[1].value<QModelIndex>());
        rows.push_back(signal[0].value<QModelIndex>().row());
    }
    return rows;
}

// Without an engine each list's read of the when-done action fails; that is not the point here.
void ignoreUncaught(const ApiError&) {}

class ItemListModelTest : public ::testing::Test {
  protected:
    // Installs the quiet handler and keeps the previous one; `TearDown` puts that one back for the
    // tests that follow.
    void SetUp() override { previous = setUncaughtErrorHandler(&ignoreUncaught); }
    void TearDown() override { setUncaughtErrorHandler(previous); }

    UncaughtErrorHandler previous = nullptr;
    DownloadsController controller{[](const QString&) {
    }};
};

TEST_F(ItemListModelTest, ANewListSignalsOnlyWhatChanged) {
    controller.onUpdate(list({1, 2, 3}));
    ItemListModel model(controller);
    // The tester checks the model's consistency on every signal it emits for as long as it lives.
    QAbstractItemModelTester tester(&model);
    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
    QSignalSpy reset(&model, &QAbstractItemModel::modelReset);

    // The newest download first, as the controller's visible list has it.
    EXPECT_EQ(model.rowCount(), 3);
    // Display data is the file name, and id 3 comes first. `rowOf` gives id 1 the last row, 2, and
    // gives -1 for an id that is not listed.
    EXPECT_EQ(model.index(0).data().toString(), QStringLiteral("file-3.bin"));
    EXPECT_EQ(model.rowOf(1), 2);
    EXPECT_EQ(model.rowOf(9), -1);

    struct Case {
        const char* what;
        std::vector<DownloadItem> list;
        std::vector<int> changedRows;  // one signal per row, in order
        bool reset;
        std::vector<std::int64_t> rows;
    };
    auto progressed = list({1, 2, 3});
    // Ids 1 and 3 sit at rows 2 and 0, so exactly those two rows signal, in row order {0, 2}.
    progressed[0].downloaded = 10;
    progressed[2].downloaded = 20;
    const std::vector<Case> cases = {
        {"the same list", list({1, 2, 3}), {}, false, {3, 2, 1}},
        {"two downloads moved on", progressed, {0, 2}, false, {3, 2, 1}},
        {"the same downloads in another order", list({3, 2, 1}), {}, true, {3, 2, 1}},
        {"a new download", list({1, 2, 3, 4}), {}, true, {4, 3, 2, 1}},
        {"a download gone", list({2, 3, 4}), {}, true, {4, 3, 2}},
        {"nothing left", {}, {}, true, {}},
    };
    // This model is not connected to the controller, so each case calls `refresh` itself after the
    // new list arrives.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        changed.clear();
        reset.clear();
        // A changed order or a changed set of ids gives a single reset even where the rows read
        // the same afterwards, as in the reordered case. A list with the same ids in the same
        // order gives one `dataChanged` per changed row.
        controller.onUpdate(c.list);
        model.refresh();
        EXPECT_EQ(reset.count(), c.reset ? 1 : 0);
        EXPECT_EQ(signalledRows(changed), c.changedRows);
        EXPECT_EQ(idsOf(model.rowItems()), c.rows);
    }
}

TEST_F(ItemListModelTest, ReadsTheControllersDownloadsAndSignalsOnlyTheRowsItHolds) {
    std::vector<DownloadItem> items;
    for (std::int64_t id = 1; id <= 40; ++id) {
        items.push_back(make(id));
        // Every fourth item is completed, so the completed view shows 10 of the 40.
        if (id % 4 == 0) {
            items.back().status = DownloadStatus::completed;
            items.back().downloaded = 1000;
        }
    }
    controller.onUpdate(items);
    controller.setView(SidebarEntry::completed);
    ItemListModel model(controller);
    QAbstractItemModelTester tester(&model);
    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
    QSignalSpy reset(&model, &QAbstractItemModel::modelReset);
    ASSERT_EQ(model.rowCount(), 10);
    // No copies: each row is the controller's own download.
    for (int row = 0; row < model.rowCount(); ++row) {
        const DownloadItem* item = model.item(row);
        ASSERT_NE(item, nullptr);
        EXPECT_EQ(item, controller.find(item->id));
    }

    struct Step {
        const char* what;
        std::function<void()> act;
        std::vector<int> changedRows;
        bool reset;
    };
    const std::vector<Step> steps = {
        {"only downloads the view hides moved on",
         [&] {
             // Ids 1 and 2 are unfinished and hidden in the completed view, so their changes
             // signal nothing.
             items[0].downloaded = 100;
             items[1].speed = 50;
             controller.onUpdate(items);
         },
         {},
         false},
        {"one shown download changed",
         [&] {
             // The completed ids newest first are 40, 36, 32, 28, 24, 20, 16, 12, so id 12 sits at
             // row 7.
             items[11].file_name = "renamed.bin";  // id 12, the eighth newest completed
             controller.onUpdate(items);
         },
         {7},
         false},
        {"a new selection, no new list", [&] { controller.select(12); }, {}, false},
        {"another view", [&] { controller.setView(SidebarEntry::unfinished); }, {}, true},
        {"a list missed (the model sees only the second): it starts over",
         [&] {
             // Two updates arrive before one refresh. The model does not compare the missed list
             // row by row; it resets, and still ends up holding the last value.
             items[2].downloaded = 300;
             controller.onUpdate(items);
             items[2].downloaded = 400;
             controller.onUpdate(items);
         },
         {},
         true},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        changed.clear();
        reset.clear();
        step.act();
        model.refresh();
        EXPECT_EQ(signalledRows(changed), step.changedRows);
        EXPECT_EQ(reset.count(), step.reset ? 1 : 0);
    }
    // The unfinished view holds the 30 items that are not completed. Id 3's row shows the 400 from
    // the second update.
    EXPECT_EQ(model.rowCount(), 30);
    EXPECT_EQ(model.item(model.rowOf(3))->downloaded, 400);
}

TEST_F(ItemListModelTest, GroupsKeepTheirHeadingsAndCounts) {
    std::vector<DownloadItem> items = list({1, 2, 3, 4, 5});
    items[1].status = DownloadStatus::completed;
    controller.onUpdate(items);
    ItemListModel model(controller);
    // Two groups: completed items go to group 1, the rest to group 0. Each heading is built from
    // its group's number and its count.
    model.setGrouping(
        {2,
         [](const DownloadItem& item) { return item.status == DownloadStatus::completed ? 1 : 0; },
         [](int group, int count) {
             return QStringLiteral("%1:%2").arg(group).arg(count);
         }});
    QAbstractItemModelTester tester(&model);
    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
    QSignalSpy reset(&model, &QAbstractItemModel::modelReset);
    const auto sections = [&] {
        std::vector<std::pair<int, QString>> all;
        for (const auto& section : model.sections()) {
            all.emplace_back(section.firstRow, section.heading);
        }
        return all;
    };
    using Sections = std::vector<std::pair<int, QString>>;
    // Groups come in order, each newest first: group 0 holds 5, 4, 3, 1 and group 1 holds 2. The
    // headings therefore sit at rows 0 and 4.
    EXPECT_EQ(idsOf(model.rowItems()), (std::vector<std::int64_t>{5, 4, 3, 1, 2}));
    EXPECT_EQ(sections(), (Sections{{0, QStringLiteral("0:4")}, {4, QStringLiteral("1:1")}}));

    // A change within its group: that row only.
    items[3].downloaded = 500;
    // Id 4 is row 1 within group 0 and stays in that group, so only row 1 signals.
    controller.onUpdate(items);
    model.refresh();
    EXPECT_EQ(signalledRows(changed), (std::vector<int>{1}));
    EXPECT_EQ(reset.count(), 0);

    // A download that turns completed moves to the other group, whose heading counts it.
    items[3].status = DownloadStatus::completed;
    // Moving id 4 into group 1 changes the order of rows, so the model resets rather than
    // signalling rows. The counts in the headings become 3 and 2.
    controller.onUpdate(items);
    model.refresh();
    EXPECT_EQ(reset.count(), 1);
    EXPECT_EQ(idsOf(model.rowItems()), (std::vector<std::int64_t>{5, 3, 1, 4, 2}));
    EXPECT_EQ(sections(), (Sections{{0, QStringLiteral("0:3")}, {3, QStringLiteral("1:2")}}));

    // No grouping: one list without headings.
    model.setGrouping({});
    EXPECT_TRUE(model.sections().empty());
    EXPECT_EQ(idsOf(model.rowItems()), (std::vector<std::int64_t>{5, 4, 3, 2, 1}));
}

// The rows of the minimal layout: three sections under headings, one column.
class ItemListGeometry : public ::testing::Test {
  protected:
    void SetUp() override {
        previous = setUncaughtErrorHandler(&ignoreUncaught);
        // The light theme is applied before any row is painted, so every row is drawn in the same
        // theme.
        Brand::apply(Brightness::light);
        view.setItemDelegate(new minimal::RowDelegate(controller, &view));
        // The 4 is the vertical gap that the geometry checks below add between a heading and a row
        // and between two rows.
        view.setSpacing(0, 4);
        view.resize(600, 400);
        view.show();
        std::vector<DownloadItem> rows;
        for (std::int64_t id = 1; id <= 9; ++id) {
            rows.push_back(make(id));
        }
        controller.onUpdate(rows);
        // Rows 0-1 (ids 9 and 8) under A, 2-6 under B, 7-8 under C.
        view.listModel()->setGrouping(
            {3, [](const DownloadItem& item) { return item.id >= 8 ? 0 : (item.id >= 3 ? 1 : 2); },
             [](int group, int) {
                 // Headings are the letters A, B and C, one per group.
                 return QString(QChar('A' + group));
             }});
        // Layout must settle before the fixture's tests measure any rectangle.
        test_support::settleLayout();
    }

    // Every row's rectangle leads back to the row; the corners of the gaps lead nowhere.
    void expectConsistent() {
        const int rows = view.model()->rowCount();
        for (int row = 0; row < rows; ++row) {
            SCOPED_TRACE(row);
            const QRect rect = view.visualRect(view.model()->index(row, 0));
            // Every row in this layout is exactly `minimal::rowHeight` tall.
            EXPECT_EQ(rect.height(), minimal::rowHeight);
            for (const QPoint corner :
                 {rect.topLeft(), rect.topRight(), rect.bottomLeft(), rect.bottomRight()}) {
                EXPECT_EQ(view.indexAt(corner).row(), row);
            }
            // The pixel just below and just above each row lies in a gap or a heading, so it hits
            // no row.
            EXPECT_FALSE(view.indexAt(rect.bottomLeft() + QPoint(0, 1)).isValid());
            EXPECT_FALSE(view.indexAt(rect.topLeft() - QPoint(0, 1)).isValid());
        }
        for (int section = 0; section < 3; ++section) {
            const QRect heading = view.headingRect(section);
            // A point inside a heading hits no row.
            EXPECT_FALSE(view.indexAt(heading.center()).isValid());
        }
    }

    void TearDown() override { setUncaughtErrorHandler(previous); }

    UncaughtErrorHandler previous = nullptr;
    DownloadsController controller{[](const QString&) {
    }};
    // Declared after `controller`, so the view is built after it and destroyed before it.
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
        // A `QRect`'s bottom is inclusive, so bottom + 1 is the first pixel below the heading; the
        // 4 more are the gap before that section's first row.
        EXPECT_EQ(heading.bottom() + 1 + 4, rect(firsts[static_cast<std::size_t>(section)]).top());
    }
    // The first heading starts at the very top of the viewport, with no margin above it.
    EXPECT_EQ(view.headingRect(0).top(), 0);
    EXPECT_EQ(rect(1).top(), rect(0).bottom() + 1 + 4);
    EXPECT_EQ(view.headingRect(1).top(), rect(1).bottom() + 1 + 4);
    // With one column, a row spans the full viewport width.
    EXPECT_EQ(rect(0).width(), view.viewport()->width());
    expectConsistent();

    // Scrolled to the end, the last row ends 8 pixels above the bottom.
    view.scrollToBottom();
    EXPECT_GT(view.verticalScrollBar()->value(), 0);
    // After scrolling to the end, the last row's rectangle lies in viewport coordinates, ending 8
    // pixels above the viewport's bottom edge.
    EXPECT_EQ(rect(8).bottom() + 1 + 8, view.viewport()->height());
    // Hit testing must still match the row rectangles after the scroll.
    expectConsistent();
}

TEST_F(ItemListGeometry, ColumnsShareTheWidth) {
    view.listModel()->setGrouping({});
    // Gaps of 12 both across and down, so the column arithmetic below uses 12.
    view.setSpacing(12, 12);
    for (int columns : {1, 2, 3}) {
        SCOPED_TRACE(columns);
        view.setColumns(columns);
        const int width = view.viewport()->width();
        int covered = 0;
        for (int column = 0; column < columns; ++column) {
            const QRect rect = view.visualRect(view.model()->index(column, 0));
            EXPECT_EQ(rect.top(), 0);
            // Each column gets the width left after the gaps, divided by the column count. The
            // share may be off by 1, since a width such as 562 split over 3 columns cannot come
            // out even.
            EXPECT_NEAR(rect.width(), (width - 12 * (columns - 1)) / columns, 1);
            covered += rect.width();
        }
        // The column widths plus the gaps between them must add up to the whole viewport width.
        EXPECT_EQ(covered + 12 * (columns - 1), width) << "no pixel lost at the right";
        // Item number `columns` starts the second line of items: at the left edge, one row height
        // plus one gap down.
        const QRect next = view.visualRect(view.model()->index(columns, 0));
        EXPECT_EQ(next.left(), 0);
        EXPECT_EQ(next.top(), minimal::rowHeight + 12);
        // A point in the gap between two columns hits nothing.
        if (columns > 1) {
            const QRect first = view.visualRect(view.model()->index(0, 0));
            // `right()` is inclusive, so the gap spans right + 1 to right + 12; right + 6 lies
            // inside it and must hit nothing.
            EXPECT_FALSE(view.indexAt(QPoint(first.right() + 6, first.center().y())).isValid());
        }
    }
}

}  // namespace
}  // namespace quillmar::ui
