// The shared item labels and views: the label functions over one download or the whole list,
// the per-item action and the item menu's selection rule as a card's buttons and the Menu key
// meet them, the progress bar's look and the brand's colours. Tile and button screenshots go to
// the build folder.

#include <gtest/gtest.h>

#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QHBoxLayout>
#include <QImage>
#include <QMenu>
#include <QPainter>
#include <QTest>
#include <QTimeZone>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "app/src/controller/downloads_controller.hpp"
#include "app/src/ui/brand.hpp"
#include "app/src/ui/layouts/dashboard_cards.hpp"
#include "app/src/ui/layouts/item_list_view.hpp"
#include "app/src/ui/layouts/item_views.hpp"
#include "app/tests/ui/item_list_test_support.hpp"

namespace quillmar::ui {
namespace {

// Builds one download with id 1, a fixed file name and folder, and kind `file` unless a kind is
// given; tests that need several items overwrite the id.
DownloadItem make(DownloadStatus status, std::int64_t downloaded, std::optional<std::int64_t> total,
                  DownloadKind kind = DownloadKind::file) {
    DownloadItem i;
    i.id = 1;
    i.status = status;
    i.downloaded = downloaded;
    i.total = total;
    i.kind = kind;
    i.file_name = "f.bin";
    i.save_dir = "/tmp";
    return i;
}

// A wall-clock time on a fixed day in the local zone, so a label that prints a retry time in local
// time reads back the same hours, minutes and seconds on any machine.
std::int64_t localMs(int h, int m, int s) {
    return QDateTime(QDate(2026, 3, 4), QTime(h, m, s)).toMSecsSinceEpoch();
}

TEST(UiItemLabels, PercentLabel) {
    struct Case {
        DownloadStatus status;
        std::int64_t downloaded;
        std::optional<std::int64_t> total;
        const char* expected;
    };
    // With a positive total the label is a percentage: 45 of 1000 is 4.5% and shows one decimal,
    // and 370 of 1000 paused shows "37%". With no total, or a total of 0, the downloaded bytes
    // show instead: 1536 is 1.5 × 1024, so "1.50 KB". A completed item shows "100%" whatever its
    // total.
    const std::vector<Case> cases = {
        {DownloadStatus::downloading, 999, 10000, "10.0%"},  // 0.0999: one decimal below 0.1
        {DownloadStatus::downloading, 1000, 10000, "10%"},   // 0.1: none from there up
        {DownloadStatus::downloading, 45, 1000, "4.5%"},     // 4.4999... in binary, a tie upward
        {DownloadStatus::downloading, 996, 1000, "100%"},    // rounded, although unfinished
        {DownloadStatus::paused, 370, 1000, "37%"},
        {DownloadStatus::downloading, 0, 1000, "0.0%"},
        {DownloadStatus::downloading, 1536, std::nullopt, "1.50 KB"},  // no fraction: the bytes
        {DownloadStatus::downloading, 1536, 0, "1.50 KB"},
        {DownloadStatus::completed, 10, std::nullopt, "100%"},
        {DownloadStatus::completed, 10, 1000, "100%"},
    };
    for (const Case& c : cases) {
        // Tags any failure with the expected text, so the failing case can be told apart from the
        // others.
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(percentLabel(make(c.status, c.downloaded, c.total)).toStdString(), c.expected);
    }
}

TEST(UiItemLabels, SizeAndBytesLabels) {
    struct Case {
        DownloadItem item;
        const char* size;
        const char* bytes;
    };
    // Totals of `hls` and `ytdlp` items carry a "~" while unfinished but not once completed;
    // `file` totals never carry one. 13002342 / 1048576 ≈ 12.4 and 83886080 / 1048576 = 80, hence
    // "12.4 MB / 80.0 MB". With no total the size is a dash and the bytes label is the downloaded
    // amount alone.
    const std::vector<Case> cases = {
        {make(DownloadStatus::downloading, 524288, 1048576, DownloadKind::hls), "~1.00 MB",
         "512 KB / ~1.00 MB"},
        {make(DownloadStatus::completed, 1048576, 1048576, DownloadKind::hls), "1.00 MB",
         "1.00 MB"},
        {make(DownloadStatus::paused, 0, 83886080, DownloadKind::ytdlp), "~80.0 MB",
         "0 B / ~80.0 MB"},
        {make(DownloadStatus::downloading, 13002342, 83886080, DownloadKind::file), "80.0 MB",
         "12.4 MB / 80.0 MB"},
        {make(DownloadStatus::downloading, 2048, std::nullopt), "—", "2.00 KB"},
        {make(DownloadStatus::completed, 2048, std::nullopt), "—", "2.00 KB"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(sizeLabel(c.item).toStdString(), c.size);
        EXPECT_EQ(bytesLabel(c.item).toStdString(), c.bytes);
    }
}

TEST(UiItemLabels, StateLabelPrecedence) {
    // `converting` wins over every status. `convertingRetry` is a copy of `retrying` that differs
    // only in that flag, so it shows that converting also wins over a pending retry.
    auto converting = make(DownloadStatus::completed, 1, 1);
    converting.converting = true;
    auto retrying = make(DownloadStatus::failed, 1, 10);
    // A failed item with `retry_at` set reports its retry time instead of "Failed".
    retrying.retry_at = localMs(14, 5, 9);
    auto failed = make(DownloadStatus::failed, 1, 10);
    auto running = make(DownloadStatus::downloading, 1, 10);
    // 1572864 is 1.5 × 1048576, so the running item's state reads "1.50 MB/s" rather than its
    // status.
    running.speed = 1572864;
    auto convertingRetry = retrying;
    convertingRetry.converting = true;
    const std::vector<std::pair<DownloadItem, const char*>> cases = {
        {converting, "Converting"},
        {convertingRetry, "Converting"},
        {retrying, "Retrying at 14:05:09"},
        {failed, "Failed"},
        {running, "1.50 MB/s"},
        {make(DownloadStatus::queued, 0, 1), "Queued"},
        {make(DownloadStatus::scheduled, 0, 1), "Scheduled"},
        {make(DownloadStatus::paused, 0, 1), "Paused"},
        {make(DownloadStatus::completed, 1, 1), "Completed"},
    };
    // No trace is set here; a failure message shows the expected label, and each label identifies
    // its case.
    for (const auto& [item, expected] : cases) {
        EXPECT_EQ(stateLabel(item).toStdString(), expected);
    }
}

// What the details pane says of resuming: unknown until a file's link answered, known for
// streams and videos, and the engine's word after that.
TEST(UiItemLabels, ResumableLabel) {
    struct Case {
        const char* what;
        DownloadItem item;
        bool resumable;
        const char* expected;
    };
    const Case cases[] = {
        {"added for later, never run", make(DownloadStatus::paused, 0, std::nullopt), false,
         "Unknown"},
        {"queued, before its probe", make(DownloadStatus::downloading, 0, std::nullopt), false,
         "Unknown"},
        {"failed before its link answered", make(DownloadStatus::failed, 0, std::nullopt), false,
         "Unknown"},
        {"probed: ranges", make(DownloadStatus::paused, 0, 4096), true, "Yes"},
        {"probed: no ranges", make(DownloadStatus::paused, 0, 4096), false, "No"},
        {"kept bytes of a resume state", make(DownloadStatus::paused, 2048, 4096), true, "Yes"},
        {"one stream of unknown length", make(DownloadStatus::paused, 2048, std::nullopt), false,
         "No"},
        {"finished without ranges", make(DownloadStatus::completed, 0, 0), false, "No"},
        {"stream never run", make(DownloadStatus::paused, 0, std::nullopt, DownloadKind::hls),
         false, "Yes"},
        {"video never run", make(DownloadStatus::scheduled, 0, std::nullopt, DownloadKind::ytdlp),
         false, "Yes"},
    };
    // `c` is taken by value so `resumable` can be set on the copy; `make` has no parameter for it.
    for (Case c : cases) {
        SCOPED_TRACE(c.what);
        c.item.resumable = c.resumable;
        // Converted from UTF-8 so the comparison matches the exact text of the label.
        EXPECT_EQ(resumableLabel(c.item), QString::fromUtf8(c.expected));
    }
}

TEST(UiItemLabels, EtaAndTotals) {
    // 120 × 1024 bytes remain at 1024 bytes per second, so 120 s, printed as "2m 00s".
    auto running = make(DownloadStatus::downloading, 1000, 1000 + 120 * 1024);
    running.speed = 1024;
    EXPECT_EQ(etaLabel(running).value_or("<none>").toStdString(), "2m 00s");
    running.speed = 0;
    // No ETA at zero speed, with an unknown total, or for a paused item.
    EXPECT_FALSE(etaLabel(running).has_value());
    auto unknown = make(DownloadStatus::downloading, 1000, std::nullopt);
    unknown.speed = 500;
    EXPECT_FALSE(etaLabel(unknown).has_value());
    auto paused = make(DownloadStatus::paused, 0, 5000);
    EXPECT_FALSE(etaLabel(paused).has_value());

    // A controller whose message callback discards every message; the tests here only read its
    // list.
    DownloadsController controller{[](const QString&) {
    }};
    // An empty controller summarises as "Idle" and has no overall ETA.
    EXPECT_EQ(activitySummary(controller).toStdString(), "Idle");
    EXPECT_FALSE(totalEta(controller).has_value());

    // Only downloading items with a known total count for the remaining bytes, but the speed is
    // that of every item.
    auto a = make(DownloadStatus::downloading, 0, 60 * 1024);
    a.id = 1;
    a.speed = 512;
    auto b = make(DownloadStatus::downloading, 0, std::nullopt);
    b.id = 2;
    b.speed = 512;
    auto c = make(DownloadStatus::paused, 0, 999999);
    c.id = 3;
    // Only `a` adds remaining bytes (60 × 1024), while the speeds of `a` and `b` add up to 1024
    // B/s, so 60 s gives "1m 00s". The summary counts both running items and prints their 1024 B/s
    // as "1.00 KB/s"; the paused `c` and its total take no part.
    controller.onUpdate({a, b, c});
    EXPECT_EQ(totalEta(controller).value_or("<none>").toStdString(), "1m 00s");
    EXPECT_EQ(activitySummary(controller).toStdString(), "2 downloading · 1.00 KB/s");
    // With only `b` left, no running item has a known total, so there is no overall ETA.
    controller.onUpdate({b});
    EXPECT_FALSE(totalEta(controller).has_value());
}

TEST(UiItemLabels, HostOf) {
    // The host alone is kept: the scheme, port, path and query all go. Text with no host comes
    // back unchanged, and an empty string stays empty.
    EXPECT_EQ(hostOf(QStringLiteral("https://cdn.example.org:8443/a/b.zip?x=1")),
              QStringLiteral("cdn.example.org"));
    EXPECT_EQ(hostOf(QStringLiteral("not an address")), QStringLiteral("not an address"));
    EXPECT_EQ(hostOf(QStringLiteral("/local/path")), QStringLiteral("/local/path"));
    EXPECT_EQ(hostOf(QString()), QString());
}

TEST(UiItemLabels, ProgressColours) {
    const ColorScheme light = colorScheme(Brightness::light);
    // Completed is the same fixed green used for the progress bar below, not a scheme role. Failed
    // takes the error colour, downloading the primary colour, and every waiting status the outline
    // colour.
    EXPECT_EQ(progressColor(make(DownloadStatus::completed, 1, 1), light),
              QColor(0x10, 0xB9, 0x81));
    EXPECT_EQ(progressColor(make(DownloadStatus::failed, 1, 1), light), light.error);
    EXPECT_EQ(progressColor(make(DownloadStatus::downloading, 1, 1), light), light.primary);
    for (auto status :
         {DownloadStatus::queued, DownloadStatus::paused, DownloadStatus::scheduled}) {
        EXPECT_EQ(progressColor(make(status, 1, 1), light), light.outline);
    }
}

// Cards as the dashboard shows them, over the controller's list.
class CardList {
  public:
    // The list view is given the card height as its row height. The delegate has the view as its
    // parent, so the view owns it.
    explicit CardList(DownloadsController& controller)
        : view(controller, dashboard::CardDelegate::cardHeight) {
        view.setItemDelegate(new dashboard::CardDelegate(controller, &view));
        view.setSpacing(12, 12);
        view.resize(420, 600);
        // Connects the controller's change signal so later `onUpdate` calls redraw the cards.
        // Without it the view would keep showing its first refresh.
        QObject::connect(&controller, &DownloadsController::changed, &view, &ItemListView::refresh);
        view.refresh();
        view.show();
        // Lets layout and painting finish before any test asks where a button is.
        test_support::settleLayout();
    }
    // Delegates to the model's `rowOf`, which gives -1 for an id the list does not show.
    int rowOf(std::int64_t id) const { return view.listModel()->rowOf(id); }
    // Clicks button `part` of the card of `id`.
    void click(std::int64_t id, ItemPart part) {
        // Clicks with no modifiers, at the point `test_support` gives for that button in that row.
        QTest::mouseClick(view.viewport(), Qt::LeftButton, {},
                          test_support::buttonPoint(view, rowOf(id), part));
    }

    ItemListView view;
};

// Closes every visible popup menu, so the next opener starts with none open. Otherwise the
// active-popup check could see the previous menu.
void closeMenus() {
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (w->inherits("QMenu") && w->isVisible()) {
            w->close();
        }
    }
}

TEST(UiItemViews, ActionFollowsTheStatus) {
    auto retrying = make(DownloadStatus::failed, 1, 10);
    // Any retry time makes a failed item's action "Pause", as if it were running.
    retrying.retry_at = 1;
    const std::vector<std::pair<DownloadItem, const char*>> cases = {
        {make(DownloadStatus::completed, 1, 1), "Show in folder"},
        {make(DownloadStatus::failed, 1, 10), "Retry"},
        {retrying, "Pause"},
        {make(DownloadStatus::downloading, 1, 10), "Pause"},
        {make(DownloadStatus::queued, 1, 10), "Pause"},
        {make(DownloadStatus::paused, 1, 10), "Resume"},
        {make(DownloadStatus::scheduled, 1, 10), "Start now"},
    };
    DownloadsController controller{[](const QString&) {
    }};
    std::vector<DownloadItem> items;
    for (const auto& c : cases) {
        items.push_back(c.first);
        items.back().id = static_cast<std::int64_t>(items.size());
    }
    controller.onUpdate(items);
    // The controller already has the list, so the cards' first refresh shows every case.
    CardList cards(controller);
    // The label is the tooltip of the card's action button.
    for (const DownloadItem& item : items) {
        const char* label = cases[static_cast<std::size_t>(item.id - 1)].second;
        SCOPED_TRACE(label);
        // The pure action function and the tooltip the card shows must agree.
        EXPECT_EQ(itemAction(item).label.toStdString(), label);
        const QPoint at =
            test_support::buttonPoint(cards.view, cards.rowOf(item.id), ItemPart::action);
        EXPECT_EQ(test_support::toolTipAt(cards.view, at).toStdString(), label);
    }
}

TEST(UiItemViews, ActionButtonTogglesThroughTheController) {
    // Without an engine the toggle reaches the engine call and its refusal is shown.
    std::vector<QString> messages;
    // Collects every message the controller reports, so the test can count refusals.
    DownloadsController controller{[&](const QString& text) {
        messages.push_back(text);
    }};
    controller.onUpdate({make(DownloadStatus::paused, 1, 10)});
    CardList cards(controller);
    // Id 1 comes from `make`. The paused item's toggle is a resume, which reaches the engine call
    // and yields exactly one message.
    cards.click(1, ItemPart::action);
    EXPECT_EQ(messages.size(), 1u);
    EXPECT_TRUE(controller.selection().isEmpty()) << "a button acts without selecting";
}

TEST(UiItemViews, MoreButtonAndMenuKeySelectOnlyAnItemOutsideTheSelection) {
    DownloadsController controller{[](const QString&) {
    }};
    std::vector<DownloadItem> items;
    for (std::int64_t id = 1; id <= 3; ++id) {
        auto i = make(DownloadStatus::paused, 1, 10);
        i.id = id;
        items.push_back(i);
    }
    controller.onUpdate(items);
    CardList cards(controller);
    const QPoint more = test_support::buttonPoint(cards.view, cards.rowOf(2), ItemPart::more);
    // The More button's tooltip is checked first to confirm that the point found really lies on
    // that button.
    EXPECT_EQ(test_support::toolTipAt(cards.view, more), QStringLiteral("More"));

    struct Opener {
        const char* what;
        std::function<void(std::int64_t id)> open;
    };
    const Opener openers[] = {
        {"a click on the More button",
         [&](std::int64_t id) {
             cards.click(id, ItemPart::more);
         }},
        {"the Menu key on the focused card",
         [&](std::int64_t id) {
             // Focus is given so the key event reaches the view. `NoUpdate` makes the card current
             // without selecting it, so any change to the selection comes only from the Menu key's
             // own handling.
             cards.view.setFocus(Qt::TabFocusReason);
             cards.view.selectionModel()->setCurrentIndex(
                 cards.view.model()->index(cards.rowOf(id), 0), QItemSelectionModel::NoUpdate);
             QTest::keyClick(&cards.view, Qt::Key_Menu);
         }},
    };
    for (const Opener& opener : openers) {
        SCOPED_TRACE(opener.what);
        // Resets the selection to {1, 2} for each opener, since the previous pass ended with {3}.
        // The `true` adds 2 to the selection instead of replacing it.
        controller.select(1);
        controller.select(2, true);
        opener.open(2);
        // Each opening must show a menu as the active popup; the selection is only checked after
        // that menu is closed.
        EXPECT_NE(qobject_cast<QMenu*>(QApplication::activePopupWidget()), nullptr);
        closeMenus();
        EXPECT_EQ(controller.selection(), (QSet<std::int64_t>{1, 2}));
        opener.open(3);
        EXPECT_NE(qobject_cast<QMenu*>(QApplication::activePopupWidget()), nullptr);
        closeMenus();
        // Opening on item 3, which lies outside {1, 2}, replaces the selection with that item
        // alone. Opening on item 2 left the selection untouched.
        EXPECT_EQ(controller.selection(), (QSet<std::int64_t>{3}));
    }
}

TEST(UiItemViews, SlimProgressRunsOnlyWhileDownloadingWithoutATotal) {
    // Only a downloading item with no total is indeterminate; a total or a paused status turns it
    // off.
    EXPECT_TRUE(SlimProgress::isIndeterminate(make(DownloadStatus::downloading, 10, std::nullopt)));
    EXPECT_FALSE(SlimProgress::isIndeterminate(make(DownloadStatus::downloading, 10, 20)));
    EXPECT_FALSE(SlimProgress::isIndeterminate(make(DownloadStatus::paused, 10, std::nullopt)));

    // A paused download with no total is an empty track; a completed one is full and green.
    const ColorScheme light = colorScheme(Brightness::light);
    const auto render = [&](const DownloadItem& item) {
        // Paints into a transparent 200 × 6 image so single pixels can be sampled; row 3 is the
        // middle of the bar.
        QImage image(200, 6, QImage::Format_ARGB32);
        image.fill(Qt::transparent);
        QPainter painter(&image);
        SlimProgress::paint(painter, QRectF(0, 0, 200, 6), item, light, 0.5);
        painter.end();
        return image;
    };
    const QImage empty = render(make(DownloadStatus::paused, 10, std::nullopt));
    EXPECT_EQ(empty.pixelColor(100, 3), light.surfaceContainerHighest);
    const QImage done = render(make(DownloadStatus::completed, 10, 10));
    EXPECT_EQ(done.pixelColor(100, 3), QColor(0x10, 0xB9, 0x81));
    const QImage half = render(make(DownloadStatus::failed, 5, 10));
    // 5 of 10 fills up to x = 100: x = 50 has the failed colour, while x = 150 is still the bare
    // track.
    EXPECT_EQ(half.pixelColor(50, 3), light.error);
    EXPECT_EQ(half.pixelColor(150, 3), light.surfaceContainerHighest);
}

TEST(UiItemViews, BrandColoursAndScreenshot) {
    // Each category has a fixed colour, the same in either brightness.
    EXPECT_EQ(Brand::categoryColor(Category::video), QColor::fromRgb(0xE5484D));
    EXPECT_EQ(Brand::categoryColor(Category::music), QColor::fromRgb(0xD946EF));
    EXPECT_EQ(Brand::categoryColor(Category::documents), QColor::fromRgb(0x16A34A));
    EXPECT_EQ(Brand::categoryColor(Category::compressed), QColor::fromRgb(0xEA7C1E));
    EXPECT_EQ(Brand::categoryColor(Category::programs), QColor::fromRgb(0x7C5CDB));
    EXPECT_EQ(Brand::categoryColor(Category::other), QColor::fromRgb(0x64748B));
    const BrandTheme dark = Brand::theme(Brightness::dark);
    EXPECT_EQ(dark.scheme.primary, QColor::fromRgb(0x38BDF8));
    EXPECT_EQ(dark.palette.color(QPalette::Window), QColor::fromRgb(0x0F151C));

    for (Brightness brightness : {Brightness::light, Brightness::dark}) {
        // `apply` switches the whole application's theme, so each sheet below is drawn in that
        // brightness.
        Brand::apply(brightness);
        QWidget sheet;
        sheet.setAutoFillBackground(true);
        auto* row = new QHBoxLayout(&sheet);
        for (Category c : {Category::video, Category::music, Category::documents,
                           Category::compressed, Category::programs, Category::other}) {
            row->addWidget(new FileTile(c, 40, c == Category::video, &sheet));
        }
        row->addWidget(
            new GradientButton(QStringLiteral("add"), QStringLiteral("Add URL"), false, &sheet));
        row->addWidget(
            new GradientButton(QStringLiteral("add"), QStringLiteral("Add URL"), true, &sheet));
        sheet.resize(820, 80);
        sheet.show();
        // Lets the sheet lay out and paint before it is grabbed, so the saved image is not blank.
        QCoreApplication::processEvents();
        sheet.grab().save(QDir(QStringLiteral(QUILLMAR_TEST_WORK_DIR))
                              .filePath(brightness == Brightness::dark
                                            ? QStringLiteral("item_views_dark.png")
                                            : QStringLiteral("item_views_light.png")));
        // `isDark` reflects the brightness most recently applied.
        EXPECT_EQ(Brand::isDark(), brightness == Brightness::dark);
    }
    // Leaves the application in the light theme for the tests that follow in the same process.
    Brand::apply(Brightness::light);
}

}  // namespace
}  // namespace quillmar::ui
