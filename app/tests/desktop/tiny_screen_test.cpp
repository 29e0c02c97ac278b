// A very small, scaled screen: 1280x720 device pixels at scale 2, that is 640x360 logical (a
// 1366x768 laptop at scale 2 is hardly larger). Each layout fits the main window there without
// scrolling, with a download and the main commands in sight, and keeps its parts at the size
// they need, never squashed or overlapping (the window would scroll over a layout rather than
// squash it); the batch dialog fits the screen with all its buttons.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTableView>
#include <QTest>
#include <QTimer>
#include <QToolButton>

#include <algorithm>
#include <vector>

#include "app/src/ui/add_dialog.hpp"
#include "app/src/ui/batch_dialog.hpp"
#include "app/src/ui/brand.hpp"
#include "app/src/ui/download_list.hpp"
#include "app/src/ui/layouts/classic.hpp"
#include "app/src/ui/layouts/dashboard.hpp"
#include "app/src/ui/layouts/dashboard_cards.hpp"
#include "app/src/ui/layouts/item_list_view.hpp"
#include "app/src/ui/layouts/minimal.hpp"
#include "app/src/ui/layouts/minimal_widgets.hpp"
#include "app/src/ui/settings_dialog.hpp"
#include "app/src/ui/status_bar.hpp"
#include "app/src/ui/toolbar.hpp"
#include "app/tests/desktop/offscreen_screen.hpp"
#include "app/tests/ui/engine_test_home.hpp"
#include "app/tests/ui/main_window.hpp"
#include "app/tests/ui/sample_downloads.hpp"

namespace quillmar::ui {
namespace {

using test_support::MainWindow;
using test_support::sampleDownload;
using test_support::screenshot;
using test_support::settleLayout;
using test_support::turnWheel;

const testing::OffscreenScreen screen("tiny-screen", 1280, 720, "2");

QRect area() {
    return QGuiApplication::primaryScreen()->availableGeometry();
}

std::string describe(const QRect& r) {
    return std::to_string(r.width()) + "x" + std::to_string(r.height()) + " at " +
           std::to_string(r.x()) + "," + std::to_string(r.y());
}

void ignoreUncaught(const ApiError&) {}

// The rectangle of `widget` on the screen.
QRect onScreen(const QWidget* widget) {
    return QRect(widget->mapToGlobal(QPoint(0, 0)), widget->size());
}

// The rectangle of `widget` in its window.
QRect inWindow(const QWidget* widget) {
    return QRect(widget->mapTo(widget->window(), QPoint(0, 0)), widget->size());
}

// No two of `widgets` (those on show) lie over each other.
void expectApart(const std::vector<QWidget*>& widgets) {
    for (std::size_t i = 0; i < widgets.size(); ++i) {
        for (std::size_t j = i + 1; j < widgets.size(); ++j) {
            if (!widgets[i]->isVisible() || !widgets[j]->isVisible()) {
                continue;
            }
            EXPECT_FALSE(inWindow(widgets[i]).intersects(inWindow(widgets[j])))
                << widgets[i]->metaObject()->className() << " "
                << widgets[i]->toolTip().toStdString() << " " << describe(inWindow(widgets[i]))
                << " over " << widgets[j]->metaObject()->className() << " "
                << widgets[j]->toolTip().toStdString() << " " << describe(inWindow(widgets[j]));
        }
    }
}

// At least the size it needs: not squashed below its smallest readable size.
void expectNotSquashed(const QWidget* widget, const char* what) {
    const QSize least = widget->minimumSizeHint().expandedTo(widget->minimumSize());
    EXPECT_GE(widget->height(), least.height()) << what;
    EXPECT_GE(widget->width(), least.width()) << what;
}

class TinyScreen : public ::testing::Test {
  protected:
    void SetUp() override {
        setUncaughtErrorHandler(&ignoreUncaught);
        ASSERT_EQ(area().size(), QSize(640, 360)) << "the screen of this test program";
        auto running =
            sampleDownload(1, "ubuntu-24.04-desktop-amd64.iso", DownloadStatus::downloading,
                           Category::programs, 6'000'000'000, 2'400'000'000);
        running.speed = 12'582'912;
        running.connections = 8;
        controller.onUpdate({running, sampleDownload(2, "report.pdf", DownloadStatus::completed,
                                                     Category::documents, 2'457'600, 2'457'600)});
    }
    void TearDown() override { setUncaughtErrorHandler(nullptr); }

    DownloadsController controller{[](const QString&) {
    }};
};

TEST_F(TinyScreen, EachLayoutScrollsInsteadOfSquashing) {
    for (const AppLayout which : {AppLayout::classic, AppLayout::dashboard, AppLayout::minimal}) {
        SCOPED_TRACE(layoutName(which).toStdString());
        MainWindow main(controller, which);
        main.show();
        EXPECT_TRUE(area().contains(main.window().frameGeometry()))
            << describe(main.window().frameGeometry());
        main.window().grab().save(
            screenshot(("tiny_screen_" + layoutName(which).toStdString() + ".png").c_str()));
        QWidget* layout = main.layout();
        // The layout keeps at least its own least size; the window would scroll over it.
        expectNotSquashed(layout, "the layout");
        if (which == AppLayout::dashboard) {
            for (dashboard::StatCard* card : main.layoutAs<DashboardLayout>()->statCards()) {
                expectNotSquashed(card, "a figure");
            }
        } else if (which == AppLayout::minimal) {
            auto* minimal = main.layoutAs<MinimalLayout>();
            std::vector<QWidget*> rail;
            for (QWidget* button : minimal->railButtons()) {
                rail.push_back(button);
            }
            rail.push_back(minimal->categoriesButton());
            for (auto* control : layout->findChildren<ToolbarButton*>()) {
                if (inWindow(control).left() < 68) {
                    rail.push_back(control);
                }
            }
            expectApart(rail);
        } else {
            auto* classic = main.layoutAs<ClassicLayout>();
            ASSERT_NE(classic->barSearch(), nullptr);
            std::vector<QWidget*> bar{classic->barSearch(), layout->findChild<MoreMenu*>()};
            for (auto* button : layout->findChildren<QAbstractButton*>()) {
                if (button->text() == QStringLiteral("Add URL")) {
                    expectNotSquashed(button, "Add URL");
                    bar.push_back(button);
                }
            }
            expectApart(bar);
        }
        // Scrolled to its end, the status bar's line is in the window (the window may scroll
        // across too).
        auto* scroll = main.page()->findChild<QScrollArea*>();
        ASSERT_NE(scroll, nullptr);
        scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
        QCoreApplication::processEvents();
        if (auto* status = layout->findChild<StatusBar*>();
            status != nullptr && status->isVisible()) {
            const QRect line = inWindow(status);
            EXPECT_TRUE(line.top() >= 0 && line.bottom() < main.window().height())
                << describe(line);
        }
        main.window().close();
    }
}

// The whole of `widget` is on show in its window (and not hidden).
void expectOnShow(const QWidget* widget, const char* what) {
    ASSERT_NE(widget, nullptr) << what;
    EXPECT_TRUE(widget->isVisible()) << what;
    const QRect window = widget->window()->rect();
    EXPECT_TRUE(window.contains(inWindow(widget)))
        << what << " " << describe(inWindow(widget)) << " in " << describe(window);
}

// At 640x360 each layout fits the window: no scrolling, a download's whole row or card on the
// first screen, and the main commands in sight.
TEST_F(TinyScreen, EachLayoutShowsDownloadsAndCommandsWithoutScrolling) {
    for (const AppLayout which : {AppLayout::classic, AppLayout::dashboard, AppLayout::minimal}) {
        SCOPED_TRACE(layoutName(which).toStdString());
        MainWindow main(controller, which);
        main.show();
        QWidget* layout = main.layout();
        main.window().grab().save(
            screenshot(("tiny_screen_first_" + layoutName(which).toStdString() + ".png").c_str()));
        auto* scroll = main.page()->findChild<QScrollArea*>();
        ASSERT_NE(scroll, nullptr);
        EXPECT_FALSE(scroll->horizontalScrollBar()->isVisible());
        EXPECT_EQ(scroll->horizontalScrollBar()->maximum(), 0);
        EXPECT_EQ(scroll->verticalScrollBar()->maximum(), 0);

        std::vector<std::pair<const QWidget*, const char*>> commands{
            {layout->findChild<SpeedLimitMenu*>(), "speed limit"},
            {layout->findChild<SchedulerButton*>(), "scheduler"},
            {layout->findChild<WhenDoneMenu*>(), "when done"},
            {layout->findChild<MoreMenu*>(), "more"}};
        QRect firstItem;
        if (which == AppLayout::classic) {
            auto* classic = main.layoutAs<ClassicLayout>();
            QTableView* table = classic->list()->table();
            firstItem = QRect(0, table->rowViewportPosition(0), table->viewport()->width(),
                              table->rowHeight(0))
                            .translated(table->viewport()->mapTo(&main.window(), QPoint(0, 0)));
            for (auto* button : layout->findChildren<QPushButton*>()) {
                if (button->text() == QStringLiteral("Add URL")) {
                    commands.emplace_back(button, "Add URL");
                }
            }
            commands.insert(commands.end(), {{classic->resumeButton(), "resume"},
                                             {classic->pauseButton(), "pause"},
                                             {classic->removeButton(), "remove"},
                                             {classic->barSearch(), "search"},
                                             {classic->findChild<StatusBar*>(), "status bar"}});
        } else if (which == AppLayout::dashboard) {
            auto* dashboard = main.layoutAs<DashboardLayout>();
            ItemListView* cards = dashboard->cardList();
            firstItem = cards->visualRect(cards->model()->index(0, 0))
                            .translated(cards->viewport()->mapTo(&main.window(), QPoint(0, 0)));
            // The card inside the grid's own view too, not scrolled out of it.
            EXPECT_TRUE(
                cards->viewport()->rect().contains(cards->visualRect(cards->model()->index(0, 0))));
            // The figures keep their labels whole ("Finished today", not "Finished t…").
            for (dashboard::StatCard* card : dashboard->statCards()) {
                EXPECT_TRUE(card->labelWhole()) << card->label().toStdString();
            }
            // A card keeps a gap to the grid's scroll bar instead of running under it.
            if (cards->verticalScrollBar()->isVisible()) {
                const QRect bar = inWindow(cards->verticalScrollBar());
                EXPECT_GE(bar.left() - firstItem.right(), 6)
                    << describe(firstItem) << " beside " << describe(bar);
            }
            commands.insert(commands.end(), {{dashboard->pasteField(), "paste field"},
                                             {dashboard->downloadButton(), "Download"},
                                             {dashboard->batchButton(), "batch"},
                                             {dashboard->settingsButton(), "settings"},
                                             {dashboard->searchField(), "search"},
                                             {dashboard->statusBar(), "status bar"}});
        } else {
            auto* minimal = main.layoutAs<MinimalLayout>();
            ItemListView* rows = minimal->rowList();
            firstItem = rows->visualRect(rows->model()->index(0, 0))
                            .translated(rows->viewport()->mapTo(&main.window(), QPoint(0, 0)));
            EXPECT_TRUE(
                rows->viewport()->rect().contains(rows->visualRect(rows->model()->index(0, 0))));
            commands.insert(commands.end(), {{minimal->linkBox(), "link box"},
                                             {minimal->settingsButton(), "settings"},
                                             {minimal->categoriesButton(), "categories"}});
            for (const auto* button : minimal->railButtons()) {
                commands.emplace_back(button, "rail view");
            }
        }
        EXPECT_TRUE(main.window().rect().contains(firstItem)) << describe(firstItem);
        for (const auto& [widget, what] : commands) {
            expectOnShow(widget, what);
        }
        if (auto* status = layout->findChild<StatusBar*>();
            status != nullptr && status->isVisible()) {
            // Its counts at the right keep their text.
            EXPECT_TRUE(status->rightWhole()) << status->rightText().toStdString();
        }
        main.window().close();
    }
}

// The entries of the chips in view, in order: each one whole, between the strip's arrows,
// clear of the search field, and next to the one before it (no chip left out in between).
std::vector<SidebarEntry> chipsInView(DashboardLayout* dashboard) {
    dashboard::ChipStrip* strip = dashboard->chipStrip();
    const QRect left = inWindow(strip->previousButton());
    const QRect right = inWindow(strip->nextButton());
    std::vector<SidebarEntry> shown;
    int last = -2;
    const std::vector<dashboard::Chip*> chips = dashboard->visibleChips();
    for (std::size_t i = 0; i < chips.size(); ++i) {
        const dashboard::Chip* chip = chips[i];
        SCOPED_TRACE(chip->text().toStdString());
        if (!chip->isVisible() || chip->visibleRegion().isEmpty()) {
            continue;
        }
        EXPECT_EQ(chip->visibleRegion().boundingRect(), chip->rect());
        const QRect box = inWindow(chip);
        EXPECT_TRUE(dashboard->window()->rect().contains(box)) << describe(box);
        EXPECT_FALSE(box.intersects(inWindow(dashboard->searchField()))) << describe(box);
        EXPECT_GT(box.left(), left.right()) << describe(box);
        EXPECT_LT(box.right(), right.left()) << describe(box);
        EXPECT_TRUE(last < 0 || last == static_cast<int>(i) - 1) << "a chip left out";
        last = static_cast<int>(i);
        shown.push_back(chip->entry());
    }
    return shown;
}

bool inView(const std::vector<SidebarEntry>& shown, SidebarEntry entry) {
    return std::find(shown.begin(), shown.end(), entry) != shown.end();
}

// At 640x360 the dashboard's chips scroll sideways in one row by whole chips: no scroll bar runs
// under them, no chip shows cut, the arrows and the wheel reach every view, and a view chosen by
// keyboard or elsewhere brings its chip into view.
TEST_F(TinyScreen, TheDashboardsChipsScrollSidewaysWhole) {
    MainWindow main(controller, AppLayout::dashboard);
    main.show();
    auto* dashboard = main.layoutAs<DashboardLayout>();
    dashboard::ChipStrip* strip = dashboard->chipStrip();
    main.window().grab().save(screenshot("tiny_screen_chips.png"));
    // The only scroll bar of the layout is the grid's.
    for (const QScrollBar* bar : dashboard->findChildren<QScrollBar*>()) {
        EXPECT_TRUE(!bar->isVisible() || dashboard->cardList()->isAncestorOf(bar))
            << describe(inWindow(bar));
    }
    ASSERT_TRUE(strip->scrolls()) << "the window is too narrow for every chip";
    QToolButton* previous = strip->previousButton();
    QToolButton* next = strip->nextButton();
    expectOnShow(previous, "the earlier views' arrow");
    expectOnShow(next, "the later views' arrow");
    EXPECT_EQ(previous->accessibleName(), QStringLiteral("Earlier views"));
    EXPECT_EQ(next->accessibleName(), QStringLiteral("Later views"));
    EXPECT_FALSE(inWindow(next).intersects(inWindow(dashboard->searchField())));
    EXPECT_FALSE(previous->isEnabled());
    ASSERT_TRUE(next->isEnabled());

    // The selected chip first, then each view on a whole chip on the way to the end.
    std::vector<SidebarEntry> shown = chipsInView(dashboard);
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ(shown.front(), SidebarEntry::all);
    std::vector<SidebarEntry> seen = shown;
    const std::vector<dashboard::Chip*> chips = dashboard->visibleChips();
    for (std::size_t presses = 0; next->isEnabled(); ++presses) {
        ASSERT_LT(presses, chips.size()) << "the later arrow never reaches the end";
        const SidebarEntry before = shown.front();
        QTest::mouseClick(next, Qt::LeftButton);
        shown = chipsInView(dashboard);
        ASSERT_FALSE(shown.empty());
        EXPECT_NE(shown.front(), before) << "a press that did not scroll";
        seen.insert(seen.end(), shown.begin(), shown.end());
        EXPECT_TRUE(previous->isEnabled());
    }
    main.window().grab().save(screenshot("tiny_screen_chips_end.png"));
    EXPECT_EQ(shown.back(), chips.back()->entry());
    std::sort(seen.begin(), seen.end());
    seen.erase(std::unique(seen.begin(), seen.end()), seen.end());
    std::vector<SidebarEntry> views;
    for (const dashboard::Chip* chip : chips) {
        views.push_back(chip->entry());
    }
    EXPECT_EQ(seen, views);

    // The wheel turned up a notch over a chip: one chip back.
    const SidebarEntry lastFirst = shown.front();
    QWidget* under = *std::find_if(chips.begin(), chips.end(), [&](const dashboard::Chip* chip) {
        return chip->entry() == lastFirst;
    });
    turnWheel(under, under->rect().center(), 15);
    shown = chipsInView(dashboard);
    ASSERT_FALSE(shown.empty());
    EXPECT_LT(shown.front(), lastFirst);
    EXPECT_TRUE(next->isEnabled());

    // Chosen elsewhere, a view whose chip is scrolled out of view: the chip comes into it.
    const SidebarEntry second = chips[1]->entry();
    ASSERT_FALSE(inView(shown, second));
    controller.setView(second);
    settleLayout();
    shown = chipsInView(dashboard);
    EXPECT_TRUE(inView(shown, second));
    EXPECT_TRUE(chips[1]->selected());

    // By keyboard: the last chip, out of view, takes the focus through Tab and comes into view;
    // Space chooses it.
    dashboard::Chip* last = chips.back();
    ASSERT_FALSE(inView(shown, last->entry()));
    last->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(last->hasFocus());
    EXPECT_TRUE(inView(chipsInView(dashboard), last->entry()));
    QTest::keyClick(last, Qt::Key_Space);
    EXPECT_EQ(controller.view(), last->entry());
    settleLayout();
    EXPECT_TRUE(inView(chipsInView(dashboard), last->entry()));
    EXPECT_TRUE(last->selected());
    main.window().grab().save(screenshot("tiny_screen_chips_chosen.png"));
    controller.setView(SidebarEntry::all);
}

TEST_F(TinyScreen, TheBatchDialogFitsWithItsButtons) {
    MainWindow main(controller, AppLayout::classic);
    main.show();
    showBatchDialog(&main.window(), controller,
                    QStringLiteral("https://example.com/a.zip\nhttps://example.com/b.zip"));
    QDialog* dialog = test_support::visibleWindow<BatchDialog>();
    ASSERT_NE(dialog, nullptr);
    settleLayout();
    EXPECT_TRUE(area().contains(dialog->frameGeometry())) << describe(dialog->frameGeometry());
    for (const char* name : {"startButton", "browseButton", "laterButton", "cancelButton"}) {
        SCOPED_TRACE(name);
        auto* button = dialog->findChild<QPushButton*>(QString::fromLatin1(name));
        ASSERT_NE(button, nullptr);
        const QRect onScreen(button->mapToGlobal(QPoint(0, 0)), button->size());
        EXPECT_TRUE(area().contains(onScreen)) << describe(onScreen);
    }
    dialog->grab().save(screenshot("tiny_screen_batch.png"));
    dialog->reject();
}

// A refused save with a long error: the error takes its room from the page, so the dialog stays
// on the screen with "Save" and "Cancel" whole.
TEST_F(TinyScreen, TheSettingsWithAnErrorStayOnTheScreen) {
    testing::engineHome();
    DownloadsController engine([](const QString&) {});
    ASSERT_TRUE(engine.start().has_value());
    QMainWindow window;
    window.setCentralWidget(new QWidget);
    window.setGeometry(area());
    window.show();
    showSettingsDialog(window.centralWidget(), engine);
    auto* dialog = window.findChild<SettingsDialog*>();
    ASSERT_NE(dialog, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog));
    dialog->findChild<QLineEdit*>(QStringLiteral("proxyField"))
        ->setText(QStringLiteral("socks9://proxy.example.org:1080"));
    dialog->findChild<QPushButton*>(QStringLiteral("saveButton"))->click();
    ASSERT_TRUE(testing::waitUntil([&] { return !dialog->saving(); }));
    ASSERT_TRUE(dialog->saveError().has_value());
    settleLayout();
    EXPECT_TRUE(area().contains(dialog->frameGeometry())) << describe(dialog->frameGeometry());
    auto* error = dialog->findChild<QLabel*>(QStringLiteral("saveError"));
    ASSERT_NE(error, nullptr);
    EXPECT_TRUE(area().contains(onScreen(error))) << describe(onScreen(error));
    EXPECT_GE(error->height(), error->heightForWidth(error->width())) << "the error is whole";
    for (const char* name : {"saveButton", "cancelButton"}) {
        SCOPED_TRACE(name);
        auto* button = dialog->findChild<QPushButton*>(QString::fromLatin1(name));
        ASSERT_NE(button, nullptr);
        EXPECT_TRUE(area().contains(onScreen(button))) << describe(onScreen(button));
        EXPECT_TRUE(
            dialog->rect().contains(QRect(button->mapTo(dialog, QPoint(0, 0)), button->size())));
        EXPECT_GE(button->height(), button->minimumSizeHint().height());
    }
    dialog->grab().save(screenshot("tiny_screen_settings_error.png"));
    dialog->reject();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    engine.dispose();
}

// The rows of `image` in columns `left` to `right` that hold a pixel standing out from `ground`.
std::pair<int, int> inkRows(const QImage& image, int left, int right, const QColor& ground,
                            int skip = 0) {
    int first = -1;
    int last = -1;
    for (int y = skip; y < image.height() - skip; ++y) {
        for (int x = std::max(0, left); x <= std::min(image.width() - 1, right); ++x) {
            if (test_support::contrast(image.pixelColor(x, y), ground) >= 2.0) {
                first = first < 0 ? y : first;
                last = y;
                break;
            }
        }
    }
    return {first, last};
}

// The add dialog's link field, focused with a link that has descenders, shows the whole of its
// text: the ink reaches as far down (and up) as the same text drawn with room to spare.
TEST_F(TinyScreen, TheLinkFieldShowsDescenders) {
    Brand::apply(Brightness::light);
    QWidget window;
    window.show();
    auto* dialog = new AddDialog(&window, AddDialogConfig{});
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->show();
    auto* field = dialog->findChild<QLineEdit*>(QStringLiteral("urlField"));
    ASSERT_NE(field, nullptr);
    field->setFocus();
    const QString text = QStringLiteral("jpg.gpq");
    field->setText(text);
    field->deselect();
    field->setCursorPosition(0);
    const int textLeft = field->inputMethodQuery(Qt::ImCursorRectangle).toRect().center().x() + 2;
    field->setCursorPosition(static_cast<int>(text.size()));
    const int textRight = field->inputMethodQuery(Qt::ImCursorRectangle).toRect().center().x() - 2;
    settleLayout();
    const qreal ratio = field->devicePixelRatioF();
    const QImage shown = field->grab().toImage();
    const QColor ground =
        shown.pixelColor(static_cast<int>((textRight + 12) * ratio), shown.height() / 2);
    // The field's own border lies in its outermost rows.
    const auto [top, bottom] =
        inkRows(shown, static_cast<int>(textLeft * ratio), static_cast<int>(textRight * ratio),
                ground, static_cast<int>(3 * ratio));

    QImage free(QSize(textRight - textLeft + 40, 80) * ratio, QImage::Format_ARGB32);
    free.setDevicePixelRatio(ratio);
    free.fill(ground);
    {
        QPainter painter(&free);
        painter.setFont(field->font());
        painter.setPen(field->palette().color(QPalette::Text));
        painter.drawText(QPointF(4, 40), text);
    }
    const auto [freeTop, freeBottom] = inkRows(free, 0, free.width() - 1, ground);
    ASSERT_GE(top, 0);
    ASSERT_GE(freeTop, 0);
    EXPECT_GE(bottom - top + 1, freeBottom - freeTop + 1 - 1)
        << "ink rows " << top << " to " << bottom << " of " << shown.height() << ", drawn freely "
        << freeTop << " to " << freeBottom;
    shown.save(screenshot("tiny_screen_link_field.png"));
    dialog->close();
}

}  // namespace
}  // namespace quillmar::ui
