// The minimal layout over a controller fed with hand-made lists: grouping and the rows' texts,
// icons and fills, the title and the tabs, the rail and its categories menu, the link-or-search
// box, hover and keys, what each width shows, a list of 10,000 downloads, the pills (with the
// real engine for the settings), and screenshots for a person to look at.

#include <gtest/gtest.h>

#include <QAbstractItemModelTester>
#include <QAction>
#include <QApplication>
#include <QContextMenuEvent>
#include <QLineEdit>
#include <QMenu>
#include <QTest>
#include <QToolButton>

#include <optional>
#include <string>
#include <vector>

#include "app/src/controller/downloads_controller.hpp"
#include "app/src/format/format.hpp"
#include "app/src/ui/brand.hpp"
#include "app/src/ui/layouts/item_list_model.hpp"
#include "app/src/ui/layouts/item_list_view.hpp"
#include "app/src/ui/layouts/item_views.hpp"
#include "app/src/ui/layouts/minimal.hpp"
#include "app/tests/ui/item_list_test_support.hpp"
#include "app/tests/ui/ui_test_support.hpp"

namespace quillmar::ui {
namespace {

// Read once, so the texts built from it here (retry clock, added time) match exactly what the rows
// format.
const std::int64_t now = QDateTime::currentMSecsSinceEpoch();

// Every hand-made item is resumable and added an hour before `now`; its url is its name under one
// fixed host.
DownloadItem make(std::int64_t id, const char* name, DownloadStatus status, Category category,
                  std::optional<std::int64_t> total = std::nullopt, std::int64_t downloaded = 0) {
    DownloadItem i;
    i.id = id;
    i.file_name = name;
    i.url = std::string("https://files.example.org/pub/") + name;
    i.save_dir = "/home/me/Downloads";
    i.status = status;
    i.category = category;
    i.total = total;
    i.downloaded = downloaded;
    i.added_at = now - 3'600'000;
    i.resumable = true;
    return i;
}

// Swallows errors that the controller reports outside a returned result, while a test runs.
void ignoreUncaught(const ApiError&) {}

using test_support::buttonPoint;
using test_support::closeActivePopup;
using test_support::hover;
using test_support::itemPoint;
using test_support::screenshot;
using test_support::settleLayout;
using test_support::toolTipAt;

// A failed download with a retry pending, and one without.
DownloadItem retrying(std::int64_t id) {
    // 400 of 1000 bytes, so the row has a partial fill while it stays in progress.
    auto i = make(id, "lecture.mp4", DownloadStatus::failed, Category::video, 1000, 400);
    // A retry a minute ahead keeps the failed item in the in-progress group, and its trailing text
    // reads "Retrying at" this clock time.
    i.retry_at = now + 60'000;
    i.error = "HTTP status 503";
    return i;
}
DownloadItem broken(std::int64_t id) {
    // Without `retry_at` the failed item falls into the needs-attention group.
    auto i = make(id, "dataset.tar.gz", DownloadStatus::failed, Category::compressed, 1000, 400);
    i.error = "HTTP status 404";
    return i;
}

// Each test gets a layout wired to a controller with no engine. `messages` collects each text the
// controller hands to its callback; the tests count these to see that a request went through the
// controller. `messages` is declared before `controller`, whose callback writes into it, and
// `controller` before `layout`, which takes it by reference; members are built in that order and
// torn down in reverse.
class Minimal : public ::testing::Test, protected test_support::OpenedDialogs {
  protected:
    void SetUp() override {
        setUncaughtErrorHandler(&ignoreUncaught);
        Brand::apply(Brightness::light);
        recordDialogOpens(layout);
        QObject::connect(&controller, &DownloadsController::changed, &layout,
                         &MinimalLayout::refresh);
        // From 1000 on the top bar is wide, so tests start with the tabs' layout.
        setContentWidth(1100);
        layout.show();
    }
    void TearDown() override {
        // A menu left open by a failing test would otherwise still hold the pointer and keys in
        // the next one.
        closeActivePopup();
        setUncaughtErrorHandler(nullptr);
    }

    void setContentWidth(int w) {
        // The rail and its divider take their own width, so adding them gives the list area
        // exactly `w`; `contentWidth()` is checked against this in the width test.
        layout.resize(w + MinimalLayout::railWidth + MinimalLayout::dividerWidth, 760);
        settleLayout();
    }

    // Seven items covering each group and trailing text. They are fed with ids 1…7 in order, yet
    // the rows come out as 7, 6, 4, 3, 2 | 5 | 1, so the layout, not this order, decides the rows.
    void feedSample() {
        auto running = make(2, "ubuntu.iso", DownloadStatus::downloading, Category::programs,
                            6'000'000'000, 1'500'000'000);
        // 12,582,912 = 12 × 1,048,576, shown as "12.0 MB/s". The 4,500,000,000 bytes left take
        // about 357.6 s at that speed, shown as "5m 58s".
        running.speed = 12'582'912;
        auto hls =
            make(6, "stream.ts", DownloadStatus::paused, Category::video, 2'000'000, 1'000'000);
        hls.kind = DownloadKind::hls;
        auto video = make(7, "Talk.mp4", DownloadStatus::queued, Category::video);
        video.kind = DownloadKind::ytdlp;
        // For this url the row names "YouTube" as its source; the test later swaps in another
        // site's url.
        video.url = "https://www.youtube.com/watch?v=abc#quillmar=720";
        auto done = make(1, "report.pdf", DownloadStatus::completed, Category::documents, 2'457'600,
                         2'457'600);
        // Finished two minutes ago; its trailing text is `formatAdded` of that time.
        done.completed_at = now - 120'000;
        controller.onUpdate(
            {done, running,
             make(3, "photos.zip", DownloadStatus::scheduled, Category::compressed, 5'000'000, 0),
             retrying(4), broken(5), hls, video});
    }

    std::vector<QString> messages;
    DownloadsController controller{[this](const QString& text) {
        messages.push_back(text);
    }};
    MinimalLayout layout{controller};
};

// Ids in the order the rows are shown, headings left out.
std::vector<std::int64_t> rowIds(const MinimalLayout& layout) {
    std::vector<std::int64_t> ids;
    for (const auto& item : layout.rowItems()) {
        ids.push_back(item.id);
    }
    return ids;
}

TEST(MinimalGroupingTest, StatusAndRetryDecideTheGroup) {
    struct Case {
        DownloadItem item;
        MinimalGroup group;
    };
    // Still converting after completion, yet grouped as done.
    auto converting = make(8, "c", DownloadStatus::completed, Category::other);
    converting.converting = true;
    const std::vector<Case> cases = {
        {make(1, "a", DownloadStatus::queued, Category::other), MinimalGroup::inProgress},
        {make(2, "a", DownloadStatus::downloading, Category::other), MinimalGroup::inProgress},
        {make(3, "a", DownloadStatus::paused, Category::other), MinimalGroup::inProgress},
        {make(4, "a", DownloadStatus::scheduled, Category::other), MinimalGroup::inProgress},
        {retrying(5), MinimalGroup::inProgress},
        {broken(6), MinimalGroup::needsAttention},
        {make(7, "a", DownloadStatus::completed, Category::other), MinimalGroup::done},
        {converting, MinimalGroup::done},
    };
    std::vector<DownloadItem> items;
    for (const auto& c : cases) {
        EXPECT_EQ(minimalGroup(c.item), c.group) << c.item.id;
        items.push_back(c.item);
    }
    // Order within a group follows the list; empty groups are left out.
    std::reverse(items.begin(), items.end());
    const auto groups = groupItems(items);
    ASSERT_EQ(groups.size(), 3u);
    // Headings are the group name, two spaces, a middle dot, two spaces and the count.
    EXPECT_EQ(groups[0].heading, QStringLiteral("IN PROGRESS  ·  5"));
    EXPECT_EQ(groups[1].heading, QStringLiteral("NEEDS ATTENTION  ·  1"));
    EXPECT_EQ(groups[2].heading, QStringLiteral("DONE  ·  2"));
    std::vector<std::int64_t> first;
    for (const auto& i : groups[0].items) {
        first.push_back(i.id);
    }
    EXPECT_EQ(first, (std::vector<std::int64_t>{5, 4, 3, 2, 1}));
    // One nonempty group gives a single heading.
    EXPECT_EQ(groupItems({broken(1)}).size(), 1u);
    EXPECT_TRUE(groupItems({}).empty());
}

TEST_F(Minimal, RowsShowGroupIconSourceFillAndTrailingText) {
    feedSample();
    // In progress counts 7, 6, 4, 3 and 2; needs attention counts only 5; done counts only 1.
    EXPECT_EQ(layout.groupHeadings(),
              (QStringList{"IN PROGRESS  ·  5", "NEEDS ATTENTION  ·  1", "DONE  ·  1"}));
    EXPECT_EQ(rowIds(layout), (std::vector<std::int64_t>{7, 6, 4, 3, 2, 5, 1}));
    struct Case {
        int row;
        QString icon;
        QColor colour;
        QString line;
        QString trailing;
        bool fill;
    };
    const ColorScheme scheme = Brand::scheme();
    // Fill is shown only for rows with bytes in progress: the queued video has no total, photos
    // has 0 bytes, and the broken and done rows show none at all. Failed rows without a retry take
    // the error icon and colour, whatever their category.
    const std::vector<Case> cases = {
        {0, Brand::categoryIcon(Category::video), Brand::categoryColor(Category::video),
         "Talk.mp4   YouTube", "Queued", false},
        {1, Brand::categoryIcon(Category::video), Brand::categoryColor(Category::video),
         "stream.ts   HLS stream", "Paused", true},
        {2, Brand::categoryIcon(Category::video), Brand::categoryColor(Category::video),
         "lecture.mp4   HTTP status 503", "Retrying at " + formatClock(now + 60'000), true},
        {3, Brand::categoryIcon(Category::compressed), Brand::categoryColor(Category::compressed),
         "photos.zip   files.example.org", "Scheduled", false},
        {4, Brand::categoryIcon(Category::programs), Brand::categoryColor(Category::programs),
         "ubuntu.iso   files.example.org", "5m 58s", true},
        {5, "error_outline", scheme.error, "dataset.tar.gz   HTTP status 404", "Retry", false},
        {6, QString::fromLatin1(icons::checkCircle), QColor(0x10, 0xB9, 0x81),
         "report.pdf   files.example.org", formatAdded(now - 120'000), false},
    };
    const ItemListView& list = *layout.rowList();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.row);
        const minimal::RowLook row = layout.rowLook(c.row);
        EXPECT_EQ(row.icon, c.icon);
        EXPECT_EQ(row.iconColor, c.colour);
        EXPECT_EQ(runsText(row.line), c.line);
        EXPECT_EQ(runsText(row.trailing), c.trailing);
        EXPECT_EQ(row.fill > 0, c.fill);
        // Each row is 56 pixels high.
        EXPECT_EQ(list.visualRect(list.model()->index(c.row, 0)).height(), 56);
    }
    EXPECT_DOUBLE_EQ(layout.rowLook(1).fill, 0.5);
    EXPECT_EQ(runsText(layout.rowLook(4).speed), QStringLiteral("12.0 MB/s"));
    EXPECT_EQ(runsText(layout.rowLook(0).speed), QStringLiteral("—"));
    EXPECT_EQ(runsText(layout.rowLook(1).size), QStringLiteral("977 KB / ~1.91 MB"));
    // Each group's heading stands above its first row, the rows one under the other.
    const auto rowRect = [&](int row) {
        return list.visualRect(list.model()->index(row, 0));
    };
    EXPECT_LT(list.headingRect(0).bottom(), rowRect(0).top());
    // `bottom()` is `top + height − 1`, so the + 1 reaches the next pixel and the 4 is the gap
    // between rows.
    EXPECT_EQ(rowRect(1).top(), rowRect(0).bottom() + 1 + 4);
    // The second heading sits between row 4, the last in progress, and row 5, the first needing
    // attention.
    EXPECT_GT(list.headingRect(1).top(), rowRect(4).bottom());
    EXPECT_LT(list.headingRect(1).bottom(), rowRect(5).top());

    // A Facebook video names its site; once its retry is given up the lecture needs attention.
    auto items = controller.items();
    // `items()` keeps the fed order: index 6 is id 7 (Talk.mp4) and index 3 is id 4 (the lecture),
    // unlike the rows.
    items[6].url = "https://www.facebook.com/watch/?v=1";
    items[3].retry_at.reset();
    controller.onUpdate(items);
    EXPECT_EQ(layout.groupHeadings(),
              (QStringList{"IN PROGRESS  ·  4", "NEEDS ATTENTION  ·  2", "DONE  ·  1"}));
    EXPECT_EQ(runsText(layout.rowLook(0).line), QStringLiteral("Talk.mp4   Facebook"));
    // The lecture now leads the needs-attention group, 4 before 5, after the four in-progress
    // rows.
    EXPECT_EQ(layout.rowItems()[5].id, 4);
    const minimal::RowLook moved = layout.rowLook(5);
    EXPECT_EQ(moved.icon, QStringLiteral("error_outline"));
    EXPECT_EQ(runsText(moved.trailing), QStringLiteral("Retry"));
    // Once the lecture needs attention it loses its fill, although 400 bytes are still there.
    EXPECT_EQ(moved.fill, 0);
    settleLayout();
    layout.grab().save(screenshot("minimal_rows_light.png"));
}

TEST_F(Minimal, HoverAndSelectionSwapTheTrailingTextForButtons) {
    feedSample();
    ItemListView& list = *layout.rowList();
    QWidget* surface = list.viewport();
    // Row 3 is the scheduled photos.zip, which shows its trailing text until pointed at.
    EXPECT_FALSE(layout.rowLook(3).buttons);
    hover(list, itemPoint(list, 3, QPoint(10, 10)));
    EXPECT_EQ(list.hoveredRow(), 3);
    EXPECT_TRUE(layout.rowLook(3).buttons);
    EXPECT_FALSE(layout.rowLook(2).buttons);
    // For a scheduled row the action button offers "Start now".
    EXPECT_EQ(toolTipAt(list, buttonPoint(list, 3, ItemPart::action)), QStringLiteral("Start now"));
    EXPECT_EQ(toolTipAt(list, buttonPoint(list, 3, ItemPart::folder)),
              QStringLiteral("Show in folder"));
    EXPECT_EQ(toolTipAt(list, buttonPoint(list, 3, ItemPart::more)), QStringLiteral("More"));
    // A Leave event on the viewport clears the hovered row, as the pointer leaving would.
    QEvent leave(QEvent::Leave);
    QCoreApplication::sendEvent(surface, &leave);
    EXPECT_EQ(list.hoveredRow(), -1);
    EXPECT_FALSE(layout.rowLook(3).buttons);
    EXPECT_TRUE(list.buttonsOf(3).empty()) << "no hidden button takes a press";

    // A click selects; a selected row always shows the buttons; Ctrl+click adds.
    QTest::mouseClick(surface, Qt::LeftButton, {}, itemPoint(list, 3, QPoint(60, 20)));
    EXPECT_EQ(controller.selection(), (QSet<std::int64_t>{3}));
    QCoreApplication::sendEvent(surface, &leave);
    EXPECT_TRUE(layout.rowLook(3).buttons);
    // Row 0 is id 7, so Ctrl+click gives the set {3, 7}.
    QTest::mouseClick(surface, Qt::LeftButton, Qt::ControlModifier,
                      itemPoint(list, 0, QPoint(60, 20)));
    EXPECT_EQ(controller.selection(), (QSet<std::int64_t>{3, 7}));
    QCoreApplication::sendEvent(surface, &leave);
    // Row 1 (id 6) is neither hovered nor selected, so it shows no buttons.
    EXPECT_FALSE(layout.rowLook(1).buttons);
    settleLayout();
    layout.grab().save(screenshot("minimal_selected_light.png"));

    // Right press opens the item menu; the action button reaches the controller.
    QTest::mouseClick(surface, Qt::RightButton, {}, itemPoint(list, 5, QPoint(60, 20)));
    EXPECT_EQ(controller.selection(), (QSet<std::int64_t>{5}));
    EXPECT_NE(qobject_cast<QMenu*>(QApplication::activePopupWidget()), nullptr);
    QApplication::activePopupWidget()->close();
    messages.clear();
    // Row 5's action is Retry. With no engine the controller sends one message, and the button
    // press leaves the selection as it is.
    QTest::mouseClick(surface, Qt::LeftButton, {}, buttonPoint(list, 5, ItemPart::action));
    EXPECT_EQ(messages.size(), 1u) << "Retry went to the engine through the controller";
    EXPECT_EQ(controller.selection(), (QSet<std::int64_t>{5}));
}

TEST_F(Minimal, TitleAndTabsFollowViewAndWidth) {
    // With an empty list there is a single "0 active" pill, and the tabs are hidden because only
    // All would remain.
    controller.onUpdate({});
    EXPECT_EQ(layout.title(), QStringLiteral("Downloads"));
    EXPECT_FALSE(layout.tabsShown()) << "only All would remain";
    EXPECT_EQ(layout.pills(), QStringList{QStringLiteral("0 active")});
    EXPECT_EQ(layout.speedText(), QStringLiteral("0 B/s"));
    EXPECT_TRUE(layout.showsEmptyState());
    EXPECT_FALSE(layout.showsStatusBar()) << "no update known";
    settleLayout();
    layout.grab().save(screenshot("minimal_empty_light.png"));

    feedSample();
    ASSERT_TRUE(layout.tabsShown());
    QStringList labels;
    for (auto* tab : layout.visibleTabs()) {
        labels << tab->text();
    }
    // Tabs follow All with the categories that have items, in the categories menu's order; Music
    // and Other are empty and left out.
    EXPECT_EQ(labels, (QStringList{"All", "Video", "Documents", "Compressed", "Programs"}));
    EXPECT_TRUE(layout.visibleTabs()[0]->selected());

    // Completed from the rail: its label as title, no tab selected.
    auto rail = layout.railButtons();
    // In tooltip order the rail buttons are All, Active, Unfinished, Completed and Scheduled, so
    // index 3 is Completed.
    ASSERT_EQ(rail.size(), 5u);
    QTest::mouseClick(rail[3], Qt::LeftButton);
    EXPECT_EQ(controller.view(), SidebarEntry::completed);
    EXPECT_EQ(layout.title(), QStringLiteral("Completed"));
    for (auto* tab : layout.visibleTabs()) {
        EXPECT_FALSE(tab->selected());
    }
    EXPECT_TRUE(rail[3]->selected());

    // A category view: its label below 1000, "Downloads" with its tab selected from 1000.
    QTest::mouseClick(layout.visibleTabs()[2], Qt::LeftButton);
    EXPECT_EQ(controller.view(), SidebarEntry::documents);
    // At 999 the top bar is narrow: the title takes the category's name and the tabs are hidden.
    setContentWidth(999);
    EXPECT_FALSE(layout.wideTopBar());
    EXPECT_EQ(layout.title(), QStringLiteral("Documents"));
    EXPECT_FALSE(layout.tabsShown());
    setContentWidth(1000);
    EXPECT_TRUE(layout.wideTopBar());
    EXPECT_EQ(layout.title(), QStringLiteral("Downloads"));
    EXPECT_TRUE(layout.visibleTabs()[2]->selected());
    // A category without items keeps its tab while it is the view.
    controller.setView(SidebarEntry::music);
    labels.clear();
    for (auto* tab : layout.visibleTabs()) {
        labels << tab->text();
    }
    EXPECT_TRUE(labels.contains(QStringLiteral("Music")));
}

TEST_F(Minimal, RailViewsDotAndCategoriesMenu) {
    feedSample();
    const auto rail = layout.railButtons();
    QStringList tips;
    for (auto* button : rail) {
        tips << button->toolTip();
    }
    EXPECT_EQ(tips,
              (QStringList{"All downloads", "Active", "Unfinished", "Completed", "Scheduled"}));
    // Only Active carries the dot, because ubuntu.iso is downloading.
    EXPECT_TRUE(rail[1]->dot()) << "one download is running";
    EXPECT_FALSE(rail[0]->dot());
    EXPECT_EQ(layout.categoriesButton()->toolTip(), QStringLiteral("Categories"));
    EXPECT_FALSE(layout.categoriesButton()->selected());
    EXPECT_EQ(layout.settingsButton()->toolTip(), QStringLiteral("Settings"));

    QMenu* menu = layout.openCategoriesMenu();
    ASSERT_NE(menu, nullptr);
    QStringList texts;
    for (QAction* action : menu->actions()) {
        texts << action->text();
        // While the view is All, every category action is checkable and none is checked.
        EXPECT_TRUE(action->isCheckable());
        EXPECT_FALSE(action->isChecked());
    }
    // Counts over the seven items: video 3 (stream, Talk, lecture), documents 1, compressed 2
    // (photos, dataset), programs 1.
    EXPECT_EQ(texts, (QStringList{"Video  (3)", "Music  (0)", "Documents  (1)", "Compressed  (2)",
                                  "Programs  (1)", "Other  (0)"}));
    // Index 3 is Compressed. The button then takes that category's icon, and the rows are 3 (in
    // progress) then 5 (needs attention).
    menu->actions()[3]->trigger();
    EXPECT_EQ(controller.view(), SidebarEntry::compressed);
    EXPECT_TRUE(layout.categoriesButton()->selected());
    EXPECT_EQ(layout.categoriesButton()->icon(), Brand::categoryIcon(Category::compressed));
    EXPECT_EQ(rowIds(layout), (std::vector<std::int64_t>{3, 5}));
    menu->close();
    // Reopened, the menu checks the current category view.
    menu = layout.openCategoriesMenu();
    EXPECT_TRUE(menu->actions()[3]->isChecked());
    menu->close();

    // Changing the view through the rail clears the selection made here.
    controller.select(3);
    QTest::mouseClick(rail[0], Qt::LeftButton);
    EXPECT_EQ(controller.view(), SidebarEntry::all);
    EXPECT_TRUE(controller.selection().isEmpty());
    EXPECT_FALSE(layout.categoriesButton()->selected());
    auto items = controller.items();
    // Index 1 is id 2, the only running download; once it is paused the Active dot goes off.
    items[1].status = DownloadStatus::paused;
    controller.onUpdate(items);
    EXPECT_FALSE(layout.railButtons()[1]->dot());
}

TEST_F(Minimal, LinkBoxAddsLinksAndSearchesWords) {
    feedSample();
    auto* box = layout.linkBox();
    QLineEdit* field = box->field();
    EXPECT_EQ(field->placeholderText(), QStringLiteral("Paste a link or search…"));
    EXPECT_EQ(box->plusButton()->toolTip(), QStringLiteral("Add URL (Ctrl+N)"));

    // A plain word filters at once; Enter does nothing more.
    QTest::keyClicks(field, QStringLiteral("ubu"));
    EXPECT_EQ(controller.query(), QStringLiteral("ubu"));
    EXPECT_EQ(rowIds(layout), (std::vector<std::int64_t>{2}));
    EXPECT_FALSE(box->hasLink());
    EXPECT_EQ(box->leadingIcon()->name(), QString::fromLatin1(icons::search));
    // Enter on a plain word opens neither the add dialog nor the batch dialog, and it keeps the
    // text.
    QTest::keyClick(field, Qt::Key_Return);
    EXPECT_TRUE(addOpened.empty());
    EXPECT_TRUE(batchOpened.empty());
    EXPECT_EQ(field->text(), QStringLiteral("ubu"));

    // A link turns the box into an adder and clears the filter.
    field->clear();
    // Two links separated by a space put the box into link mode: the query is cleared, so all
    // seven rows are back, and the plus button gives way to Add.
    QTest::keyClicks(field, QStringLiteral("https://a.example/1.zip https://a.example/2.zip"));
    EXPECT_TRUE(box->hasLink());
    EXPECT_EQ(controller.query(), QString());
    EXPECT_EQ(layout.rowItems().size(), 7u);
    EXPECT_EQ(box->leadingIcon()->name(), QString::fromLatin1(icons::addLink));
    EXPECT_TRUE(box->plusButton()->isHidden());
    EXPECT_FALSE(box->addButton()->isHidden());
    settleLayout();
    layout.grab().save(screenshot("minimal_link_light.png"));
    // Several links go to the batch dialog joined by newlines, and the box empties and leaves link
    // mode.
    QTest::keyClick(field, Qt::Key_Return);
    EXPECT_EQ(batchOpened,
              (std::vector<QString>{"https://a.example/1.zip\nhttps://a.example/2.zip"}));
    EXPECT_TRUE(field->text().isEmpty());
    EXPECT_FALSE(box->hasLink());
    EXPECT_FALSE(box->plusButton()->isHidden());

    // One link through the "Add" button; the plus button opens the dialog without a link.
    QTest::keyClicks(field, QStringLiteral("get https://a.example/3.zip"));
    QTest::mouseClick(box->addButton(), Qt::LeftButton);
    ASSERT_EQ(addOpened.size(), 1u);
    EXPECT_EQ(addOpened[0], QStringLiteral("https://a.example/3.zip"));
    // The plus button opens the add dialog with no link, which is recorded as nullopt.
    QTest::mouseClick(box->plusButton(), Qt::LeftButton);
    ASSERT_EQ(addOpened.size(), 2u);
    EXPECT_EQ(addOpened[1], std::nullopt);
}

TEST_F(Minimal, WidthDecidesMarginsAndColumns) {
    feedSample();
    struct Case {
        int width;
        int margin;
        bool wide;
        bool size;
        bool speed;
    };
    // Thresholds traced by the cases: the speed column from 640, a side margin of 32 from 700 (16
    // below), the size column from 820, the wide top bar from 1000.
    const std::vector<Case> cases = {
        {639, 16, false, false, false}, {640, 16, false, false, true},
        {699, 16, false, false, true},  {700, 32, false, false, true},
        {819, 32, false, false, true},  {820, 32, false, true, true},
        {999, 32, false, true, true},   {1000, 32, true, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.width);
        setContentWidth(c.width);
        EXPECT_EQ(layout.contentWidth(), c.width);
        EXPECT_EQ(layout.sideMargin(), c.margin);
        EXPECT_EQ(layout.wideTopBar(), c.wide);
        EXPECT_EQ(layout.showsSizeColumn(), c.size);
        EXPECT_EQ(layout.showsSpeedColumn(), c.speed);
        // Every existing row must follow each width change, not just the layout's flags.
        for (int row = 0; row < static_cast<int>(layout.rowItems().size()); ++row) {
            EXPECT_EQ(layout.rowLook(row).sizeShown, c.size);
            EXPECT_EQ(layout.rowLook(row).speedShown, c.speed);
        }
    }
    // Rows made after a width change get the columns too.
    auto items = controller.items();
    // The last width set was 1000, so this new row must get the size column as well.
    items.push_back(make(9, "late.bin", DownloadStatus::queued, Category::other));
    controller.onUpdate(items);
    for (int row = 0; row < static_cast<int>(layout.rowItems().size()); ++row) {
        EXPECT_TRUE(layout.rowLook(row).sizeShown);
    }
    setContentWidth(760);
    settleLayout();
    layout.grab().save(screenshot("minimal_narrow_light.png"));
    // Brightness applies to the whole process, so it is put back to light after the dark shot.
    Brand::apply(Brightness::dark);
    setContentWidth(1200);
    controller.select(2);
    settleLayout();
    layout.grab().save(screenshot("minimal_wide_dark.png"));
    Brand::apply(Brightness::light);
}

TEST_F(Minimal, TenThousandDownloadsBuildOnlyTheRowsOnScreen) {
    feedSample();
    // Counted with seven items, to show that 10,000 add no widgets.
    const auto widgetsForSeven = layout.findChildren<QWidget*>().size();
    ItemListView& list = *layout.rowList();
    // The tester watches the model's signals and answers while the 10,000 rows replace the seven,
    // and fails the test on any inconsistency.
    QAbstractItemModelTester tester(list.model());

    std::vector<DownloadItem> many;
    for (int n = 1; n <= 10'000; ++n) {
        // `n % 6` cycles the statuses and categories through their first six values; `downloaded`
        // is `n % 1000`, always below `total` = 1000 + n.
        auto item = make(n, "file.bin", static_cast<DownloadStatus>(n % 6),
                         static_cast<Category>(n % 6), 1000 + n, n % 1000);
        item.file_name = "file-" + std::to_string(n) + ".bin";
        many.push_back(std::move(item));
    }
    controller.onUpdate(many);
    settleLayout();
    EXPECT_EQ(list.model()->rowCount(), 10'000);
    EXPECT_EQ(layout.findChildren<QWidget*>().size(), widgetsForSeven)
        << "no widget is made per download";
    // The cycled statuses fill all three groups.
    EXPECT_EQ(layout.groupHeadings().size(), 3);
    const auto onScreen = [&] {
        // A row takes 60 pixels (56 high plus the 4-pixel gap); the + 2 allows a row cut off at
        // the top and one at the bottom. A 600-pixel viewport allows 12.
        return static_cast<std::size_t>(list.viewport()->height() / 60 + 2);
    };
    // The grab paints the list, which fills `paintedRows`.
    layout.grab();
    EXPECT_FALSE(list.paintedRows().empty());
    EXPECT_LE(list.paintedRows().size(), onScreen());
    // The last group's heading and rows, at the end of the list.
    list.scrollToBottom();
    layout.grab();
    EXPECT_LE(list.paintedRows().size(), onScreen());
    // Row 9,999 is the last of 10,000, counting from 0, and it belongs to the done group, which
    // comes last.
    EXPECT_EQ(list.paintedRows().back(), 9'999);
    EXPECT_EQ(layout.rowItems().back().status, DownloadStatus::completed);
    layout.grab().save(screenshot("minimal_10000_light.png"));
}

TEST_F(Minimal, KeysReachTheRows) {
    feedSample();
    // Key events reach the focus widget only in the active window.
    layout.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&layout));
    ItemListView& list = *layout.rowList();
    // Tab from the link box reaches the list: its first row takes the focus mark.
    QLineEdit* field = layout.linkBox()->field();
    field->setFocus(Qt::OtherFocusReason);
    // Tab five times at most, so a broken focus chain fails the assertion below rather than
    // looping.
    for (int i = 0; i < 5 && QApplication::focusWidget() != &list; ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    }
    ASSERT_EQ(QApplication::focusWidget(), &list);
    EXPECT_TRUE(list.showsFocusMark());
    EXPECT_EQ(list.currentIndex().row(), 0);
    for (const Brightness brightness : {Brightness::light, Brightness::dark}) {
        Brand::apply(brightness);
        const QRect row = list.visualRect(list.currentIndex());
        const QImage shot = list.viewport()->grab().toImage();
        // The focus mark is drawn in the primary colour 3 pixels in from the row's left edge, in
        // both light and dark.
        EXPECT_EQ(shot.pixelColor(row.left() + 3, row.center().y()).name(),
                  Brand::scheme().primary.name())
            << static_cast<int>(brightness);
    }
    Brand::apply(Brightness::light);
    layout.grab().save(screenshot("minimal_focus_light.png"));

    // Down selects the next row, which then shows its buttons; Ctrl+Down moves only the focus,
    // across the group heading too.
    QTest::keyClick(&list, Qt::Key_Down);
    EXPECT_EQ(controller.selection(), (QSet<std::int64_t>{6}));
    EXPECT_TRUE(layout.rowLook(1).buttons);
    // Ctrl+Down four times moves the focus from row 1 to row 5, past the needs-attention heading,
    // and leaves the selection alone.
    for (int i = 0; i < 4; ++i) {
        QTest::keyClick(&list, Qt::Key_Down, Qt::ControlModifier);
    }
    EXPECT_EQ(list.currentIndex().row(), 5);
    EXPECT_EQ(controller.selection(), (QSet<std::int64_t>{6}));
    // Enter on the failed row retries it through the controller (refused: no engine here).
    messages.clear();
    // Row 5 is the broken download; Enter retries it, which without an engine shows up as one
    // message.
    QTest::keyClick(&list, Qt::Key_Enter);
    EXPECT_EQ(messages.size(), 1u);
    // Shift+F10 opens its menu, the row selected first.
    QTest::keyClick(&list, Qt::Key_F10, Qt::ShiftModifier);
    EXPECT_EQ(controller.selection(), (QSet<std::int64_t>{5}));
    EXPECT_NE(qobject_cast<QMenu*>(QApplication::activePopupWidget()), nullptr);
    closeActivePopup();
    // The keyboard's context-menu event opens it as well.
    QTest::keyClick(&list, Qt::Key_Up, Qt::ControlModifier);
    QContextMenuEvent menuKey(QContextMenuEvent::Keyboard, QPoint(0, 0),
                              list.mapToGlobal(QPoint()));
    QCoreApplication::sendEvent(&list, &menuKey);
    EXPECT_EQ(controller.selection(), (QSet<std::int64_t>{2}));
    EXPECT_NE(qobject_cast<QMenu*>(QApplication::activePopupWidget()), nullptr);
    closeActivePopup();
}

}  // namespace
}  // namespace quillmar::ui
