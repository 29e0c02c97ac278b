// The classic layout over a controller fed with hand-made lists: what each width shows, the
// commands enabled per selection, the sidebar's counts and views, the search fields, the details
// pane, and screenshots for a person to look at.

#include <gtest/gtest.h>

#include <QDir>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableView>
#include <QTest>
#include <QToolButton>

#include <functional>
#include <vector>

#include "app/src/controller/downloads_controller.hpp"
#include "app/src/desktop/desktop_shell.hpp"
#include "app/src/ui/brand.hpp"
#include "app/src/ui/download_list.hpp"
#include "app/src/ui/layouts/classic.hpp"
#include "app/tests/ui/sample_downloads.hpp"

namespace quillmar::ui {
namespace {

using test_support::sampleDownload;

// Drops every ApiError it receives. SetUp installs it as the uncaught-error handler and TearDown
// clears it, so errors raised while a test drives the controller end here.
void ignoreUncaught(const ApiError&) {}

// Joins a screenshot file name, read as Latin-1, onto the directory named by the
// QUILLMAR_TEST_WORK_DIR build definition.
QString screenshotPath(const char* name) {
    return QDir(QStringLiteral(QUILLMAR_TEST_WORK_DIR)).filePath(QString::fromLatin1(name));
}

// Each test starts from the same state: seven downloads with ids 1 to 7 covering the statuses the
// layout tells apart, a layout that refreshes on every changed signal of the controller, and a
// width of 1280.
class Classic : public ::testing::Test {
  protected:
    void SetUp() override {
        setUncaughtErrorHandler(&ignoreUncaught);
        Brand::apply(Brightness::light);
        // 2,400,000,000 of 6,000,000,000 bytes at 12,582,912 B/s. That speed is 12 × 1,048,576, so
        // it reads "12.0 MB/s" in both the summary and the details.
        auto running =
            sampleDownload(2, "ubuntu-24.04-desktop-amd64.iso", DownloadStatus::downloading,
                           Category::programs, 6'000'000'000, 2'400'000'000);
        running.speed = 12'582'912;
        running.connections = 8;
        // A failed download with a retry one minute ahead. The command test expects both Resume
        // and Pause enabled for it, and the details test expects Pause as its primary button.
        auto retrying = sampleDownload(4, "lecture-recording.mp4", DownloadStatus::failed,
                                       Category::video, 900'000'000, 120'000'000);
        retrying.retry_at = QDateTime::currentMSecsSinceEpoch() + 60'000;
        retrying.error = "HTTP status 503";
        // Failed, with no known total and no pending retry. Its 404 text is the error row the
        // details test looks for.
        auto failed = sampleDownload(5, "dataset.tar.gz", DownloadStatus::failed,
                                     Category::compressed, std::nullopt, 0);
        failed.error = "HTTP status 404";
        // The second video download beside id 4, so the Video entry counts two.
        auto video = sampleDownload(7, "Talk.mp4", DownloadStatus::queued, Category::video);
        video.kind = DownloadKind::ytdlp;
        video.url = "https://www.youtube.com/watch?v=abc123#quillmar=720";
        // The list is given in id order, so the tests' index i stands for id i + 1: items[1] is id
        // 2 and next[6] is id 7.
        controller.onUpdate({
            sampleDownload(1, "report-2025.pdf", DownloadStatus::completed, Category::documents,
                           2'457'600, 2'457'600),
            running,
            sampleDownload(3, "holiday-photos.zip", DownloadStatus::paused, Category::compressed,
                           524'288'000, 131'072'000),
            retrying,
            failed,
            sampleDownload(6, "album.flac", DownloadStatus::scheduled, Category::music, 40'000'000,
                           0),
            video,
        });
        // onUpdate ran before this connection, so the explicit refresh below is what first brings
        // the list into the layout. Later pushes, selections and view changes reach it through the
        // signal.
        QObject::connect(&controller, &DownloadsController::changed, &layout,
                         &ClassicLayout::refresh);
        layout.refresh();
        layout.show();
        setWidth(1280);
    }
    void TearDown() override { setUncaughtErrorHandler(nullptr); }

    // Events are processed after the resize, so the layout has made its width decisions before the
    // test reads them.
    void setWidth(int width, int height = 720) {
        layout.resize(width, height);
        QCoreApplication::processEvents();
    }
    // The first id replaces the selection and each later one is added to it. An empty list leaves
    // the selection as it was.
    void select(std::initializer_list<std::int64_t> ids) {
        bool first = true;
        for (auto id : ids) {
            controller.select(id, !first);
            first = false;
        }
    }

    // Messages from the controller are dropped; no test in this suite reads them.
    DownloadsController controller{[](const QString&) {
    }};
    // Declared after the controller, so it is built after it and destroyed before it.
    ClassicLayout layout{controller};
};

// Thresholds traced by the table. The sidebar turns compact (68 px instead of 244, search in the
// command bar, labels as tooltips) below 1000. The commands turn icon-only below 1180. The details
// show from 1150 up, and only with exactly one download selected, as the 1150-wide rows with two
// and with none show.
TEST_F(Classic, WidthDecidesSidebarCommandsAndDetails) {
    struct Case {
        int width;
        int selected;
        bool compactSidebar;
        bool iconCommands;
        bool details;
    };
    const std::vector<Case> cases = {
        {999, 1, true, true, false},  {1000, 1, false, true, false}, {1149, 1, false, true, false},
        {1150, 1, false, true, true}, {1150, 2, false, true, false}, {1150, 0, false, true, false},
        {1179, 1, false, true, true}, {1180, 1, false, false, true}, {1280, 2, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.width << " wide, " << c.selected << " selected");
        // Setting the view empties the selection, so the rows with nothing selected really have
        // none.
        controller.setView(SidebarEntry::all);
        if (c.selected == 1) {
            select({3});
        } else if (c.selected == 2) {
            select({1, 3});
        }
        setWidth(c.width);
        EXPECT_EQ(layout.sidebarCompact(), c.compactSidebar);
        EXPECT_EQ(layout.sidebar()->width(), c.compactSidebar ? 68 : 244);
        EXPECT_EQ(layout.sidebarSearch()->isVisibleTo(&layout), !c.compactSidebar);
        EXPECT_EQ(layout.barSearch()->isVisibleTo(&layout), c.compactSidebar);
        EXPECT_EQ(layout.navItem(SidebarEntry::video)->toolTip(),
                  c.compactSidebar ? QStringLiteral("Video") : QString());
        EXPECT_EQ(layout.commandsCompact(), c.iconCommands);
        for (QToolButton* button :
             {layout.resumeButton(), layout.pauseButton(), layout.removeButton()}) {
            EXPECT_EQ(button->toolButtonStyle(),
                      c.iconCommands ? Qt::ToolButtonIconOnly : Qt::ToolButtonTextBesideIcon);
            // An icon-only button carries its text as its tooltip. With the text beside the icon,
            // the tooltip is empty.
            EXPECT_EQ(button->toolTip(), c.iconCommands ? button->text() : QString());
        }
        EXPECT_EQ(layout.detailsShown(), c.details);
    }
    // Cycling through every width leaves the labels as they were.
    EXPECT_EQ(layout.resumeButton()->text(), QStringLiteral("Resume"));
    EXPECT_EQ(layout.pauseButton()->text(), QStringLiteral("Pause"));
    EXPECT_EQ(layout.removeButton()->text(), QStringLiteral("Remove"));
}

TEST_F(Classic, NeverNeedsMoreThanTheWindowsMinimumWidth) {
    // Whatever it shows, the layout fits the narrowest main window.
    for (int width : {1280, 1180, 1150, 999}) {
        SCOPED_TRACE(width);
        // With one download selected, the widths from 1150 up also show the details pane, so the
        // widest content is measured too.
        select({2});
        setWidth(width);
        EXPECT_LE(layout.minimumSizeHint().width(), DesktopShell::minimumWidth);
        EXPECT_EQ(layout.width(), width);
    }
}

// Enabled commands per selection. Paused allows Resume, downloading allows Pause, and the failed
// download awaiting a retry allows both. Completed allows only Remove. The scheduled-and-queued
// pair enables all three.
TEST_F(Classic, CommandsFollowTheSelection) {
    struct Case {
        const char* what;
        std::vector<std::int64_t> selection;
        bool resume, pause, remove;
    };
    const std::vector<Case> cases = {
        {"nothing", {}, false, false, false},
        {"one paused", {3}, true, false, true},
        {"one downloading", {2}, false, true, true},
        {"failed with a pending retry", {4}, true, true, true},
        {"completed", {1}, false, false, true},
        {"scheduled and queued", {6, 7}, true, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        controller.setView(SidebarEntry::all);  // empties the selection
        // The same rule as select(): the first id replaces the selection and the rest are added.
        for (std::size_t i = 0; i < c.selection.size(); ++i) {
            controller.select(c.selection[i], i > 0);
        }
        EXPECT_EQ(layout.resumeButton()->isEnabled(), c.resume);
        EXPECT_EQ(layout.pauseButton()->isEnabled(), c.pause);
        EXPECT_EQ(layout.removeButton()->isEnabled(), c.remove);
    }
}

TEST_F(Classic, SidebarCountsAndViews) {
    // Counts from the fixture. Active holds ids 2 and 7, as the active view below shows.
    // Unfinished is everything but the completed id 1, Scheduled is id 6, and Video is ids 4 and
    // 7. No download falls in Other.
    EXPECT_EQ(layout.navItem(SidebarEntry::all)->count(), 7);
    EXPECT_EQ(layout.navItem(SidebarEntry::active)->count(), 2);
    EXPECT_EQ(layout.navItem(SidebarEntry::unfinished)->count(), 6);
    EXPECT_EQ(layout.navItem(SidebarEntry::scheduled)->count(), 1);
    EXPECT_EQ(layout.navItem(SidebarEntry::completed)->count(), 1);
    EXPECT_EQ(layout.navItem(SidebarEntry::video)->count(), 2);
    EXPECT_EQ(layout.navItem(SidebarEntry::other)->count(), 0);
    EXPECT_EQ(layout.settingsItem()->count(), 0);
    EXPECT_EQ(layout.settingsItem()->text(), QStringLiteral("Settings"));
    EXPECT_TRUE(layout.navItem(SidebarEntry::all)->selected());
    EXPECT_EQ(layout.heading()->text(), QStringLiteral("All downloads"));
    // Only id 2 is downloading, and its 12,582,912 B/s gives the speed.
    EXPECT_EQ(layout.summary()->text(), QStringLiteral("1 downloading · 12.0 MB/s"));

    // Another entry: its view, its heading, and the selection (with the details) gone.
    select({2});
    // At 1280 wide with one download selected, the details show before the click.
    ASSERT_TRUE(layout.detailsShown());
    QTest::mouseClick(layout.navItem(SidebarEntry::video), Qt::LeftButton);
    EXPECT_EQ(controller.view(), SidebarEntry::video);
    EXPECT_TRUE(controller.selection().isEmpty());
    EXPECT_FALSE(layout.detailsShown());
    EXPECT_TRUE(layout.navItem(SidebarEntry::video)->selected());
    EXPECT_FALSE(layout.navItem(SidebarEntry::all)->selected());
    EXPECT_EQ(layout.heading()->text(), QStringLiteral("Video"));
    // The two video downloads, ids 4 and 7.
    EXPECT_EQ(layout.list()->table()->model()->rowCount(), 2);
}

// A download that leaves the view (paused, it is no longer active) leaves the selection: the
// details pane and the commands must not act on a row the list no longer shows.
TEST_F(Classic, ADownloadThatLeavesTheViewLeavesTheSelection) {
    // The active view lists ids 2 and 7.
    QTest::mouseClick(layout.navItem(SidebarEntry::active), Qt::LeftButton);
    ASSERT_EQ(layout.list()->table()->model()->rowCount(), 2);
    select({2});
    ASSERT_TRUE(layout.detailsShown());
    ASSERT_TRUE(layout.pauseButton()->isEnabled());

    // A copy of the controller's list. Changing the copy and pushing it back is how these tests
    // move a download on.
    auto next = controller.items();
    next[1].status = DownloadStatus::paused;
    next[1].speed = 0;
    controller.onUpdate(next);
    EXPECT_TRUE(controller.selection().isEmpty());
    EXPECT_FALSE(layout.detailsShown());
    EXPECT_EQ(layout.list()->table()->model()->rowCount(), 1);
    for (QToolButton* button :
         {layout.resumeButton(), layout.pauseButton(), layout.removeButton()}) {
        EXPECT_FALSE(button->isEnabled()) << button->text().toStdString();
    }

    // Of two selected, the one that stays in the view stays selected; so does one whose change
    // keeps it there.
    select({7});
    next[6].status = DownloadStatus::downloading;
    controller.onUpdate(next);
    EXPECT_EQ(controller.selection(), (QSet<std::int64_t>{7}));
    // Id 2 goes back to downloading, so both are in the view before both are selected.
    next[1].status = DownloadStatus::downloading;
    controller.onUpdate(next);
    select({2, 7});
    next[1].status = DownloadStatus::completed;
    controller.onUpdate(next);
    EXPECT_EQ(controller.selection(), (QSet<std::int64_t>{7}));
    EXPECT_TRUE(layout.detailsShown());
    EXPECT_EQ(layout.details()->item().id, 7);

    // The last one leaves: the list says so, with nothing selected behind it.
    next[6].status = DownloadStatus::paused;
    controller.onUpdate(next);
    EXPECT_TRUE(controller.selection().isEmpty());
    EXPECT_FALSE(layout.detailsShown());
    EXPECT_TRUE(layout.list()->emptyState()->isVisibleTo(&layout));
}

// Each typed character sets the controller's query at once; "zip" leaves only holiday-photos.zip.
TEST_F(Classic, SearchFiltersOnEveryKeystrokeAndFollowsTheField) {
    QTest::keyClicks(layout.sidebarSearch(), QStringLiteral("zip"));
    EXPECT_EQ(controller.query(), QStringLiteral("zip"));
    EXPECT_EQ(layout.list()->table()->model()->rowCount(), 1);
    QTest::keyClick(layout.sidebarSearch(), Qt::Key_Backspace);
    EXPECT_EQ(controller.query(), QStringLiteral("zi"));

    // Narrower: the field moves to the command bar and still shows the query.
    setWidth(999);
    EXPECT_EQ(layout.barSearch()->text(), QStringLiteral("zi"));
    EXPECT_EQ(controller.query(), QStringLiteral("zi"));
    // Clearing the bar field empties the query before the new text is typed. "pdf" then leaves
    // only report-2025.pdf.
    layout.barSearch()->clear();
    QTest::keyClicks(layout.barSearch(), QStringLiteral("pdf"));
    EXPECT_EQ(controller.query(), QStringLiteral("pdf"));
    EXPECT_EQ(layout.list()->table()->model()->rowCount(), 1);
    setWidth(1200);
    EXPECT_EQ(layout.sidebarSearch()->text(), QStringLiteral("pdf"));
}

TEST_F(Classic, DetailsPaneFactsAndButtons) {
    using Facts = std::vector<std::pair<QString, QString>>;
    // Joins the fact labels with commas, so one string comparison checks both the presence and the
    // order of every row.
    auto labels = [](const Facts& facts) {
        QStringList out;
        for (const auto& [label, value] : facts) {
            out << label;
        }
        return out.join(QLatin1Char(','));
    };
    const auto& items = controller.items();
    // Completed, downloading and failed-with-retry downloads compared. Speed, time left and
    // connections appear only for the running one, and Error comes last for the failed one.
    EXPECT_EQ(labels(DetailsPane::facts(items[0])),
              QStringLiteral("Status,Size,Save to,Resumable,Added"));
    EXPECT_EQ(labels(DetailsPane::facts(items[1])),
              QStringLiteral("Status,Speed,Time left,Size,Connections,Save to,Resumable,Added"));
    EXPECT_EQ(labels(DetailsPane::facts(items[3])),
              QStringLiteral("Status,Size,Save to,Resumable,Added,Error"));
    const Facts running = DetailsPane::facts(items[1]);
    // Sizes use 1024-based units. 2,400,000,000 / 1,073,741,824 ≈ 2.235, which reads "2.24 GB";
    // 6,000,000,000 gives ≈ 5.588, which reads "5.59 GB".
    EXPECT_EQ(running[1].second, QStringLiteral("12.0 MB/s"));
    EXPECT_EQ(running[3].second, QStringLiteral("2.24 GB / 5.59 GB"));
    EXPECT_EQ(running[4].second, QStringLiteral("8"));
    EXPECT_EQ(running[6].second, QStringLiteral("Yes"));

    struct Case {
        std::int64_t id;
        const char* primary;
    };
    // The primary button by status: Open for completed. Pause for downloading, queued, and the
    // failed download with a pending retry. Resume for paused, scheduled, and the failed download
    // without a retry.
    for (const Case& c : {Case{1, "Open"}, Case{2, "Pause"}, Case{3, "Resume"}, Case{4, "Pause"},
                          Case{5, "Resume"}, Case{6, "Resume"}, Case{7, "Pause"}}) {
        SCOPED_TRACE(c.id);
        select({c.id});
        ASSERT_TRUE(layout.detailsShown());
        EXPECT_EQ(layout.details()->primaryButton()->text(), QString::fromLatin1(c.primary));
        EXPECT_EQ(layout.details()->folderButton()->text(), QStringLiteral("Folder"));
    }

    // The error row in the error colour.
    select({5});
    QLabel* error = nullptr;
    // Value labels are matched on their fullText property rather than their shown text, and only
    // labels visible within the details pane count.
    for (auto* value : layout.details()->findChildren<QLabel*>(QStringLiteral("factValue"))) {
        if (value->isVisibleTo(layout.details()) &&
            value->property("fullText").toString() == QStringLiteral("HTTP status 404")) {
            error = value;
        }
    }
    ASSERT_NE(error, nullptr);
    // QColor::name() gives the #rrggbb form, which is how the error colour is looked for in the
    // label's style sheet.
    EXPECT_TRUE(error->styleSheet().contains(Brand::scheme().error.name()));
}

// Mean lightness of a picture, 0 (black) to 255 (white), from a coarse grid of its pixels.
int meanLightness(const QImage& image) {
    long sum = 0;
    int n = 0;
    // Samples every eighth pixel across and down. A 1280 × 760 image at pixel ratio 1 gives 160 ×
    // 95 = 15,200 samples, each on QColor::lightness()'s 0–255 scale, summed in a long.
    for (int y = 0; y < image.height(); y += 8) {
        for (int x = 0; x < image.width(); x += 8) {
            sum += image.pixelColor(x, y).lightness();
            ++n;
        }
    }
    // An image with no pixels gives -1 rather than dividing by zero.
    return n == 0 ? -1 : static_cast<int>(sum / n);
}

// Pictures for a person to look at; each shows what it is named after.
TEST_F(Classic, Screenshots) {
    // Shots run in order, and each arrangement builds on the state the previous one left. The dark
    // theme set for the third shot is undone by the fourth, and the fourth empties the list.
    struct Shot {
        const char* file;
        std::function<void()> arrange;
        std::function<bool()> shows;
        bool dark;
    };
    const Shot shots[] = {
        {"classic_1280.png",
         [&] {
             // Id 2 selected at 1280 wide shows its details.
             select({2});
             setWidth(1280, 760);
         },
         [&] { return layout.detailsShown() && layout.details()->item().id == 2; }, false},
        {"classic_980.png",
         [&] {
             // Setting the view clears the selection. 980 is below the 1000 at which the sidebar
             // turns compact.
             controller.setView(SidebarEntry::all);
             setWidth(980, 640);
         },
         [&] { return layout.sidebarCompact() && !layout.detailsShown(); }, false},
        {"classic_dark_1180.png",
         [&] {
             Brand::apply(Brightness::dark);
             select({4});
             setWidth(1180, 700);
             // Changing the brightness is not a controller change, so the layout is refreshed by
             // hand after the new theme is applied.
             layout.refresh();
         },
         [&] { return layout.detailsShown() && layout.details()->item().id == 4; }, true},
        {"classic_empty.png",
         [&] {
             Brand::apply(Brightness::light);
             controller.onUpdate({});
         },
         [&] { return layout.list()->showsEmptyState(); }, false},
    };
    for (const Shot& shot : shots) {
        SCOPED_TRACE(shot.file);
        shot.arrange();
        // Checks that the arrangement took effect before the grab, so a picture of the wrong state
        // fails the test.
        EXPECT_TRUE(shot.shows());
        const QImage image = layout.grab().toImage();
        // The grab is in device pixels, so its size is the layout's size scaled by the device
        // pixel ratio.
        EXPECT_EQ(image.size(), layout.size() * image.devicePixelRatio());
        // On the 0–255 scale, a dark picture must average under 100 and a light one over 155.
        if (shot.dark) {
            EXPECT_LT(meanLightness(image), 100);
        } else {
            EXPECT_GT(meanLightness(image), 155);
        }
        EXPECT_TRUE(image.save(screenshotPath(shot.file)));
    }
}

}  // namespace
}  // namespace quillmar::ui
