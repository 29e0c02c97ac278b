// What a person reads in the real main window: texts that fit their place or give way in a
// sensible order (the file name before the progress bar), and a selection that stands out from
// the rows around it in both themes.

#include <gtest/gtest.h>

#include <QFontMetrics>
#include <QHeaderView>
#include <QImage>
#include <QTableView>

#include <functional>
#include <string>
#include <vector>

#include "app/src/format/format.hpp"
#include "app/src/ui/download_list.hpp"
#include "app/src/ui/download_table.hpp"
#include "app/src/ui/layouts/classic.hpp"
#include "app/src/ui/layouts/dashboard.hpp"
#include "app/src/ui/layouts/item_list_view.hpp"
#include "app/src/ui/layouts/minimal.hpp"
#include "app/src/ui/layouts/minimal_rows.hpp"
#include "app/src/ui/toolbar.hpp"
#include "app/tests/ui/engine_test_home.hpp"
#include "app/tests/ui/main_window.hpp"
#include "app/tests/ui/sample_downloads.hpp"

namespace quillmar::ui {
namespace {

using test_support::contrast;
using test_support::MainWindow;
using test_support::sampleDownload;
using test_support::screenshot;
using test_support::settleLayout;

void ignoreUncaught(const ApiError&) {}

class Readable : public ::testing::Test {
  protected:
    void SetUp() override {
        setUncaughtErrorHandler(&ignoreUncaught);
        auto running =
            sampleDownload(1, "ubuntu-24.04-desktop-amd64.iso", DownloadStatus::downloading,
                           Category::programs, 6'000'000'000, 2'400'000'000);
        running.speed = 12'582'912;
        running.connections = 8;
        auto retrying = sampleDownload(2, "lecture-recording-week-12.mp4", DownloadStatus::failed,
                                       Category::video, 900'000'000, 120'000'000);
        // A time with wide digits.
        retrying.retry_at = QDateTime::currentDateTime()
                                .addDays(1)
                                .date()
                                .startOfDay()
                                .addSecs(22 * 3600 + 48 * 60 + 58)
                                .toMSecsSinceEpoch();
        retrying.error = "Connection reset by peer";
        controller.onUpdate({running, retrying,
                             sampleDownload(3, "report-2025.pdf", DownloadStatus::completed,
                                            Category::documents, 2'457'600, 2'457'600)});
    }
    void TearDown() override { setUncaughtErrorHandler(nullptr); }

    DownloadsController controller{[](const QString&) {
    }};
};

int textWidth(const QString& text, int pixels, QFont::Weight weight) {
    QFont font = QApplication::font();
    font.setPixelSize(pixels);
    font.setWeight(weight);
    return QFontMetrics(font).horizontalAdvance(text);
}

// At 1180 with the details pane open the table is narrow: the name keeps room to be read and the
// progress column gives way to it, and the status titles still fit.
TEST_F(Readable, TheNarrowTableKeepsTheNameBeforeTheProgressBar) {
    MainWindow main(controller, AppLayout::classic);
    main.show(QSize(1180, 760));
    controller.select(1);
    settleLayout();
    auto* classic = main.layoutAs<ClassicLayout>();
    ASSERT_TRUE(classic->detailsShown());
    main.window().grab().save(screenshot("readable_classic_details.png"));
    for (const int width : {1180, 900, 640}) {
        SCOPED_TRACE(width);
        main.window().resize(width, 760);
        settleLayout();
        QHeaderView* header = classic->list()->table()->horizontalHeader();
        const int name = header->sectionSize(nameColumn);
        const int progress = header->sectionSize(progressColumn);
        const int status = header->sectionSize(statusColumn);
        EXPECT_GE(name, nameLeastWidth);
        // The progress bar gave way first.
        EXPECT_TRUE(name > nameLeastWidth || progress < 220) << name << " " << progress;
        // The whole table is on show: no column lies beyond its right edge.
        int total = 0;
        for (int column = 0; column < tableColumnCount; ++column) {
            total += header->isSectionHidden(column) ? 0 : header->sectionSize(column);
        }
        EXPECT_LE(total, classic->list()->table()->viewport()->width());
        // "Retrying at 22:48:58", in the status title's type, within the cell's text area.
        const QString retry = statusText(controller.items()[1]).title;
        EXPECT_LE(textWidth(retry, 12, QFont::DemiBold), status - 20 - 8) << retry.toStdString();
    }
    main.window().resize(640, 760);
    settleLayout();
    main.window().grab().save(screenshot("readable_classic_640.png"));
}

// The minimal rail's speed limit shows its whole text within the rail, and a row's "Retrying
// at" keeps its time.
TEST_F(Readable, TheMinimalRailAndRowsShowTheirWholeTexts) {
    // The global limit as the engine keeps it: "10.0 MB/s", the widest preset.
    testing::engineHome();
    DownloadsController engine([](const QString&) {});
    ASSERT_TRUE(engine.start().has_value());
    const auto refused = engine.updateSettings(
        copyWith(engine.settings(), {.limitSpeed = true, .speedLimit = 10'485'760}));
    ASSERT_FALSE(refused.has_value()) << refused->toStdString();
    engine.dispose();  // the hand-made list below stays
    engine.onUpdate(controller.items());

    MainWindow main(engine, AppLayout::minimal);
    main.show(QSize(1100, 760));
    auto* minimal = main.layoutAs<MinimalLayout>();
    auto* speed = minimal->findChild<SpeedLimitMenu*>();
    ASSERT_NE(speed, nullptr);
    EXPECT_EQ(speed->faceText(), QStringLiteral("10.0 MB/s"));
    const QRect inLayout(speed->mapTo(minimal, QPoint(0, 0)), speed->size());
    EXPECT_GE(inLayout.left(), 0);
    EXPECT_LE(inLayout.right(), MinimalLayout::railWidth - 1);
    EXPECT_GE(speed->width(), speed->sizeHint().width());
    EXPECT_TRUE(speed->faceTextFits())
        << speed->width() << "x" << speed->height() << " hint " << speed->sizeHint().width() << "x"
        << speed->sizeHint().height();

    ItemListView* rows = minimal->rowList();
    const auto* delegate = static_cast<const minimal::RowDelegate*>(rows->itemDelegate());
    main.window().grab().save(screenshot("readable_minimal_rail.png"));
    // The trailing text's area holds it, stays in the row and leaves the file name its room,
    // also beside the widest text ("Retrying at 22:48:58") in a narrow window.
    constexpr int nameKeeps = 80;
    for (const int width : {1100, 640}) {
        SCOPED_TRACE(width);
        main.window().resize(width, 760);
        settleLayout();
        bool retryChecked = false;
        const std::vector<DownloadItem> items = minimal->rowItems();
        for (std::size_t row = 0; row < items.size(); ++row) {
            SCOPED_TRACE(items[row].file_name);
            const minimal::RowLook look = minimal->rowLook(static_cast<int>(row));
            const QRect rect = rows->visualRect(rows->model()->index(static_cast<int>(row), 0));
            const minimal::RowAreas areas = delegate->areas(items[row], rect, rows->font());
            const QRectF& end = areas.end;
            EXPECT_LE(runsSize(look.trailing, rows->font()).width(), end.width())
                << runsText(look.trailing).toStdString();
            EXPECT_GE(end.left(), areas.line.left() + nameKeeps)
                << runsText(look.trailing).toStdString() << " in " << rect.width();
            EXPECT_LE(end.right(), rect.right());
            EXPECT_LE(end.right(), rows->viewport()->width());
            retryChecked |= runsText(look.trailing).startsWith(QLatin1String("Retrying at "));
        }
        EXPECT_TRUE(retryChecked);
    }
    main.window().grab().save(screenshot("readable_minimal_640.png"));
    main.window().close();
    // Put the engine's settings back for other tests of this process.
    engine.updateSettings(copyWith(engine.settings(), {.limitSpeed = false}));
}

// Where a list's rows lie, in its window.
struct RowSpot {
    std::function<QRect(int row)> rect;
    std::function<std::int64_t(int row)> id;
};

RowSpot rowsOf(MainWindow& main, AppLayout which) {
    QWidget* window = &main.window();
    if (which == AppLayout::classic) {
        QTableView* table = main.layoutAs<ClassicLayout>()->list()->table();
        return {[table, window](int row) {
                    const QRect band(0, table->rowViewportPosition(row), table->viewport()->width(),
                                     table->rowHeight(row));
                    return band.translated(table->viewport()->mapTo(window, QPoint(0, 0)));
                },
                [table](int row) {
                    return static_cast<DownloadTableModel*>(table->model())
                        ->ids()
                        .at(static_cast<std::size_t>(row));
                }};
    }
    ItemListView* list = which == AppLayout::dashboard
                             ? main.layoutAs<DashboardLayout>()->cardList()
                             : main.layoutAs<MinimalLayout>()->rowList();
    return {[list, window](int row) {
                return list->visualRect(list->model()->index(row, 0))
                    .translated(list->viewport()->mapTo(window, QPoint(0, 0)));
            },
            [list](int row) {
                return list->listModel()->rowItems().at(static_cast<std::size_t>(row)).id;
            }};
}

// The strongest contrast between a selected row and an unselected one at the same places along
// their left edges (clear of their content).
double selectionContrast(const QImage& shot, const QRect& selected, const QRect& other,
                         qreal ratio) {
    double most = 0;
    for (int dx = 0; dx < 6; ++dx) {
        for (int dy = -4; dy <= 4; ++dy) {
            const QPoint a =
                QPointF(QPointF(selected.left() + dx, selected.center().y() + dy) * ratio)
                    .toPoint();
            const QPoint b =
                QPointF(QPointF(other.left() + dx, other.center().y() + dy) * ratio).toPoint();
            most = std::max(most, contrast(shot.pixelColor(a), shot.pixelColor(b)));
        }
    }
    return most;
}

// A selected row stands out from the others by at least 3:1 in each layout and theme.
TEST_F(Readable, TheSelectionStandsOutInBothThemes) {
    for (const AppLayout which : {AppLayout::classic, AppLayout::minimal, AppLayout::dashboard}) {
        for (const ThemeMode theme : {ThemeMode::light, ThemeMode::dark}) {
            const std::string name =
                layoutName(which).toStdString() + (theme == ThemeMode::dark ? "_dark" : "_light");
            SCOPED_TRACE(name);
            MainWindow main(controller, which);
            main.appearance().setThemeMode(theme);
            main.show(QSize(1100, 760));
            // The first row is selected, the second is not.
            const RowSpot spot = rowsOf(main, which);
            controller.select(spot.id(0));
            settleLayout();
            const QRect selected = spot.rect(0);
            const QRect other = spot.rect(1);
            ASSERT_TRUE(selected.isValid() && other.isValid());
            const QImage shot = main.window().grab().toImage();
            shot.save(screenshot(("readable_selection_" + name + ".png").c_str()));
            EXPECT_GE(selectionContrast(shot, selected, other, shot.devicePixelRatio()), 3.0);
        }
    }
}

}  // namespace
}  // namespace quillmar::ui
