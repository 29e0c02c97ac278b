// The download table over a controller fed with hand-made lists: the cell texts, the compact
// form, sorting by the header, selection by clicks, the item menu on a right click, and the
// empty state. No engine call is made here (the one read per pushed list fails quietly).

#include <gtest/gtest.h>

#include <QDir>
#include <QFontMetrics>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QSignalSpy>
#include <QTableView>
#include <QTest>

#include <algorithm>
#include <vector>

#include "app/src/controller/downloads_controller.hpp"
#include "app/src/ui/download_list.hpp"
#include "app/src/ui/download_table.hpp"

namespace quillmar::ui {
namespace {

// Builds an item that differs from the others only by id, name, status, total and downloaded. The
// URL is the name under one fixed host, and the save folder and added time are the same for every
// item. A total left empty stands for an unknown size.
DownloadItem make(std::int64_t id, const char* name, DownloadStatus status,
                  std::optional<std::int64_t> total = std::nullopt, std::int64_t downloaded = 0) {
    DownloadItem i;
    i.id = id;
    i.file_name = name;
    i.url = std::string("https://example.com/") + name;
    i.save_dir = "/data";
    i.status = status;
    i.total = total;
    i.downloaded = downloaded;
    i.added_at = 1'700'000'000'000;
    return i;
}

// SetUp installs this as the uncaught error handler, so errors raised through it during a test are
// dropped; TearDown puts back nullptr.
void ignoreUncaught(const ApiError&) {}

// Screenshots go into the folder named by the QUILLMAR_TEST_WORK_DIR macro. The name is read as
// Latin-1, so it should stay plain ASCII.
QString screenshotPath(const char* name) {
    return QDir(QStringLiteral(QUILLMAR_TEST_WORK_DIR)).filePath(QString::fromLatin1(name));
}

TEST(DownloadTableTexts, StatusCellAndSourceLine) {
    // Converting is set on a downloading item, so the conversion text must win over the speed that
    // status would show.
    auto converting = make(1, "a.ts", DownloadStatus::downloading);
    converting.converting = true;
    // A failed item with a retry time shows the retry, not "Failed", and keeps its error as the
    // detail.
    auto retrying = make(1, "a", DownloadStatus::failed);
    // 14:05:09 in Berlin (winter time).
    retrying.retry_at = QDateTime(QDate(2026, 1, 15), QTime(14, 5, 9)).toMSecsSinceEpoch();
    retrying.error = "HTTP status 503";
    // 10 MiB total with 4 MiB done at 1 MiB/s leaves 6 MiB, hence "6s" in the detail; the limit of
    // 2097152 bytes shows as "max 2.00 MB/s".
    auto running = make(1, "a", DownloadStatus::downloading, 10 * 1048576, 4 * 1048576);
    running.speed = 1048576;
    running.connections = 8;
    running.speed_limit = 2097152;
    // With no total no time left can be worked out, so the detail keeps only the connection count;
    // 2048 B/s reads "2.00 KB/s".
    auto unknownTotal = make(1, "a", DownloadStatus::downloading);
    unknownTotal.speed = 2048;
    unknownTotal.connections = 4;
    // The running item at speed 0 with no limit loses both the time and the "max" part, leaving "8
    // conn".
    auto stalled = running;
    stalled.speed = 0;
    stalled.speed_limit = 0;
    // The same stalled item with an error recorded shows a wait note instead of the error text.
    auto waiting = stalled;
    waiting.error = "network error: Connection timed out";
    // Paused, not resumable, 10 of 1000 bytes: the detail warns of a restart. With an unknown
    // total, or once resumable, the detail is empty.
    auto restarts = make(1, "a", DownloadStatus::paused, 1000, 10);
    auto restartsUnknown = make(1, "a", DownloadStatus::paused, std::nullopt, 10);
    auto resumable = restarts;
    resumable.resumable = true;
    // A stream keeps its own resume state, whatever a row written before its start said.
    auto pausedStream = restarts;
    pausedStream.kind = DownloadKind::hls;
    auto failed = make(1, "a", DownloadStatus::failed);
    failed.error = "connection refused";

    // One expectation: a label for SCOPED_TRACE, the item, and the title and detail statusText
    // must give for it.
    struct Case {
        const char* what;
        DownloadItem item;
        const char* title;
        const char* detail;
    };
    const std::vector<Case> cases = {
        {"converting wins", converting, "Converting to MP4…", "with ffmpeg"},
        {"pending retry", retrying, "Retrying at 14:05:09", "HTTP status 503"},
        {"downloading", running, "1.00 MB/s", "6s · 8 conn · max 2.00 MB/s"},
        {"downloading, unknown total", unknownTotal, "2.00 KB/s", "4 conn"},
        {"downloading at speed 0", stalled, "0 B/s", "8 conn"},
        {"downloading, nothing arrives", waiting, "0 B/s", "waiting for the network · 8 conn"},
        {"queued", make(1, "a", DownloadStatus::queued), "Queued", ""},
        {"scheduled", make(1, "a", DownloadStatus::scheduled), "Scheduled",
         "waits for the scheduler"},
        {"paused, not resumable", restarts, "Paused", "restarts from 0"},
        {"paused, not resumable, unknown total", restartsUnknown, "Paused", ""},
        {"paused, resumable", resumable, "Paused", ""},
        {"paused stream", pausedStream, "Paused", ""},
        {"completed", make(1, "a", DownloadStatus::completed), "Completed", ""},
        {"failed", failed, "Failed", "connection refused"},
    };
    // SCOPED_TRACE names the failing case, since all items share id 1 and most share a name.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const StatusText text = statusText(c.item);
        EXPECT_EQ(text.title, QString::fromUtf8(c.title));
        EXPECT_EQ(text.detail, QString::fromUtf8(c.detail));
    }

    // The video's "#quillmar=…" fragment is cut from its source line and the site name is put in
    // front. The HLS link keeps its "#x" under an "HLS" prefix, and a plain file keeps its
    // fragment with no prefix.
    auto video = make(1, "v.mp4", DownloadStatus::queued);
    video.kind = DownloadKind::ytdlp;
    video.url = "https://www.youtube.com/watch?v=abc#quillmar=720";
    auto facebook = video;
    facebook.url = "https://www.facebook.com/watch/?v=1#quillmar=audio";
    auto stream = make(1, "s.ts", DownloadStatus::queued);
    stream.kind = DownloadKind::hls;
    stream.url = "https://cdn.example.com/master.m3u8#x";
    auto file = make(1, "f.zip", DownloadStatus::queued);
    file.url = "https://example.com/f.zip#part";
    EXPECT_EQ(sourceLine(video), QStringLiteral("YouTube · https://www.youtube.com/watch?v=abc"));
    EXPECT_EQ(sourceLine(facebook),
              QStringLiteral("Facebook · https://www.facebook.com/watch/?v=1"));
    EXPECT_EQ(sourceLine(stream), QStringLiteral("HLS · https://cdn.example.com/master.m3u8#x"));
    EXPECT_EQ(sourceLine(file), QStringLiteral("https://example.com/f.zip#part"));
}

// The detail of a limited download fits the status column as the table shows it, so the limit
// at its end is never cut ("max 20.0 K…"): at the column's own width even the longest usual
// detail, and a common one also where the column has given way to the name; a short detail keeps
// its size.
TEST(DownloadTableTexts, TheStatusDetailFitsItsColumn) {
    // The table is made only for its default font, which statusDetailFont starts from.
    QTableView table;
    // full is the room for status text in a 1000-pixel non-compact layout; least is the room at
    // 300 pixels in compact form.
    const int full = statusTextWidth(tableColumnWidths(1000, false)[statusColumn]);
    const int least = statusTextWidth(tableColumnWidths(300, true)[statusColumn]);
    const struct {
        const char* detail;
        int room;
    } cases[] = {
        {"21m 17s · 8 conn · max 20.0 KB/s", full},
        {"99h 59m · 32 conn · max 1000 KB/s", full},
        {"2m 40s · 8 conn · max 20.0 KB/s", least},
    };
    // Each detail must fit its room after shrinking, and never at a pixel size below 9.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.detail);
        const QString text = QString::fromUtf8(c.detail);
        const QFont font = statusDetailFont(table.font(), text, c.room);
        EXPECT_LE(QFontMetrics(font).horizontalAdvance(text), c.room) << c.room;
        EXPECT_GE(font.pixelSize(), 9);
    }
    EXPECT_EQ(statusDetailFont(table.font(), QStringLiteral("8 conn"), least).pixelSize(), 11);
}

// Five hand-made items in every status but scheduled, pushed straight into the controller and
// shown at 1000 by 420.
class DownloadTable : public ::testing::Test {
  protected:
    void SetUp() override {
        setUncaughtErrorHandler(&ignoreUncaught);
        // A multi-line error, checked later as the status cell's tooltip.
        auto failed = make(4, "delta.bin", DownloadStatus::failed);
        failed.error = "HTTP status 404\n\nCaused by: more";
        // The list goes in with ids 1 to 5 in order; the table first shows them reversed (5, 4, 3,
        // 2, 1).
        controller.onUpdate({
            make(1, "beta.zip", DownloadStatus::completed, 5000, 5000),
            make(2, "Alpha.mp4", DownloadStatus::downloading, 1000, 500),
            make(3, "gamma.pdf", DownloadStatus::paused, 3000, 500),
            failed,
            make(5, "epsilon.iso", DownloadStatus::queued),
        });
        // The home page's one subscription, as the layouts get it.
        QObject::connect(&controller, &DownloadsController::changed, &list, &DownloadList::refresh);
        // The connection only catches later changes; this push came before it, so the list is
        // refreshed once by hand.
        list.refresh();
        list.resize(1000, 420);
        list.show();
        // Lets the show and layout take effect before any test measures cells or header sections.
        QCoreApplication::processEvents();
    }
    void TearDown() override { setUncaughtErrorHandler(nullptr); }

    QTableView* view() { return list.table(); }
    DownloadTableModel* model() { return static_cast<DownloadTableModel*>(view()->model()); }
    // Ids in the model's row order, top row first.
    std::vector<std::int64_t> rowIds() { return model()->ids(); }
    // The centre of a cell's visual rectangle, in the viewport's coordinates that the mouse
    // helpers expect.
    QPoint rowPoint(int row, int column = nameColumn) {
        return view()->visualRect(model()->index(row, column)).center();
    }
    // Gives -1 when the id is not among the rows.
    int rowOf(std::int64_t id) {
        const auto& ids = model()->ids();
        const auto found = std::find(ids.begin(), ids.end(), id);
        return found == ids.end() ? -1 : static_cast<int>(found - ids.begin());
    }
    // Clicks the middle of a header section. sectionViewportPosition takes horizontal scrolling
    // into account.
    void clickHeader(int column) {
        QHeaderView* header = view()->horizontalHeader();
        const QPoint at(header->sectionViewportPosition(column) + header->sectionSize(column) / 2,
                        header->height() / 2);
        QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, at);
    }
    // Ids in the order selectedItems gives them, which the click test compares as a whole.
    std::vector<std::int64_t> selection() {
        std::vector<std::int64_t> ids;
        for (const auto& item : controller.selectedItems()) {
            ids.push_back(item.id);
        }
        return ids;
    }

    // Drops any message the controller reports, since no engine call is meant to succeed here.
    DownloadsController controller{[](const QString&) {
    }};
    // Declared after the controller, so the list is built after it and destroyed before it.
    DownloadList list{controller};
};

TEST_F(DownloadTable, CompactBelow780HidesSizeAndAdded) {
    EXPECT_EQ(model()->headerData(nameColumn, Qt::Horizontal).toString(), QStringLiteral("Name"));
    // 779 and 600 are compact, 780 is not, so the switch happens at exactly 780 pixels.
    for (auto [width, compact] : {std::pair{779, true}, {780, false}, {600, true}}) {
        SCOPED_TRACE(width);
        list.resize(width, 420);
        QCoreApplication::processEvents();
        EXPECT_EQ(list.compact(), compact);
        QHeaderView* header = view()->horizontalHeader();
        // Size and Added hide exactly when compact; the other four columns stay in both forms.
        for (int column : {sizeColumn, addedColumn}) {
            EXPECT_EQ(header->isSectionHidden(column), compact);
        }
        for (int column : {tileColumn, nameColumn, progressColumn, statusColumn}) {
            EXPECT_FALSE(header->isSectionHidden(column));
        }
    }
    // Screenshots on both sides of the threshold, for comparing the two forms by eye.
    list.resize(780, 420);
    QCoreApplication::processEvents();
    list.grab().save(screenshotPath("download_table_780.png"));
    list.resize(779, 420);
    QCoreApplication::processEvents();
    list.grab().save(screenshotPath("download_table_779.png"));
}

TEST_F(DownloadTable, HeaderPressesSortThroughTheController) {
    EXPECT_EQ(rowIds(), (std::vector<std::int64_t>{5, 4, 3, 2, 1}));
    clickHeader(nameColumn);
    EXPECT_EQ(controller.sortKey(), SortKey::name);
    EXPECT_TRUE(controller.sortAscending());
    // Ascending by name: Alpha.mp4 (2), beta.zip (1), delta.bin (4), epsilon.iso (5), gamma.pdf
    // (3).
    EXPECT_EQ(rowIds(), (std::vector<std::int64_t>{2, 1, 4, 5, 3}));
    clickHeader(nameColumn);
    // A second press on the same column flips the direction rather than keeping it.
    EXPECT_FALSE(controller.sortAscending());
    EXPECT_EQ(rowIds(), (std::vector<std::int64_t>{3, 5, 4, 1, 2}));
    // Size starts largest first; unknown sizes count as smaller than any known one.
    clickHeader(sizeColumn);
    EXPECT_EQ(controller.sortKey(), SortKey::size);
    EXPECT_FALSE(controller.sortAscending());
    // 5000 (1), 3000 (3), 1000 (2), then the two items with unknown size.
    EXPECT_EQ(rowIds(), (std::vector<std::int64_t>{1, 3, 2, 5, 4}));
    // The tile column sorts nothing.
    clickHeader(tileColumn);
    // The key stays size after the tile press.
    EXPECT_EQ(controller.sortKey(), SortKey::size);
    list.grab().save(screenshotPath("download_table_by_size.png"));
}

TEST_F(DownloadTable, ClicksSelectThroughTheController) {
    QWidget* viewport = view()->viewport();
    // A plain click on id 3's row selects only that row.
    QTest::mouseClick(viewport, Qt::LeftButton, {}, rowPoint(rowOf(3)));
    EXPECT_EQ(selection(), (std::vector<std::int64_t>{3}));
    QTest::mouseClick(viewport, Qt::LeftButton, Qt::ControlModifier, rowPoint(rowOf(1)));
    // 1 comes before 3 though row 3 was clicked first and sits higher, so the order is neither
    // click order nor row order.
    EXPECT_EQ(selection(), (std::vector<std::int64_t>{1, 3}));
    // Ctrl on a selected row takes it out.
    QTest::mouseClick(viewport, Qt::LeftButton, Qt::ControlModifier, rowPoint(rowOf(3)));
    EXPECT_EQ(selection(), (std::vector<std::int64_t>{1}));
    // Ctrl adds id 5, leaving ids 1 and 5 selected, so the plain click that follows has a two-row
    // selection to replace.
    QTest::mouseClick(viewport, Qt::LeftButton, Qt::ControlModifier, rowPoint(rowOf(5)));
    // A plain click leaves that row alone.
    QTest::mouseClick(viewport, Qt::LeftButton, {}, rowPoint(rowOf(2), statusColumn));
    // A press in the status cell selects just as one in the name cell does.
    EXPECT_EQ(selection(), (std::vector<std::int64_t>{2}));
    // A press below the last row changes nothing.
    QTest::mouseClick(viewport, Qt::LeftButton, {}, QPoint(20, viewport->height() - 2));
    EXPECT_EQ(selection(), (std::vector<std::int64_t>{2}));
}

TEST_F(DownloadTable, RightClickOpensTheMenuOnTheSelection) {
    QWidget* viewport = view()->viewport();
    // A press, not a full click, is enough to open the menu. The menu is looked up by its object
    // name among the view's children.
    auto openMenu = [&](std::int64_t id) -> QMenu* {
        QTest::mousePress(viewport, Qt::RightButton, {}, rowPoint(rowOf(id)));
        QMenu* menu = view()->findChild<QMenu*>(QStringLiteral("itemMenu"));
        return menu;
    };
    // Ids 1 and 3 are selected before the right press on id 2.
    controller.select(1);
    controller.select(3, true);
    // Outside the selection: the selection becomes that row.
    QPointer<QMenu> menu = openMenu(2);
    ASSERT_NE(menu, nullptr);
    EXPECT_EQ(selection(), (std::vector<std::int64_t>{2}));
    // The second entry follows the status of the pressed row: Pause for downloading id 2, and
    // Resume later for paused id 3.
    EXPECT_EQ(menu->actions().value(1)->text(), QStringLiteral("Pause"));
    menu->hide();
    QCoreApplication::processEvents();
    // The hidden menu is deleted on deferred deletion. Running that deletion here leaves the
    // pointer null, so the next lookup cannot find this old menu.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    ASSERT_TRUE(menu.isNull());

    // Inside a multiple selection: the selection stays whole.
    controller.select(3, true);
    menu = openMenu(3);
    ASSERT_NE(menu, nullptr);
    EXPECT_EQ(selection(), (std::vector<std::int64_t>{2, 3}));
    EXPECT_EQ(menu->actions().value(1)->text(), QStringLiteral("Resume"));
    menu->hide();
}

TEST_F(DownloadTable, RowsChangeInPlaceWhileTheListKeepsItsOrder) {
    QSignalSpy resets(model(), &QAbstractItemModel::modelReset);
    QSignalSpy changes(model(), &QAbstractItemModel::dataChanged);
    // The controller keeps the pushed order, so items[1] is id 2, which is 1000 bytes in size.
    auto items = controller.items();
    items[1].downloaded = 900;
    controller.onUpdate(items);
    // The same ids in the same order only change a row: one dataChanged, no reset. 900 of 1000
    // bytes gives "90%".
    EXPECT_EQ(resets.count(), 0);
    EXPECT_EQ(changes.count(), 1);
    EXPECT_EQ(model()->item(rowOf(2))->downloaded, 900);
    EXPECT_EQ(model()->data(model()->index(rowOf(2), progressColumn)).toString(),
              QStringLiteral("90%"));

    // Dropping id 5 changes the set of rows, which costs one model reset.
    items.pop_back();
    controller.onUpdate(items);
    EXPECT_EQ(resets.count(), 1);
    EXPECT_EQ(rowIds(), (std::vector<std::int64_t>{4, 3, 2, 1}));
    // The status cell's tooltip is the error text; none when there is no error.
    EXPECT_EQ(model()->data(model()->index(rowOf(4), statusColumn), Qt::ToolTipRole).toString(),
              QStringLiteral("HTTP status 404\n\nCaused by: more"));
    EXPECT_TRUE(model()
                    ->data(model()->index(rowOf(3), statusColumn), Qt::ToolTipRole)
                    .toString()
                    .isEmpty());
}

TEST_F(DownloadTable, EmptyStateSaysWhetherTheViewIsFiltered) {
    // The texts are joined with no separator, so the expected strings run the title and body
    // together.
    auto visibleTexts = [&] {
        QStringList texts;
        for (auto* label : list.emptyState()->findChildren<QLabel*>()) {
            if (label->isVisibleTo(list.emptyState())) {
                texts << label->text();
            }
        }
        return texts.join(QString());
    };
    auto addButtonShown = [&] {
        auto* button = list.emptyState()->findChild<QWidget*>(QStringLiteral("emptyAddButton"));
        return button != nullptr && button->isVisibleTo(list.emptyState());
    };
    EXPECT_FALSE(list.showsEmptyState());

    // A query that matches nothing gives the filtered empty state, which has no add button.
    controller.setQuery(QStringLiteral("nothing matches"));
    EXPECT_TRUE(list.showsEmptyState());
    EXPECT_TRUE(list.emptyState()->filtered());
    EXPECT_EQ(visibleTexts(), QStringLiteral("Nothing hereNo downloads match this view."));
    EXPECT_FALSE(addButtonShown());
    list.grab().save(screenshotPath("download_table_filtered_empty.png"));

    controller.setQuery({});
    // Clearing the query and pushing an empty list gives the unfiltered state, with the add
    // button.
    controller.onUpdate({});
    EXPECT_TRUE(list.showsEmptyState());
    EXPECT_FALSE(list.emptyState()->filtered());
    EXPECT_EQ(visibleTexts(), QStringLiteral("No downloads yetCopy a link and press Ctrl + N, or "
                                             "send it from the browser."));
    EXPECT_TRUE(addButtonShown());
    list.grab().save(screenshotPath("download_table_empty.png"));

    // Blanks typed in the search make a filtered view; so does another sidebar entry.
    controller.setQuery(QStringLiteral("  "));
    EXPECT_TRUE(list.emptyState()->filtered());
    controller.setQuery({});
    // After the query is cleared, a sidebar entry other than the default still counts as filtered
    // on an empty list.
    controller.setView(SidebarEntry::completed);
    EXPECT_TRUE(list.emptyState()->filtered());
}

}  // namespace
}  // namespace quillmar::ui
