// The keyboard in the three layouts of the main window: Tab walks the whole window (the home
// page is no stop) and reaches the sidebar, the toolbar, the table and the buttons of cards and
// rows, and every stop shows a focus mark a person can see, in both themes; in the classic table
// the arrows move and select, Space selects, the Menu key and Shift+F10 open the item menu of
// the row, and the row the keyboard is on comes into view when Tab reaches the table.

#include <gtest/gtest.h>

#include <QAbstractButton>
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
#include "app/src/ui/home_page.hpp"
#include "app/src/ui/layouts/classic.hpp"
#include "app/src/ui/layouts/dashboard.hpp"
#include "app/src/ui/layouts/dashboard_cards.hpp"
#include "app/src/ui/layouts/item_list_view.hpp"
#include "app/src/ui/layouts/item_views.hpp"
#include "app/src/ui/layouts/minimal.hpp"
#include "app/src/ui/layouts/minimal_widgets.hpp"
#include "app/src/ui/toolbar.hpp"
#include "app/tests/ui/main_window.hpp"
#include "app/tests/ui/sample_downloads.hpp"
#include "app/tests/ui/ui_test_support.hpp"

namespace quillmar::ui {
namespace {

using test_support::contrast;
using test_support::MainWindow;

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

// The focus mark of the focused widget: the pixels around it that change, at a contrast of at
// least 3:1, when the focus leaves it. The mark may be drawn by a box around a borderless field,
// so the look reaches `reach` pixels out. A text cursor alone is no mark: what counts spans at
// least a third of the widget's width.
int focusMarkPixels(QWidget* widget, int reach = 16) {
    const auto look = [&] {
        QWidget* window = widget->window();
        const QRect area(widget->mapTo(window, QPoint(-reach, -reach)),
                         widget->size() + QSize(2 * reach, 2 * reach));
        return window->grab(area).toImage();
    };
    const QImage focused = look();
    widget->clearFocus();
    QCoreApplication::processEvents();
    const QImage plain = look();
    widget->setFocus(Qt::TabFocusReason);
    QCoreApplication::processEvents();
    int marked = 0;
    int left = focused.width();
    int right = -1;
    for (int y = 0; y < qMin(focused.height(), plain.height()); ++y) {
        for (int x = 0; x < qMin(focused.width(), plain.width()); ++x) {
            if (contrast(focused.pixelColor(x, y), plain.pixelColor(x, y)) >= 3.0) {
                ++marked;
                left = qMin(left, x);
                right = qMax(right, x);
            }
        }
    }
    return right - left + 1 >= qMin(widget->width() / 3, 24) ? marked : 0;
}

QString describe(const QWidget* widget) {
    const auto* button = qobject_cast<const QAbstractButton*>(widget);
    return QString::fromLatin1(widget->metaObject()->className()) + QLatin1Char(' ') +
           widget->objectName() + QLatin1Char(' ') + widget->toolTip() + QLatin1Char(' ') +
           (button != nullptr ? button->text() : QString());
}

// One walk with Tab around the whole window, from wherever the focus is, until the first stop
// comes again: every widget that takes the focus is on show and carries a mark that stands out
// (looked at as Tab reaches it, scrolled into view). Returns the stops in order.
std::vector<QWidget*> expectMarkedStops(QWidget* window) {
    std::vector<QWidget*> stops;
    for (int i = 0; i < 100; ++i) {
        QWidget* from = QApplication::focusWidget();
        QTest::keyClick(from != nullptr ? from : window, Qt::Key_Tab);
        QCoreApplication::processEvents();
        QWidget* stop = QApplication::focusWidget();
        if (stop == nullptr || (!stops.empty() && stop == stops.front())) {
            break;
        }
        stops.push_back(stop);
        SCOPED_TRACE(describe(stop).toStdString());
        EXPECT_TRUE(stop->isVisible());
        EXPECT_EQ(qobject_cast<HomePage*>(stop), nullptr);
        // A short side of a ring is 10 to 20 pixels; one such side is the least a person sees.
        EXPECT_GE(focusMarkPixels(stop), 12);
    }
    EXPECT_GT(stops.size(), 3u);
    EXPECT_EQ(QApplication::focusWidget(), stops.empty() ? nullptr : stops.front())
        << "the walk did not come around";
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

TEST_F(KeyboardFocus, TabWalksTheWholeClassicWindowAndEveryStopIsMarked) {
    MainWindow main(controller, AppLayout::classic);
    main.show(QSize(1280, 760));
    auto* layout = main.layoutAs<ClassicLayout>();
    ASSERT_NE(layout, nullptr);
    controller.select(3);
    inBothThemes(
        [&](Brightness brightness) {
            const std::vector<QWidget*> stops = expectMarkedStops(&main.window());
            EXPECT_TRUE(contains(stops, layout->sidebarSearch()));
            EXPECT_TRUE(contains(stops, layout->list()->table()));
            EXPECT_TRUE(contains(stops, layout->navItem(SidebarEntry::scheduled)));
            EXPECT_TRUE(contains(stops, layout->settingsItem()));
            EXPECT_TRUE(contains(stops, layout->resumeButton()));
            EXPECT_TRUE(contains(stops, layout->removeButton()));
            EXPECT_EQ(countOf<ToolbarButton>(stops), 4);
            // Focus on the table and on a toolbar button, for a person to look at.
            layout->list()->table()->setFocus(Qt::TabFocusReason);
            main.window().grab().save(shot("focus_classic_table", brightness));
            layout->findChild<SchedulerButton*>()->setFocus(Qt::TabFocusReason);
            main.window().grab().save(shot("focus_classic_toolbar", brightness));
        },
        [&] { controller.setQuery(controller.query()); });
}

TEST_F(KeyboardFocus, TabWalksTheWholeWindowOfTheOtherLayouts) {
    for (const AppLayout which : {AppLayout::dashboard, AppLayout::minimal}) {
        SCOPED_TRACE(layoutName(which).toStdString());
        Brand::apply(Brightness::light);
        MainWindow main(controller, which);
        main.show(QSize(1280, 760));
        QLineEdit* field = which == AppLayout::dashboard
                               ? main.layoutAs<DashboardLayout>()->pasteField()
                               : main.layout()->findChild<QLineEdit*>();
        ASSERT_NE(field, nullptr);
        inBothThemes(
            [&](Brightness brightness) {
                const std::vector<QWidget*> stops = expectMarkedStops(&main.window());
                EXPECT_TRUE(contains(stops, field));
                EXPECT_GE(countOf<ToolbarButton>(stops), 4);
                // The cards or rows are one stop, the keyboard moving between them inside it.
                EXPECT_EQ(countOf<ItemListView>(stops), 1);
                if (which == AppLayout::minimal) {
                    EXPECT_GE(countOf<minimal::RailButton>(stops), 3);
                }
                field->setFocus(Qt::TabFocusReason);
                main.window().grab().save(shot(
                    which == AppLayout::dashboard ? "focus_dashboard_paste" : "focus_minimal_link",
                    brightness));
                main.layout()->findChild<ItemListView*>()->setFocus(Qt::TabFocusReason);
                main.window().grab().save(
                    shot(which == AppLayout::dashboard ? "focus_dashboard" : "focus_minimal",
                         brightness));
            },
            [&] { controller.setQuery(controller.query()); });
    }
}

// Return (and Enter) on a focused entry of the sidebar, the rail, the tabs or the chips opens its
// view, as Space and a click do.
TEST_F(KeyboardFocus, ReturnOpensTheFocusedViewEntry) {
    // The first shown button of the layout that `is` the entry.
    const auto entryWhere = [](std::function<bool(QAbstractButton*)> is) {
        return [is](QWidget* layout) -> QAbstractButton* {
            for (QAbstractButton* button : layout->findChildren<QAbstractButton*>()) {
                if (button->isVisible() && is(button)) {
                    return button;
                }
            }
            return nullptr;
        };
    };
    struct Case {
        const char* what;
        AppLayout layout;
        SidebarEntry view;
        std::function<QAbstractButton*(QWidget*)> entry;
    };
    const Case cases[] = {
        {"sidebar", AppLayout::classic, SidebarEntry::scheduled,
         [](QWidget* layout) {
             return static_cast<ClassicLayout*>(layout)->navItem(SidebarEntry::scheduled);
         }},
        {"rail", AppLayout::minimal, SidebarEntry::scheduled, entryWhere([](QAbstractButton* b) {
             return qobject_cast<minimal::RailButton*>(b) != nullptr &&
                    b->toolTip() == sidebarLabel(SidebarEntry::scheduled);
         })},
        {"tab", AppLayout::minimal, SidebarEntry::programs, entryWhere([](QAbstractButton* b) {
             auto* tab = qobject_cast<minimal::Tab*>(b);
             return tab != nullptr && tab->entry() == SidebarEntry::programs;
         })},
        {"chip", AppLayout::dashboard, SidebarEntry::active, entryWhere([](QAbstractButton* b) {
             auto* chip = qobject_cast<dashboard::Chip*>(b);
             return chip != nullptr && chip->entry() == SidebarEntry::active;
         })},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        controller.setView(SidebarEntry::all);
        MainWindow main(controller, c.layout);
        main.show(QSize(1280, 760));
        QAbstractButton* entry = c.entry(main.layout());
        ASSERT_NE(entry, nullptr);
        for (const Qt::Key key : {Qt::Key_Return, Qt::Key_Enter}) {
            controller.setView(SidebarEntry::all);
            entry->setFocus(Qt::TabFocusReason);
            ASSERT_TRUE(entry->hasFocus());
            QTest::keyClick(entry, key);
            EXPECT_EQ(controller.view(), c.view) << key;
        }
    }
    controller.setView(SidebarEntry::all);
}

// Tab into the table while the keyboard's row (the selected one) lies scrolled out of sight:
// the row comes into view with its ring.
TEST_F(KeyboardFocus, TabIntoTheTableBringsTheKeyboardsRowIntoView) {
    std::vector<DownloadItem> many;
    for (int i = 1; i <= 40; ++i) {
        const std::string name = "file-" + std::to_string(i) + ".zip";
        many.push_back(sampleDownload(i, name.c_str(), DownloadStatus::paused, Category::compressed,
                                      1000, 10));
    }
    controller.onUpdate(many);
    MainWindow main(controller, AppLayout::classic);
    main.show(QSize(1280, 760));
    auto* layout = main.layoutAs<ClassicLayout>();
    auto* table = static_cast<DownloadTableView*>(layout->list()->table());
    // The oldest download, at the bottom: clicked, then the list is scrolled back to the top.
    table->scrollToBottom();
    QCoreApplication::processEvents();
    const int last = table->model()->rowCount() - 1;
    QTest::mouseClick(table->viewport(), Qt::LeftButton, {},
                      table->visualRect(table->model()->index(last, nameColumn)).center());
    ASSERT_EQ(controller.selection(), QSet<std::int64_t>{1});
    layout->sidebarSearch()->setFocus(Qt::MouseFocusReason);
    table->scrollToTop();
    QCoreApplication::processEvents();
    ASSERT_FALSE(table->viewport()->rect().intersects(
        table->visualRect(table->model()->index(last, nameColumn))));

    for (int i = 0; i < 60 && QApplication::focusWidget() != table; ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    }
    ASSERT_EQ(QApplication::focusWidget(), table);
    QCoreApplication::processEvents();
    EXPECT_EQ(table->keyboardRow(), last);
    const QRect row = table->visualRect(table->model()->index(last, nameColumn));
    EXPECT_TRUE(table->viewport()->rect().contains(row))
        << "the row is at " << row.y() << " in a view " << table->viewport()->height() << " high";
    EXPECT_GE(focusMarkPixels(table), 12);
    main.window().grab().save(screenshot("focus_classic_table_scrolled.png"));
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

// How an item of a list shows, read from a picture of the list at fixed places: the strongest
// contrast of its edge (where the keyboard's ring runs) against its inside, its inside (fill or
// not) clear of its content, and the place of the selection's bar down its left side.
struct ItemMarks {
    double ring = 1.0;
    QColor inside;
    QColor bar;
};

ItemMarks marksOf(const QImage& image, const QRect& item) {
    const qreal ratio = image.devicePixelRatio();
    const auto at = [&](int x, int y) {
        return image.pixelColor(QPointF(QPointF(x, y) * ratio).toPoint());
    };
    ItemMarks marks;
    marks.inside = at(item.left() + 11, item.center().y());
    marks.bar = at(item.left() + 7, item.center().y());
    for (int y = item.top() + 1; y <= item.top() + 5; ++y) {
        marks.ring = std::max(marks.ring, contrast(at(item.center().x(), y), marks.inside));
    }
    return marks;
}

// The keyboard's item and the selected items tell apart at a glance, in the real window's table,
// dashboard cards and minimal rows, in both themes: the selection is a fill with a bar
// down its left side and no ring; the keyboard's item a ring with no fill and no bar, which
// stands out against the background and against the selection's fill alike.
TEST_F(KeyboardFocus, TheKeyboardsItemAndTheSelectionLookApart) {
    // Four items that look alike, none with a progress fill.
    std::vector<DownloadItem> alike;
    for (int id = 1; id <= 4; ++id) {
        alike.push_back(sampleDownload(id, "holiday-photos.zip", DownloadStatus::paused,
                                       Category::compressed, 524'288'000, 0));
    }
    controller.onUpdate(alike);
    for (const AppLayout which : {AppLayout::classic, AppLayout::dashboard, AppLayout::minimal}) {
        for (const ThemeMode theme : {ThemeMode::light, ThemeMode::dark}) {
            const std::string name =
                layoutName(which).toStdString() + (theme == ThemeMode::dark ? "_dark" : "_light");
            SCOPED_TRACE(name);
            controller.setView(SidebarEntry::all);  // empties the selection
            MainWindow main(controller, which);
            main.appearance().setThemeMode(theme);
            main.show(QSize(1280, 760));
            QAbstractItemView* view = nullptr;
            std::function<QRect(int)> rect;
            // With Ctrl, moves the keyboard to the next item without selecting it.
            Qt::Key next = Qt::Key_Down;
            if (which == AppLayout::classic) {
                QTableView* table = main.layoutAs<ClassicLayout>()->list()->table();
                view = table;
                rect = [table](int row) {
                    const QRect cell = table->visualRect(table->model()->index(row, 0));
                    return QRect(0, cell.top(), table->viewport()->width(), cell.height());
                };
            } else {
                ItemListView* list = which == AppLayout::dashboard
                                         ? main.layoutAs<DashboardLayout>()->cardList()
                                         : main.layoutAs<MinimalLayout>()->rowList();
                view = list;
                rect = [list](int row) {
                    return list->visualRect(list->model()->index(row, 0));
                };
                next = which == AppLayout::dashboard ? Qt::Key_Right : Qt::Key_Down;
            }
            view->setFocus(Qt::TabFocusReason);
            // From the window, whose background shows through the list.
            const auto picture = [&](const char* state) {
                QWidget* viewport = view->viewport();
                const QImage image = main.window()
                                         .grab(QRect(viewport->mapTo(&main.window(), QPoint(0, 0)),
                                                     viewport->size()))
                                         .toImage();
                image.save(shot(("item_marks_" + name + "_" + state).c_str(),
                                theme == ThemeMode::dark ? Brightness::dark : Brightness::light));
                return image;
            };
            // Item 0 selected, item 1 selected with the keyboard on it, item 3 plain.
            QTest::keyClick(view, Qt::Key_Home);
            QTest::keyClick(view, next, Qt::ControlModifier);
            QTest::keyClick(view, Qt::Key_Space, Qt::ControlModifier);
            ASSERT_EQ(controller.selection().size(), 2);
            const QImage withBoth = picture("both");
            // Then the keyboard on item 2, which is not selected.
            QTest::keyClick(view, next, Qt::ControlModifier);
            ASSERT_EQ(controller.selection().size(), 2);
            const QImage withCurrent = picture("current");

            const ItemMarks selected = marksOf(withBoth, rect(0));
            const ItemMarks both = marksOf(withBoth, rect(1));
            const ItemMarks current = marksOf(withCurrent, rect(2));
            const ItemMarks plain = marksOf(withCurrent, rect(3));
            EXPECT_LT(plain.ring, 1.3);
            // The selection: a bar that stands out, a fill, no ring.
            EXPECT_GE(contrast(selected.bar, plain.bar), 3.0);
            EXPECT_GE(contrast(selected.inside, plain.inside), 1.1);
            EXPECT_LT(selected.ring, 1.3);
            // The keyboard's item: a ring against the background, no bar, no fill.
            EXPECT_GE(current.ring, 3.0);
            EXPECT_LT(contrast(current.bar, plain.bar), 1.3);
            EXPECT_LT(contrast(current.inside, plain.inside), 1.05);
            // Both: the ring stands out against the selection's fill, the bar is there too.
            EXPECT_GE(both.ring, 3.0);
            EXPECT_GE(contrast(both.bar, plain.bar), 3.0);
        }
    }
}
}  // namespace
}  // namespace quillmar::ui
