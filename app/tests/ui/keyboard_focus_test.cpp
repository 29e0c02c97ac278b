// The keyboard in the three layouts: Tab reaches the sidebar, the toolbar, the table and the
// buttons of cards and rows, and every stop shows a focus mark a person can see, in both themes;
// in the classic table the arrows move and select, Space selects, and the Menu key and
// Shift+F10 open the item menu of the row.

#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QLineEdit>
#include <QMenu>
#include <QTableView>
#include <QTest>

#include <cmath>
#include <functional>
#include <memory>
#include <vector>

#include "app/src/controller/downloads_controller.hpp"
#include "app/src/ui/brand.hpp"
#include "app/src/ui/download_list.hpp"
#include "app/src/ui/download_table.hpp"
#include "app/src/ui/layouts/classic.hpp"
#include "app/src/ui/layouts/dashboard.hpp"
#include "app/src/ui/layouts/item_list_view.hpp"
#include "app/src/ui/layouts/item_views.hpp"
#include "app/src/ui/layouts/minimal.hpp"
#include "app/src/ui/layouts/minimal_widgets.hpp"
#include "app/src/ui/toolbar.hpp"
#include "app/tests/ui/sample_downloads.hpp"
#include "app/tests/ui/ui_test_support.hpp"

namespace quillmar::ui {
namespace {

using test_support::contrast;

using test_support::sampleDownload;

using test_support::closeActivePopup;
using test_support::screenshot;
using test_support::settleLayout;

std::vector<DownloadItem> sample() {
    auto running = sampleDownload(2, "ubuntu-24.04-desktop-amd64.iso", DownloadStatus::downloading,
                                  Category::programs, 6'000'000'000, 2'400'000'000);
    running.speed = 12'582'912;
    running.connections = 8;
    auto done = sampleDownload(1, "report-2025.pdf", DownloadStatus::completed, Category::documents,
                               2'457'600, 2'457'600);
    done.completed_at = QDateTime::currentMSecsSinceEpoch() - 60'000;
    return {
        done, running,
        sampleDownload(3, "holiday-photos.zip", DownloadStatus::paused, Category::compressed,
                       524'288'000, 131'072'000),
        sampleDownload(4, "album.flac", DownloadStatus::scheduled, Category::music, 40'000'000, 0)};
}

void ignoreUncaught(const ApiError&) {}

// Where the picture `name` of a theme goes.
QString shot(const char* name, Brightness brightness) {
    return screenshot(name) + (brightness == Brightness::dark ? QStringLiteral("_dark.png")
                                                              : QStringLiteral("_light.png"));
}

// The widget as its window shows it, with a margin of 2 around it.
QImage shown(QWidget* widget) {
    QWidget* window = widget->window();
    const QRect area(widget->mapTo(window, QPoint(-2, -2)), widget->size() + QSize(4, 4));
    return window->grab(area).toImage();
}

// How many pixels of the focused widget change, at a contrast of at least 3:1, when the focus
// leaves it: the pixels of its focus mark.
int focusMarkPixels(QWidget* widget) {
    const QImage focused = shown(widget);
    widget->clearFocus();
    QCoreApplication::processEvents();
    const QImage plain = shown(widget);
    widget->setFocus(Qt::TabFocusReason);
    QCoreApplication::processEvents();
    int marked = 0;
    for (int y = 0; y < qMin(focused.height(), plain.height()); ++y) {
        for (int x = 0; x < qMin(focused.width(), plain.width()); ++x) {
            if (contrast(focused.pixelColor(x, y), plain.pixelColor(x, y)) >= 3.0) {
                ++marked;
            }
        }
    }
    return marked;
}

QString describe(const QWidget* widget) {
    const auto* button = qobject_cast<const QAbstractButton*>(widget);
    return QString::fromLatin1(widget->metaObject()->className()) + QLatin1Char(' ') +
           widget->objectName() + QLatin1Char(' ') + widget->toolTip() + QLatin1Char(' ') +
           (button != nullptr ? button->text() : QString());
}

// One walk with Tab from `start` around the window: every widget that takes the focus is on show
// and carries a mark that stands out (looked at as Tab reaches it, scrolled into view). Returns
// the stops in order.
std::vector<QWidget*> expectMarkedStops(QWidget* start) {
    start->setFocus(Qt::TabFocusReason);
    QCoreApplication::processEvents();
    std::vector<QWidget*> stops;
    for (int i = 0; i < 80; ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QCoreApplication::processEvents();
        QWidget* stop = QApplication::focusWidget();
        if (stop == nullptr || stop == start) {
            break;
        }
        stops.push_back(stop);
        SCOPED_TRACE(describe(stop).toStdString());
        EXPECT_TRUE(stop->isVisible());
        // A short side of a ring is 10 to 20 pixels; one such side is the least a person sees.
        EXPECT_GE(focusMarkPixels(stop), 12);
    }
    EXPECT_GT(stops.size(), 3u);
    return stops;
}

template <class T>
bool contains(const std::vector<QWidget*>& stops, const T* widget) {
    return std::find(stops.begin(), stops.end(), widget) != stops.end();
}

template <class T>
int countOf(const std::vector<QWidget*>& stops) {
    return static_cast<int>(std::count_if(
        stops.begin(), stops.end(), [](QWidget* w) { return qobject_cast<T*>(w) != nullptr; }));
}

class KeyboardFocus : public ::testing::Test {
  protected:
    void SetUp() override {
        setUncaughtErrorHandler(&ignoreUncaught);
        Brand::apply(Brightness::light);
        controller.onUpdate(sample());
    }
    void TearDown() override {
        closeActivePopup();
        Brand::apply(Brightness::light);
        setUncaughtErrorHandler(nullptr);
    }

    // Shows `layout` as an active window, refreshed on each change of the controller.
    template <class Layout>
    void showActive(Layout& layout, int width, int height) {
        QObject::connect(&controller, &DownloadsController::changed, &layout, &Layout::refresh);
        layout.refresh();
        layout.resize(width, height);
        layout.show();
        layout.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&layout));
        settleLayout();
    }

    void inBothThemes(const std::function<void(Brightness)>& check,
                      const std::function<void()>& refresh) {
        for (const Brightness brightness : {Brightness::light, Brightness::dark}) {
            SCOPED_TRACE(brightness == Brightness::dark ? "dark" : "light");
            Brand::apply(brightness);
            refresh();
            QCoreApplication::processEvents();
            check(brightness);
        }
    }

    DownloadsController controller{[](const QString&) {
    }};
};

TEST_F(KeyboardFocus, TabReachesTheClassicLayoutAndEveryStopIsMarked) {
    ClassicLayout layout(controller);
    showActive(layout, 1280, 760);
    controller.select(3);
    inBothThemes(
        [&](Brightness brightness) {
            const std::vector<QWidget*> stops = expectMarkedStops(layout.sidebarSearch());
            EXPECT_TRUE(contains(stops, layout.list()->table()));
            EXPECT_TRUE(contains(stops, layout.navItem(SidebarEntry::scheduled)));
            EXPECT_TRUE(contains(stops, layout.settingsItem()));
            EXPECT_TRUE(contains(stops, layout.resumeButton()));
            EXPECT_TRUE(contains(stops, layout.removeButton()));
            EXPECT_EQ(countOf<ToolbarButton>(stops), 4);
            // Focus on the table and on a toolbar button, for a person to look at.
            layout.list()->table()->setFocus(Qt::TabFocusReason);
            layout.grab().save(shot("focus_classic_table", brightness));
            layout.findChild<SchedulerButton*>()->setFocus(Qt::TabFocusReason);
            layout.grab().save(shot("focus_classic_toolbar", brightness));
        },
        [&] { layout.refresh(); });
}

TEST_F(KeyboardFocus, TabReachesChipsRailRowButtonsAndToolbarsOfTheOtherLayouts) {
    {
        DashboardLayout dashboard(controller);
        showActive(dashboard, 1280, 760);
        auto* start = dashboard.findChild<QLineEdit*>();
        ASSERT_NE(start, nullptr);
        inBothThemes(
            [&](Brightness brightness) {
                const std::vector<QWidget*> stops = expectMarkedStops(start);
                EXPECT_GE(countOf<ToolbarButton>(stops), 4);
                // The cards are one stop, the keyboard moving between them inside it.
                EXPECT_EQ(countOf<ItemListView>(stops), 1);
                dashboard.findChild<ItemListView*>()->setFocus(Qt::TabFocusReason);
                dashboard.grab().save(shot("focus_dashboard", brightness));
            },
            [&] { dashboard.refresh(); });
    }
    Brand::apply(Brightness::light);
    MinimalLayout minimal(controller);
    showActive(minimal, 1200, 760);
    auto* start = minimal.findChild<QLineEdit*>();
    ASSERT_NE(start, nullptr);
    inBothThemes(
        [&](Brightness brightness) {
            const std::vector<QWidget*> stops = expectMarkedStops(start);
            EXPECT_GE(countOf<ToolbarButton>(stops), 4);
            EXPECT_GE(countOf<minimal::RailButton>(stops), 3);
            EXPECT_EQ(countOf<ItemListView>(stops), 1);
            minimal.findChild<minimal::RailButton*>()->setFocus(Qt::TabFocusReason);
            minimal.grab().save(shot("focus_minimal", brightness));
        },
        [&] { minimal.refresh(); });
}

TEST_F(KeyboardFocus, ArrowsSpaceAndTheMenuKeyInTheTable) {
    ClassicLayout layout(controller);
    showActive(layout, 1280, 760);
    auto* table = static_cast<DownloadTableView*>(layout.list()->table());
    const DownloadTableModel* rows = table->rowsModel();
    const auto idAt = [&](int row) {
        return rows->item(row)->id;
    };
    const auto selection = [&] {
        std::vector<std::int64_t> ids(controller.selection().begin(), controller.selection().end());
        std::sort(ids.begin(), ids.end());
        return ids;
    };
    ASSERT_EQ(rows->rowCount(), 4);

    // Arriving by Tab with nothing selected: the top row is the keyboard's; nothing is selected.
    table->setFocus(Qt::TabFocusReason);
    EXPECT_EQ(table->keyboardRow(), 0);
    EXPECT_TRUE(controller.selection().isEmpty());

    QTest::keyClick(table, Qt::Key_Down);
    EXPECT_EQ(table->keyboardRow(), 1);
    EXPECT_EQ(selection(), std::vector<std::int64_t>{idAt(1)});
    QTest::keyClick(table, Qt::Key_End);
    EXPECT_EQ(selection(), std::vector<std::int64_t>{idAt(3)});
    QTest::keyClick(table, Qt::Key_Down);  // stays on the last row
    EXPECT_EQ(table->keyboardRow(), 3);
    QTest::keyClick(table, Qt::Key_Home);
    EXPECT_EQ(selection(), std::vector<std::int64_t>{idAt(0)});

    // Ctrl moves without selecting; Ctrl+Space adds the row, and removes it again.
    QTest::keyClick(table, Qt::Key_Down, Qt::ControlModifier);
    QTest::keyClick(table, Qt::Key_Down, Qt::ControlModifier);
    EXPECT_EQ(table->keyboardRow(), 2);
    EXPECT_EQ(selection(), std::vector<std::int64_t>{idAt(0)});
    QTest::keyClick(table, Qt::Key_Space, Qt::ControlModifier);
    std::vector<std::int64_t> both{idAt(0), idAt(2)};
    std::sort(both.begin(), both.end());
    EXPECT_EQ(selection(), both);
    QTest::keyClick(table, Qt::Key_Space, Qt::ControlModifier);
    EXPECT_EQ(selection(), std::vector<std::int64_t>{idAt(0)});
    QTest::keyClick(table, Qt::Key_Space);
    EXPECT_EQ(selection(), std::vector<std::int64_t>{idAt(2)});

    // A list that changes order keeps the keyboard on its download.
    const std::int64_t kept = idAt(2);
    controller.sortBy(SortKey::name);
    EXPECT_EQ(idAt(table->keyboardRow()), kept);

    // The Menu key and Shift+F10 open the item menu of the keyboard's row, which joins the
    // selection first when outside it, as with a right click.
    QTest::keyClick(table, Qt::Key_Up, Qt::ControlModifier);
    const std::int64_t above = idAt(table->keyboardRow());
    ASSERT_NE(above, kept);
    for (const auto& [key, modifiers] :
         {std::pair{Qt::Key_Menu, Qt::KeyboardModifiers()},
          std::pair{Qt::Key_F10, Qt::KeyboardModifiers(Qt::ShiftModifier)}}) {
        SCOPED_TRACE(key);
        QTest::keyClick(table, key, modifiers);
        QMenu* menu = table->findChild<QMenu*>(QStringLiteral("itemMenu"));
        ASSERT_NE(menu, nullptr);
        EXPECT_TRUE(menu->isVisible());
        EXPECT_EQ(selection(), std::vector<std::int64_t>{above});
        menu->close();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCoreApplication::processEvents();
    }
    // F10 alone is not the menu.
    QTest::keyClick(table, Qt::Key_F10);
    EXPECT_EQ(QApplication::activePopupWidget(), nullptr);
}

}  // namespace
}  // namespace quillmar::ui
