// The dashboard layout over a controller fed with hand-made lists: the four figures, the speed
// sampler and its sparkline, the chips and the search field, the paste bar, the cards and their
// gestures and keys, what each width shows, a grid of 10,000 downloads, and screenshots for a
// person to look at.

#include <gtest/gtest.h>

#include <QAbstractItemModelTester>
#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QLineEdit>
#include <QMenu>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QToolButton>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/src/controller/downloads_controller.hpp"
#include "app/src/format/format.hpp"
#include "app/src/ui/brand.hpp"
#include "app/src/ui/layouts/dashboard.hpp"
#include "app/src/ui/layouts/item_list_model.hpp"
#include "app/src/ui/layouts/item_list_view.hpp"
#include "app/src/ui/layouts/item_views.hpp"
#include "app/tests/ui/item_list_test_support.hpp"
#include "app/tests/ui/sample_downloads.hpp"
#include "app/tests/ui/ui_test_support.hpp"

namespace quillmar::ui {
namespace {

// Read once, when the test binary starts. The expected "added" text of the completed card is
// computed from this same value.
const std::int64_t now = QDateTime::currentMSecsSinceEpoch();
// 24 × 60 × 60 × 1000 milliseconds.
const std::int64_t dayMs = 86'400'000;

// The shared sample download, added at the start of today.
DownloadItem make(std::int64_t id, const char* name, DownloadStatus status, Category category,
                  std::optional<std::int64_t> total = std::nullopt, std::int64_t downloaded = 0) {
    DownloadItem i = test_support::sampleDownload(id, name, status, category, total, downloaded);
    i.added_at = startOfTodayMs();
    return i;
}

DownloadItem completedAt(std::int64_t id, std::optional<std::int64_t> total,
                         std::int64_t downloaded, std::optional<std::int64_t> when) {
    // A completed "done.bin" of category Other. Its completion time may be unknown, which the
    // figures test uses.
    auto i = make(id, "done.bin", DownloadStatus::completed, Category::other, total, downloaded);
    i.completed_at = when;
    return i;
}

DownloadItem running(std::int64_t id, std::int64_t speed) {
    // 40 of 100 MiB with eight connections at the given speed. The figures add these speeds
    // together.
    auto i = make(id, "running.iso", DownloadStatus::downloading, Category::programs, 100 * 1048576,
                  40 * 1048576);
    i.speed = speed;
    i.connections = 8;
    return i;
}

// Drops every ApiError; the fixture and the figures test install it while they run.
void ignoreUncaught(const ApiError&) {}

using test_support::buttonPoint;
using test_support::closeActivePopup;
using test_support::itemPoint;
using test_support::screenshot;
using test_support::settleLayout;
using test_support::toolTipAt;

// Runs the event loop until `done` holds, for at most `limitMs`.
bool waitFor(const std::function<bool()>& done, int limitMs = 3000) {
    QElapsedTimer timer;
    timer.start();
    // Each pass handles events for at most 5 ms, so timers that fall due inside the loop fire.
    // done() is checked once more after the limit, so a condition met on the last pass still
    // counts.
    while (!done() && timer.elapsed() < limitMs) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return done();
}

// OpenedDialogs records each add or batch dialog the layout asks for in addOpened and batchOpened.
// messages collects what the controller reports.
class Dashboard : public ::testing::Test, protected test_support::OpenedDialogs {
  protected:
    void SetUp() override {
        setUncaughtErrorHandler(&ignoreUncaught);
        Brand::apply(Brightness::light);
        // Hooks the layout's dialog requests into addOpened and batchOpened before any test acts.
        recordDialogOpens(layout);
        // The home page's one subscription.
        QObject::connect(&controller, &DownloadsController::changed, &layout,
                         &DashboardLayout::refresh);
        // At 1280 wide the grid has two columns and the four figures share one row, per the width
        // table below.
        layout.resize(1280, 760);
        layout.show();
    }
    void TearDown() override {
        // A menu left open by a test is closed before the error handler is cleared.
        closeActivePopup();
        setUncaughtErrorHandler(nullptr);
    }

    void feedSample() {
        // Six downloads, ids 1 to 6. The figures read 3.00 MB/s (1 MiB/s plus 2 MiB/s) and 2
        // active, ids 2 and 6.
        auto failed = make(5, "dataset.tar.gz", DownloadStatus::failed, Category::compressed,
                           std::nullopt, 0);
        failed.error = "HTTP status 404";
        // 20 of 80 MiB at 2 MiB/s: the 60 MiB left take 30 s, the time left its card shows.
        auto hls = make(6, "lecture.ts", DownloadStatus::downloading, Category::video, 80 * 1048576,
                        20 * 1048576);
        hls.kind = DownloadKind::hls;
        hls.speed = 2 * 1048576;
        controller.onUpdate({
            completedAt(1, 2 * 1048576, 2 * 1048576, now - 60'000),
            running(2, 1048576),
            make(3, "holiday-photos.zip", DownloadStatus::paused, Category::compressed, 524'288'000,
                 131'072'000),
            make(4, "album.flac", DownloadStatus::queued, Category::music),
            failed,
            hls,
        });
    }

    std::vector<QString> messages;
    // Every message the controller sends is kept, so tests count refusals by the number of
    // messages.
    DownloadsController controller{[this](const QString& text) {
        messages.push_back(text);
    }};
    // Declared after the controller, so it is built after it and destroyed before it.
    DashboardLayout layout{controller};
};

std::vector<QString> chipLabels(const DashboardLayout& layout) {
    // Chip labels in the order the layout shows them.
    std::vector<QString> labels;
    for (auto* chip : layout.visibleChips()) {
        labels.push_back(chip->text());
    }
    return labels;
}

TEST(DashboardFiguresTest, FiguresFromAllItems) {
    // A plain test, not the fixture, so it installs and clears the error handler itself.
    setUncaughtErrorHandler(&ignoreUncaught);
    const std::int64_t today = startOfTodayMs();
    struct Case {
        const char* what;
        std::vector<DownloadItem> items;
        std::vector<const char*> expected;  // speed, unit, active, of, finished, unit, done, unit
    };
    auto queued = make(9, "q.bin", DownloadStatus::queued, Category::other);
    // Worked numbers. 1536 + 1024 = 2560 bytes reads 2.50 KB when no total is known. 1,048,576 +
    // 524,288 = 1,572,864 B/s reads 1.50 MB/s. Half a day before the start of today is yesterday,
    // so that download counts as completed only. One completed download takes the singular "file".
    const std::vector<Case> cases = {
        {"empty list", {}, {"0", "B/s", "0", "of 0", "0", "B", "0", "files"}},
        {"one completed today reads file",
         {completedAt(1, 2 * 1048576, 2 * 1048576, today + 1000)},
         {"0", "B/s", "0", "of 1", "2.00", "MB", "1", "file"}},
        {"completed yesterday counts only as completed",
         {completedAt(1, 2 * 1048576, 2 * 1048576, today - dayMs / 2)},
         {"0", "B/s", "0", "of 1", "0", "B", "1", "file"}},
        {"no total: the downloaded bytes count",
         {completedAt(1, std::nullopt, 1536, today), completedAt(2, 1024, 1024, today)},
         {"0", "B/s", "0", "of 2", "2.50", "KB", "2", "files"}},
        {"unknown completion time counts as long ago",
         {completedAt(1, 4096, 4096, std::nullopt)},
         {"0", "B/s", "0", "of 1", "0", "B", "1", "file"}},
        {"queued counts in 'of' only; speeds of all items add up",
         {running(1, 1048576), running(2, 524288), queued},
         {"1.50", "MB/s", "2", "of 3", "0", "B", "0", "files"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh controller per case, so no list carries over between cases.
        DownloadsController controller([](const QString&) {});
        controller.onUpdate(c.items);
        // The start of today is passed in, so the items and the figures agree on the day boundary.
        const DashboardFigures f = dashboardFigures(controller, today);
        const std::vector<QString> got{
            f.speedValue,    f.speedUnit,    QString::number(f.active),    f.activeUnit,
            f.finishedValue, f.finishedUnit, QString::number(f.completed), f.completedUnit};
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].toStdString(), c.expected[i]) << "field " << i;
        }
    }
    // splitNumberUnit cuts at the space; with no space, the whole text is the number and the unit
    // is empty.
    EXPECT_EQ(splitNumberUnit(QStringLiteral("812 B/s")),
              std::make_pair(QStringLiteral("812"), QStringLiteral("B/s")));
    EXPECT_EQ(splitNumberUnit(QStringLiteral("x")), std::make_pair(QStringLiteral("x"), QString()));
    setUncaughtErrorHandler(nullptr);
}

TEST(DashboardSparklineTest, Geometry) {
    // Geometry traced by the assertions: x = i × w / (n − 1) and y = h − 6 − v / peak × (h − 14).
    // With h = 96, the peak lands at 96 − 6 − 82 = 8 and zero at 90.
    const qreal w = 280;
    const qreal h = 96;
    EXPECT_TRUE(sparklinePoints({}, w, h).empty());
    EXPECT_TRUE(sparklinePoints({5}, w, h).empty()) << "one sample draws nothing";
    EXPECT_TRUE(sparklinePoints({0, 0, 0}, w, h).empty()) << "a peak below 1 draws nothing";

    // One spike at the end of sixty samples. The peak is 1000, so only the last point rises and
    // every earlier point lies on the baseline.
    std::deque<std::int64_t> history(60, 0);
    history.back() = 1000;
    const auto points = sparklinePoints(history, w, h);
    ASSERT_EQ(points.size(), 60u);
    EXPECT_DOUBLE_EQ(points.back().x(), w);
    EXPECT_DOUBLE_EQ(points.back().y(), 8.0) << "the peak sits 8 pixels below the top";
    EXPECT_DOUBLE_EQ(points.front().x(), 0.0);
    EXPECT_DOUBLE_EQ(points.front().y(), h - 6) << "zero lies 6 pixels above the bottom";
    // 280 / 59 × 30 ≈ 142.4.
    EXPECT_DOUBLE_EQ(points[30].x(), w / 59 * 30);

    const auto half = sparklinePoints({500, 1000}, w, h);
    // 500 of a 1000 peak: 90 − 0.5 × 82 = 49.
    EXPECT_DOUBLE_EQ(half[0].y(), h - 6 - 0.5 * (h - 14));
}

TEST_F(Dashboard, EmptyListShowsZeroFiguresFiveChipsAndTheEmptyState) {
    // With no downloads, only the five view chips show; no category chips appear.
    controller.onUpdate({});
    const auto cards = layout.statCards();
    ASSERT_EQ(cards.size(), 4u);
    const std::vector<std::pair<QString, QString>> expected = {
        {QStringLiteral("0"), QStringLiteral("B/s")},
        {QStringLiteral("0"), QStringLiteral("of 0")},
        {QStringLiteral("0"), QStringLiteral("B")},
        {QStringLiteral("0"), QStringLiteral("files")},
    };
    const std::vector<QString> labels = {QStringLiteral("Current speed"), QStringLiteral("Active"),
                                         QStringLiteral("Finished today"),
                                         QStringLiteral("Completed")};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(cards[i]->label(), labels[i]);
        EXPECT_EQ(std::make_pair(cards[i]->value(), cards[i]->unit()), expected[i]);
    }
    // Every sample is still zero, which is below the peak of 1 the sparkline needs.
    EXPECT_FALSE(cards[0]->drawsSparkline());
    EXPECT_EQ(chipLabels(layout),
              (std::vector<QString>{"All", "Active", "Unfinished", "Scheduled", "Completed"}));
    EXPECT_TRUE(layout.showsEmptyState());
    EXPECT_TRUE(layout.cardItems().empty());
    // The layout settles before the grab, so the picture shows its final geometry.
    settleLayout();
    layout.grab().save(screenshot("dashboard_empty.png"));
}

TEST_F(Dashboard, SpeedSamplerKeepsSixtySamplesAndDrawsTheLastMinute) {
    // Sixty zeros from the start and a 1000 ms timer: one minute of samples, one per second.
    EXPECT_EQ(layout.speedHistory(), std::deque<std::int64_t>(60, 0));
    EXPECT_TRUE(layout.speedTimer()->isActive());
    EXPECT_EQ(layout.speedTimer()->interval(), 1000);

    controller.onUpdate({running(1, 3000), running(2, 1000)});
    // Each sample appends the summed speed of all downloads (3000 + 1000 = 4000) and drops the
    // oldest, so the history stays at sixty.
    layout.sampleSpeed();
    EXPECT_EQ(layout.speedHistory().size(), 60u);
    EXPECT_EQ(layout.speedHistory().back(), 4000);
    EXPECT_EQ(layout.speedHistory().front(), 0);

    // After one second of a constant speed the last point is at the top of the area.
    const auto* speedCard = layout.statCards()[0];
    EXPECT_TRUE(speedCard->drawsSparkline());
    EXPECT_EQ(speedCard->history(), layout.speedHistory());
    // The sparkline area is 280 wide and ends at the card's right edge.
    const QRectF area = speedCard->sparklineRect();
    EXPECT_EQ(area.width(), 280);
    EXPECT_EQ(area.right(), speedCard->width());
    const auto points = sparklinePoints(speedCard->history(), area.width(), area.height());
    EXPECT_DOUBLE_EQ(points.back().y(), 8.0);
    // Point 57 is still a zero sample, two places before the 4000, so it lies on the baseline.
    EXPECT_DOUBLE_EQ(points[57].y(), area.height() - 6);

    controller.onUpdate({running(1, 500)});
    layout.sampleSpeed();
    layout.sampleSpeed();
    const std::deque<std::int64_t>& h = layout.speedHistory();
    // The newest four samples: the zero before, the 4000, then two samples of 500.
    EXPECT_EQ(std::vector<std::int64_t>(h.end() - 4, h.end()),
              (std::vector<std::int64_t>{0, 4000, 500, 500}));

    // The timer itself samples: run it fast for a few ticks, bounded.
    controller.onUpdate({running(1, 777)});
    // A 5 ms interval lets waitFor see ticks within its limit. 777 at index 57 needs at least
    // three ticks after the update, since 500 sat there before.
    layout.speedTimer()->setInterval(5);
    EXPECT_TRUE(waitFor([&] { return layout.speedHistory()[57] == 777; }));
    EXPECT_EQ(layout.speedHistory().back(), 777);
    EXPECT_EQ(layout.speedHistory().size(), 60u);
}

TEST_F(Dashboard, TicksRefreshWithoutReplacingThePasteField) {
    feedSample();
    QLineEdit* field = layout.pasteField();
    // Typed text in the paste field must outlive the ticks below.
    QTest::keyClicks(field, QStringLiteral("half typed"));
    auto* activeCard = layout.statCards()[1];
    EXPECT_EQ(activeCard->value(), QStringLiteral("2"));
    layout.sampleSpeed();
    layout.sampleSpeed();
    // The ticks keep the same field widget, not a rebuilt one.
    EXPECT_EQ(layout.pasteField(), field);
    EXPECT_EQ(field->text(), QStringLiteral("half typed"));
    // 1 MiB/s + 2 MiB/s = 3,145,728 B/s.
    EXPECT_EQ(layout.statCards()[0]->value(), QStringLiteral("3.00"));
    EXPECT_EQ(layout.statCards()[0]->unit(), QStringLiteral("MB/s"));
}

TEST_F(Dashboard, ChipsCountAndSelectViews) {
    feedSample();
    EXPECT_EQ(chipLabels(layout),
              (std::vector<QString>{"All", "Active", "Unfinished", "Scheduled", "Completed",
                                    "Video", "Music", "Compressed", "Programs", "Other"}));
    std::vector<int> counts;
    for (auto* chip : layout.visibleChips()) {
        counts.push_back(chip->count());
    }
    // All 6. Active 3: ids 2, 4 and 6, the queued one included, unlike the Active figure.
    // Unfinished 5, everything but the completed id 1. Compressed 2, ids 3 and 5. Each of the
    // other category chips holds one download. Documents has no download and no chip.
    EXPECT_EQ(counts, (std::vector<int>{6, 3, 5, 0, 1, 1, 1, 2, 1, 1}));
    EXPECT_TRUE(layout.visibleChips()[0]->selected());

    // A tap sets the view and clears the selection.
    controller.select(2);
    // Index 6 is the Music chip.
    auto* music = layout.visibleChips()[6];
    ASSERT_EQ(music->entry(), SidebarEntry::music);
    QTest::mouseClick(music, Qt::LeftButton);
    EXPECT_EQ(controller.view(), SidebarEntry::music);
    EXPECT_TRUE(controller.selection().isEmpty());
    EXPECT_TRUE(music->selected());
    EXPECT_FALSE(layout.visibleChips()[0]->selected());
    ASSERT_EQ(layout.cardItems().size(), 1u);
    EXPECT_EQ(layout.cardItems()[0].id, 4);

    // Its last item gone, the category keeps its chip while it is the view, then loses it.
    auto items = controller.items();
    // Removes album.flac, the only music download, as the count of 0 below confirms.
    items.erase(items.begin() + 3);
    controller.onUpdate(items);
    EXPECT_EQ(layout.visibleChips()[6]->entry(), SidebarEntry::music);
    EXPECT_EQ(layout.visibleChips()[6]->count(), 0);
    EXPECT_TRUE(layout.showsEmptyState());
    // Once the view moves away, the empty category's chip is gone.
    controller.setView(SidebarEntry::all);
    for (auto* chip : layout.visibleChips()) {
        EXPECT_NE(chip->entry(), SidebarEntry::music);
    }
}

TEST_F(Dashboard, SearchFieldSetsTheQueryOnEveryKeystroke) {
    feedSample();
    // "holi" matches only holiday-photos.zip, id 3.
    QTest::keyClicks(layout.searchField(), QStringLiteral("holi"));
    EXPECT_EQ(controller.query(), QStringLiteral("holi"));
    ASSERT_EQ(layout.cardItems().size(), 1u);
    EXPECT_EQ(layout.cardItems()[0].id, 3);
    // Chip counts ignore the search text.
    EXPECT_EQ(layout.visibleChips()[0]->count(), 6);
    QTest::keyClick(layout.searchField(), Qt::Key_Backspace);
    EXPECT_EQ(controller.query(), QStringLiteral("hol"));
    // Clearing the field empties the query, and all six cards return.
    layout.searchField()->clear();
    EXPECT_EQ(controller.query(), QString());
    EXPECT_EQ(layout.cardItems().size(), 6u);
}

TEST_F(Dashboard, PasteBarOpensTheAddOrBatchDialogAndEmptiesItself) {
    struct Case {
        const char* what;
        const char* text;
        bool viaButton;
        std::optional<QString> add;  // expected add dialog link, when the add dialog opens
        std::optional<QString> batch;
    };
    // Links are pulled out of surrounding words. Several distinct links go to the batch dialog,
    // one per line. A single link, or the same link twice, goes to the add dialog. Text with no
    // link still opens the add dialog, without a link.
    const std::vector<Case> cases = {
        {"one link, Enter", "see https://a.example/x.zip now", false,
         QStringLiteral("https://a.example/x.zip"), std::nullopt},
        {"three links, Enter", "https://a.example/1 https://a.example/2\nhttps://a.example/3",
         false, std::nullopt,
         QStringLiteral("https://a.example/1\nhttps://a.example/2\nhttps://a.example/3")},
        {"the same link twice is one link, button", "https://a.example/1 https://a.example/1", true,
         QStringLiteral("https://a.example/1"), std::nullopt},
        {"no link opens the add dialog without one", "just words", true, QString(), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        addOpened.clear();
        batchOpened.clear();
        layout.pasteField()->setText(QString::fromUtf8(c.text));
        if (c.viaButton) {
            QTest::mouseClick(layout.downloadButton(), Qt::LeftButton);
        } else {
            QTest::keyClick(layout.pasteField(), Qt::Key_Return);
        }
        // The field empties whichever dialog opens and whether Enter or the button sent it.
        EXPECT_TRUE(layout.pasteField()->text().isEmpty());
        if (c.batch) {
            EXPECT_TRUE(addOpened.empty());
            ASSERT_EQ(batchOpened.size(), 1u);
            EXPECT_EQ(batchOpened[0], *c.batch);
        } else {
            EXPECT_TRUE(batchOpened.empty());
            ASSERT_EQ(addOpened.size(), 1u);
            // An empty expected link marks an add dialog opened without a link, which is recorded
            // as nullopt.
            if (c.add->isEmpty()) {
                EXPECT_EQ(addOpened[0], std::nullopt);
            } else {
                EXPECT_EQ(addOpened[0], c.add);
            }
        }
    }
    // The batch button alone opens the batch dialog with empty text.
    batchOpened.clear();
    EXPECT_EQ(layout.batchButton()->toolTip(), QStringLiteral("Add multiple links (Ctrl+Shift+N)"));
    QTest::mouseClick(layout.batchButton(), Qt::LeftButton);
    EXPECT_EQ(batchOpened, (std::vector<QString>{QString()}));
    EXPECT_EQ(layout.pasteField()->placeholderText(), QStringLiteral("Paste a link to download…"));
    EXPECT_EQ(layout.settingsButton()->toolTip(), QStringLiteral("Settings"));
}

TEST_F(Dashboard, CardsShowTheStatusLineAndFollowTheVisibleOrder) {
    feedSample();
    const auto& cards = layout.cardItems();
    ASSERT_EQ(cards.size(), 6u);
    std::vector<std::int64_t> ids;
    for (const auto& card : cards) {
        ids.push_back(card.id);
    }
    // Cards run from id 6 down to id 1.
    EXPECT_EQ(ids, (std::vector<std::int64_t>{6, 5, 4, 3, 2, 1}));
    // The name a card paints is the model's display text.
    ItemListView& grid = *layout.cardList();
    // Row 5 is id 1, done.bin.
    EXPECT_EQ(grid.model()->index(5, 0).data().toString(), QStringLiteral("done.bin"));
    // The completed card's middle run is its completion time, one minute before now, in the added
    // format.
    const QString added = formatAdded(now - 60'000);
    const auto status = [&](std::size_t i) {
        return cardStatusRuns(cards[i]);
    };
    // Runs are joined with three spaces.
    EXPECT_EQ(runsText(status(5)),
              QStringLiteral("Completed   ") + added + QStringLiteral("   2.00 MB"));
    EXPECT_EQ(status(5)[0].ink, Ink::done);
    EXPECT_EQ(runsText(status(1)), QStringLiteral("Failed   0 B   HTTP status 404"));
    EXPECT_EQ(status(1)[0].ink, Ink::error);
    // An unfinished stream shows its size as an estimate, and its time left.
    EXPECT_EQ(runsText(status(0)), QStringLiteral("2.00 MB/s   20.0 MB / ~80.0 MB   30s"));
    EXPECT_EQ(status(0)[0].ink, Ink::primary);
    EXPECT_EQ(runsText(status(2)), QStringLiteral("Queued   0 B"));
    EXPECT_EQ(status(2)[0].ink, Ink::muted);
    // Cards are 98 px tall; the 10,000-download test counts 110 px per line of cards.
    EXPECT_EQ(grid.visualRect(grid.model()->index(0, 0)).height(), 98);
    // Row 0 is the downloading stream, so its action is Pause; row 3 is the paused id 3, so its
    // action is Resume. A point away from the buttons has no tooltip.
    EXPECT_EQ(toolTipAt(grid, buttonPoint(grid, 0, ItemPart::action)), QStringLiteral("Pause"));
    EXPECT_EQ(toolTipAt(grid, buttonPoint(grid, 3, ItemPart::action)), QStringLiteral("Resume"));
    EXPECT_EQ(toolTipAt(grid, buttonPoint(grid, 3, ItemPart::more)), QStringLiteral("More"));
    EXPECT_EQ(toolTipAt(grid, itemPoint(grid, 3, QPoint(200, 80))), QString());
}

TEST_F(Dashboard, CardGesturesReachTheController) {
    feedSample();
    ItemListView& grid = *layout.cardList();
    QWidget* surface = grid.viewport();
    // Clicks at (200, 80) inside a card land away from its buttons, where the tooltip test finds
    // none. Rows map to ids 6, 5, 4, 3, 2, 1.
    const auto click = [&](int card, Qt::MouseButton button, Qt::KeyboardModifiers modifiers = {}) {
        QTest::mouseClick(surface, button, modifiers, itemPoint(grid, card, QPoint(200, 80)));
    };
    click(3, Qt::LeftButton);
    EXPECT_EQ(controller.selection(), (QSet<std::int64_t>{3}));
    // Ctrl adds a card to the selection; Ctrl on an already selected card removes it.
    click(4, Qt::LeftButton, Qt::ControlModifier);
    EXPECT_EQ(controller.selection(), (QSet<std::int64_t>{3, 2}));
    click(3, Qt::LeftButton, Qt::ControlModifier);
    EXPECT_EQ(controller.selection(), (QSet<std::int64_t>{2}));

    // Right press outside the selection replaces it and opens the item menu at the pointer.
    click(2, Qt::RightButton);
    EXPECT_EQ(controller.selection(), (QSet<std::int64_t>{4}));
    auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
    ASSERT_NE(menu, nullptr);
    QStringList texts;
    for (QAction* action : menu->actions()) {
        if (!action->isSeparator()) {
            texts << action->text();
        }
    }
    EXPECT_TRUE(texts.contains(QStringLiteral("Add to schedule"))) << texts.join('|').toStdString();
    // A list pushed while the menu is open (the download gone, the cards refreshed) leaves the
    // menu acting on the download it was opened for.
    const auto before = controller.items();
    controller.onUpdate({before[0], before[1]});
    for (QAction* action : menu->actions()) {
        if (action->text() == QStringLiteral("Copy URL")) {
            action->trigger();
        }
    }
    EXPECT_EQ(QGuiApplication::clipboard()->text(),
              QStringLiteral("https://downloads.example.com/files/album.flac"));
    menu->close();
    // Restores all six downloads and puts the selection back on id 4.
    controller.onUpdate(before);
    controller.select(4);

    // Inside a multiple selection a right press keeps it whole.
    controller.select(3, true);
    click(2, Qt::RightButton);
    EXPECT_EQ(controller.selection(), (QSet<std::int64_t>{3, 4}));
    closeActivePopup();

    // The "More" button of a card inside the selection keeps it whole; outside it, the card
    // becomes the only one selected; both open the item menu.
    QTest::mouseClick(surface, Qt::LeftButton, {}, buttonPoint(grid, 3, ItemPart::more));
    EXPECT_EQ(controller.selection(), (QSet<std::int64_t>{3, 4}));
    EXPECT_NE(qobject_cast<QMenu*>(QApplication::activePopupWidget()), nullptr);
    closeActivePopup();
    QTest::mouseClick(surface, Qt::LeftButton, {}, buttonPoint(grid, 5, ItemPart::more));
    EXPECT_EQ(controller.selection(), (QSet<std::int64_t>{1}));
    EXPECT_NE(qobject_cast<QMenu*>(QApplication::activePopupWidget()), nullptr);
    closeActivePopup();

    // The action button and a double click on a paused card go to the engine through the
    // controller (no engine here: its refusal reaches the message bar); the button leaves the
    // selection alone.
    controller.select(2);
    messages.clear();
    QTest::mouseClick(surface, Qt::LeftButton, {}, buttonPoint(grid, 3, ItemPart::action));
    EXPECT_EQ(messages.size(), 1u);
    EXPECT_EQ(controller.selection(), (QSet<std::int64_t>{2}));
    // A press that leaves the button before its release does nothing.
    QTest::mousePress(surface, Qt::LeftButton, {}, buttonPoint(grid, 3, ItemPart::action));
    QTest::mouseRelease(surface, Qt::LeftButton, {}, itemPoint(grid, 3, QPoint(200, 80)));
    EXPECT_EQ(messages.size(), 1u);
    // A real double click: press and release, then the second press as a double click.
    click(3, Qt::LeftButton);
    QTest::mouseDClick(surface, Qt::LeftButton, {}, itemPoint(grid, 3, QPoint(200, 80)));
    EXPECT_EQ(messages.size(), 2u);
    EXPECT_EQ(controller.selection(), (QSet<std::int64_t>{3}));
}

TEST_F(Dashboard, WidthDecidesMarginsFiguresSearchAndColumns) {
    feedSample();
    struct Case {
        int width;
        int margin;
        bool wide;
        int search;
        int columns;
    };
    // Thresholds: margin 16 and search 150 below 700, otherwise 28 and 220. One column below 900,
    // two up to 1499, three from 1500. The four figures share one row from 1000 up.
    const std::vector<Case> cases = {
        {699, 16, false, 150, 1}, {700, 28, false, 220, 1}, {899, 28, false, 220, 1},
        {900, 28, false, 220, 2}, {999, 28, false, 220, 2}, {1000, 28, true, 220, 2},
        {1499, 28, true, 220, 2}, {1500, 28, true, 220, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.width);
        layout.resize(c.width, 800);
        settleLayout();
        EXPECT_EQ(layout.sideMargin(), c.margin);
        EXPECT_EQ(layout.statsWide(), c.wide);
        EXPECT_EQ(layout.searchWidth(), c.search);
        EXPECT_EQ(layout.columns(), c.columns);
        const ItemListView& grid = *layout.cardList();
        const auto cardRect = [&](int i) {
            return grid.visualRect(grid.model()->index(i, 0));
        };
        // The first row holds `columns` cards side by side, as wide as the grid allows.
        for (int i = 1; i < 4; ++i) {
            const bool sameRow = cardRect(i).y() == cardRect(0).y();
            EXPECT_EQ(sameRow, i < c.columns) << "card " << i;
        }
        // Cards split the viewport less a 12 px gap between columns. A 1000 px viewport with two
        // columns gives (1000 − 12) / 2 = 494.
        EXPECT_NEAR(cardRect(0).width(),
                    (grid.viewport()->width() - 12 * (c.columns - 1)) / c.columns, 1);
        const auto stats = layout.statCards();
        // When narrow, the speed figure sits on a row of its own above the others.
        EXPECT_EQ(stats[1]->y() == stats[0]->y(), c.wide);
        if (c.wide) {
            // 5 : 3 : 3 : 3
            EXPECT_NEAR(static_cast<double>(stats[0]->width()) / stats[1]->width(), 5.0 / 3, 0.1);
        } else {
            EXPECT_EQ(stats[1]->y(), stats[2]->y());
            EXPECT_NEAR(stats[1]->width(), stats[3]->width(), 1);
        }
    }
    // The wide light screenshot includes a speed sample, so the sparkline has a point to draw.
    layout.resize(1560, 860);
    settleLayout();
    layout.sampleSpeed();
    settleLayout();
    layout.grab().save(screenshot("dashboard_wide_light.png"));
    Brand::apply(Brightness::dark);
    controller.select(3);
    // 860 wide falls below 900, so the dark picture shows one column and the narrow figures.
    layout.resize(860, 860);
    settleLayout();
    settleLayout();
    layout.grab().save(screenshot("dashboard_narrow_dark.png"));
    // Light is restored so the theme does not carry into later tests.
    Brand::apply(Brightness::light);
}

// Downloads of every status and category, newest last.
std::vector<DownloadItem> manyDownloads(int count) {
    std::vector<DownloadItem> items;
    items.reserve(static_cast<std::size_t>(count));
    for (int n = 1; n <= count; ++n) {
        // n % 6 cycles status and category. For example, n = 7 gives status and category value 1,
        // a total of 1007, 7 bytes downloaded and the name file-7.bin.
        const auto status = static_cast<DownloadStatus>(n % 6);
        const auto category = static_cast<Category>(n % 6);
        auto item = make(n, "file.bin", status, category, 1000 + n, n % 1000);
        item.file_name = "file-" + std::to_string(n) + ".bin";
        items.push_back(std::move(item));
    }
    return items;
}

TEST_F(Dashboard, TenThousandDownloadsBuildOnlyTheCardsOnScreen) {
    feedSample();
    settleLayout();
    // Widgets are counted with six downloads and compared after 10,000, so any per-download widget
    // would show up as a difference.
    const auto widgetsForSix = layout.findChildren<QWidget*>().size();
    ItemListView& grid = *layout.cardList();
    // Checks that the model's signals and data stay consistent through the large push.
    QAbstractItemModelTester tester(grid.model());

    controller.onUpdate(manyDownloads(10'000));
    settleLayout();
    EXPECT_EQ(grid.model()->rowCount(), 10'000);
    EXPECT_EQ(layout.findChildren<QWidget*>().size(), widgetsForSix)
        << "no widget is made per download";
    // Only the cards on screen are painted: at most the lines that fit, plus a part line above
    // and below.
    const auto onScreen = [&] {
        // Lines that fit at 110 px each, plus two partial lines, times the columns. A 700 px
        // viewport with two columns gives (700 / 110 + 2) × 2 = (6 + 2) × 2 = 16 cards.
        return static_cast<std::size_t>(grid.columns() * (grid.viewport()->height() / 110 + 2));
    };
    // Grabbing paints the grid, which is what fills paintedRows.
    layout.grab();
    EXPECT_FALSE(grid.paintedRows().empty());
    EXPECT_LE(grid.paintedRows().size(), onScreen());
    EXPECT_EQ(grid.paintedRows().front(), 0);
    grid.scrollToBottom();
    layout.grab();
    EXPECT_LE(grid.paintedRows().size(), onScreen());
    // After scrolling to the bottom, the last painted row is the last download.
    EXPECT_EQ(grid.paintedRows().back(), 9'999);
    layout.grab().save(screenshot("dashboard_10000_light.png"));
}

TEST_F(Dashboard, ListsAndTicksRepaintOnlyWhatChanged) {
    auto items = manyDownloads(1000);
    controller.onUpdate(items);
    ItemListView& grid = *layout.cardList();
    QAbstractItemModelTester tester(grid.model());
    QSignalSpy changed(grid.model(), &QAbstractItemModel::dataChanged);
    QSignalSpy reset(grid.model(), &QAbstractItemModel::modelReset);

    // A tick re-reads the figures and repaints the cards on screen, but no download.
    layout.sampleSpeed();
    EXPECT_EQ(changed.count(), 0);
    EXPECT_EQ(reset.count(), 0);

    // A list in which two downloads moved on changes their two cards.
    items[10].downloaded += 100;
    items[700].speed = 4096;
    controller.onUpdate(items);
    ASSERT_EQ(changed.count(), 2);
    std::vector<std::int64_t> ids;
    // Each dataChanged spans a single index. The ids are sorted because the order of the signals
    // is not checked.
    for (const auto& signal : changed) {
        const auto index = signal[0].value<QModelIndex>();
        EXPECT_EQ(index, signal[1].value<QModelIndex>()) << "one card per signal";
        ids.push_back(layout.cardItems()[static_cast<std::size_t>(index.row())].id);
    }
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::int64_t>{items[10].id, items[700].id}));
    EXPECT_EQ(reset.count(), 0);

    // A new download changes the order: the model starts over, the focused card stays focused.
    QTest::keyClick(&grid, Qt::Key_Down);
    QTest::keyClick(&grid, Qt::Key_Down);
    const auto focusedId = [&] {
        return layout.cardItems()[static_cast<std::size_t>(grid.currentIndex().row())].id;
    };
    const std::int64_t focused = focusedId();
    // A new id changes the order. The model resets once, and the focus follows the download's id
    // rather than the row.
    items.push_back(make(5000, "new.bin", DownloadStatus::queued, Category::other));
    controller.onUpdate(items);
    EXPECT_EQ(reset.count(), 1);
    EXPECT_EQ(focusedId(), focused);
}

TEST_F(Dashboard, CardsReadTheControllersDownloadsAndAMissedListStartsOver) {
    auto items = manyDownloads(200);
    controller.onUpdate(items);
    ItemListView& grid = *layout.cardList();
    // No copy of the list per push: each card reads the controller's own download.
    for (int row : {0, 57, 199}) {
        SCOPED_TRACE(row);
        // Pointer equality with controller.find shows the model holds no copy of the downloads.
        const DownloadItem* item = grid.listModel()->item(row);
        ASSERT_NE(item, nullptr);
        EXPECT_EQ(item, controller.find(item->id));
    }
    QSignalSpy changed(grid.model(), &QAbstractItemModel::dataChanged);
    QSignalSpy reset(grid.model(), &QAbstractItemModel::modelReset);

    // Two lists the layout did not follow: which rows changed in between is not known, so the
    // next refresh reads every row again.
    QObject::disconnect(&controller, &DownloadsController::changed, &layout,
                        &DashboardLayout::refresh);
    // Each push below changes one download while the layout is not listening.
    items[3].downloaded += 1;
    controller.onUpdate(items);
    items[4].downloaded += 1;
    controller.onUpdate(items);
    // The refresh after two missed lists resets the model once and sends no dataChanged.
    layout.refresh();
    EXPECT_EQ(reset.count(), 1);
    EXPECT_EQ(changed.count(), 0);
    // The reset model reads the newest downloaded count.
    EXPECT_EQ(grid.listModel()->item(grid.listModel()->rowOf(items[3].id))->downloaded,
              items[3].downloaded);
}

TEST_F(Dashboard, KeysReachTheCards) {
    feedSample();
    ItemListView& grid = *layout.cardList();
    // Tab from the search field lands on the grid, whose first card carries the focus mark.
    layout.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&layout));
    layout.searchField()->setFocus(Qt::OtherFocusReason);
    QTest::keyClick(layout.searchField(), Qt::Key_Tab);
    ASSERT_EQ(QApplication::focusWidget(), &grid);
    EXPECT_TRUE(grid.showsFocusMark());
    EXPECT_EQ(grid.currentIndex().row(), 0);
    EXPECT_TRUE(controller.selection().isEmpty()) << "focus alone selects nothing";

    // The mark is a ring in the accent colour inside the card, in both themes.
    for (const Brightness brightness : {Brightness::light, Brightness::dark}) {
        Brand::apply(brightness);
        const QRect card = grid.visualRect(grid.currentIndex());
        const QImage shot = grid.viewport()->grab().toImage();
        // Sampled 3 px inside the card's left edge at its vertical centre, where the ring is
        // drawn.
        const QColor ring = shot.pixelColor(card.left() + 3, card.center().y());
        EXPECT_EQ(ring.name(), Brand::scheme().primary.name()) << static_cast<int>(brightness);
        const QRect other = grid.visualRect(grid.model()->index(1, 0));
        EXPECT_NE(shot.pixelColor(other.left() + 3, other.center().y()).name(),
                  Brand::scheme().primary.name())
            << "only the focused card";
    }
    Brand::apply(Brightness::light);
    layout.grab().save(screenshot("dashboard_focus_light.png"));

    // Arrows move the focus across and down the grid and select the card; with Ctrl only the
    // focus moves; Ctrl+Space adds the focused card to the selection.
    ASSERT_EQ(layout.columns(), 2);
    // Right moves from row 0 to row 1, id 5, and selects it. Down then goes two rows, to row 3, id
    // 3.
    QTest::keyClick(&grid, Qt::Key_Right);
    EXPECT_EQ(grid.currentIndex().row(), 1);
    EXPECT_EQ(controller.selection(), (QSet<std::int64_t>{5}));
    QTest::keyClick(&grid, Qt::Key_Down);
    EXPECT_EQ(grid.currentIndex().row(), 3);
    EXPECT_EQ(controller.selection(), (QSet<std::int64_t>{3}));
    // Ctrl+Left moves the focus to row 2, id 4, and leaves the selection on id 3.
    QTest::keyClick(&grid, Qt::Key_Left, Qt::ControlModifier);
    EXPECT_EQ(grid.currentIndex().row(), 2);
    EXPECT_EQ(controller.selection(), (QSet<std::int64_t>{3}));
    // Ctrl+Space adds the focused id 4 to {3}.
    QTest::keyClick(&grid, Qt::Key_Space, Qt::ControlModifier);
    EXPECT_EQ(controller.selection(), (QSet<std::int64_t>{3, 4}));
    // End focuses row 5, id 1, and selects it alone.
    QTest::keyClick(&grid, Qt::Key_End);
    EXPECT_EQ(grid.currentIndex().row(), 5);
    EXPECT_EQ(controller.selection(), (QSet<std::int64_t>{1}));
    QTest::keyClick(&grid, Qt::Key_Home);
    EXPECT_EQ(grid.currentIndex().row(), 0);

    // Enter runs the focused card's primary action (the queued card pauses: no engine here, so
    // its refusal reaches the message bar); Space only selects it, as in the table.
    QTest::keyClick(&grid, Qt::Key_Down);
    ASSERT_EQ(layout.cardItems()[2].status, DownloadStatus::queued);
    messages.clear();
    QTest::keyClick(&grid, Qt::Key_Return);
    EXPECT_EQ(messages.size(), 1u);
    QTest::keyClick(&grid, Qt::Key_Space);
    EXPECT_EQ(messages.size(), 1u);
    EXPECT_EQ(controller.selection(), (QSet<std::int64_t>{layout.cardItems()[2].id}));

    // The Menu key and Shift+F10 open the focused card's item menu, selecting it first when it
    // is outside the selection.
    QTest::keyClick(&grid, Qt::Key_Right, Qt::ControlModifier);
    ASSERT_EQ(controller.selection(), (QSet<std::int64_t>{4}));
    const std::vector<std::pair<Qt::Key, Qt::KeyboardModifiers>> menuKeys = {
        {Qt::Key_Menu, Qt::NoModifier}, {Qt::Key_F10, Qt::ShiftModifier}};
    for (const auto& [key, modifiers] : menuKeys) {
        QTest::keyClick(&grid, key, modifiers);
        auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        ASSERT_NE(menu, nullptr) << key;
        // The first menu key selects id 3, which was outside the selection; the second finds it
        // already selected.
        EXPECT_EQ(controller.selection(), (QSet<std::int64_t>{3}));
        bool resume = false;
        for (QAction* action : menu->actions()) {
            resume = resume || action->text() == QStringLiteral("Resume");
        }
        EXPECT_TRUE(resume) << "the menu of the paused card";
        closeActivePopup();
    }
    // A click hides the mark until a key is pressed again.
    QTest::mouseClick(grid.viewport(), Qt::LeftButton, {}, itemPoint(grid, 0, QPoint(200, 80)));
    EXPECT_FALSE(grid.showsFocusMark());
    QTest::keyClick(&grid, Qt::Key_Down);
    EXPECT_TRUE(grid.showsFocusMark());
}

}  // namespace
}  // namespace quillmar::ui
