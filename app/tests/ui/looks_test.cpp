// How the shared pieces look, drawn by real widgets in the brand theme: the floating message bar,
// popup menu entries and dividers, the filled button that confirms a dialog, disabled dialog
// buttons, check boxes, the scheduler's day chips and time picker, the toolbar's menu buttons
// after a choice, the countdown's margins, and an open dialog following a switch of the theme.

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QImage>
#include <QLabel>
#include <QMainWindow>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QStyleOptionButton>
#include <QTest>
#include <QTimeEdit>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWindow>

#include <chrono>
#include <cmath>
#include <memory>

#include "app/src/controller/downloads_controller.hpp"
#include "app/src/desktop/navigator.hpp"
#include "app/src/power/power_countdown_dialog.hpp"
#include "app/src/ui/brand.hpp"
#include "app/src/ui/dialog_widgets.hpp"
#include "app/src/ui/item_dialogs.hpp"
#include "app/src/ui/item_menu.hpp"
#include "app/src/ui/remove_confirmation.hpp"
#include "app/src/ui/schedule_dialog.hpp"
#include "app/src/ui/status_bar.hpp"
#include "app/src/ui/toolbar.hpp"
#include "app/tests/ui/ui_test_support.hpp"

namespace quillmar::ui {
namespace {

using test_support::contrast;

using test_support::buttonWithText;
using test_support::screenshot;

// A paused download with a fixed id, name, address and folder; the item menu, the removal
// confirmation and the change-URL dialog below all act on it.
DownloadItem pausedItem() {
    DownloadItem item;
    item.id = 7;
    item.file_name = "report.pdf";
    item.url = "https://example.com/report.pdf";
    item.save_dir = "/tmp";
    item.status = DownloadStatus::paused;
    return item;
}

// The colour in the middle of a button's left padding, where no text is drawn.
QColor fillOf(QPushButton* button) {
    // The grab is made at the device pixel ratio, so the logical point must be scaled to reach the
    // same spot: a 32-high button at ratio 2 is read at pixel (16, 32).
    const QImage image = button->grab().toImage();
    const qreal ratio = image.devicePixelRatio();
    return image.pixelColor(QPoint(8, button->height() / 2) * ratio);
}

// The lightness of the darkest pixel where the widget shows in its window: the text, on a light
// button.
int darkest(QWidget* widget) {
    // The window's area under the widget is grabbed, not the widget alone, so backgrounds painted
    // by its parents appear as the user sees them.
    QWidget* window = widget->window();
    const QImage image =
        window->grab(QRect(widget->mapTo(window, QPoint()), widget->size())).toImage();
    // 255 is the greatest lightness, so any drawn pixel can only lower it; a widget with no pixels
    // gives 255.
    int least = 255;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            least = qMin(least, image.pixelColor(x, y).lightness());
        }
    }
    return least;
}

// The picture of `widget` as its window shows it.
QImage shown(QWidget* widget) {
    // Grabbing through the window keeps the parents' backgrounds, so a pixel here has the colour
    // shown on screen; the image is at the device pixel ratio and in the widget's own coordinates.
    QWidget* window = widget->window();
    return window->grab(QRect(widget->mapTo(window, QPoint()), widget->size())).toImage();
}

// The strongest contrast between any pixel of `area` in `image` and `ground`.
double strongest(const QImage& image, const QRect& area, const QColor& ground) {
    // Contrast is only ever raised from 1.0, so an empty area gives 1.0 and fails every threshold
    // used below.
    double most = 1.0;
    const qreal ratio = image.devicePixelRatio();
    // The logical area is scaled to physical pixels: (10, 10, 20×20) at ratio 2 becomes (20, 20,
    // 40×40). The loops use the inclusive bottom() and right(), so they cover exactly those 40×40
    // pixels.
    const QRect pixels(area.topLeft() * ratio, area.size() * ratio);
    for (int y = pixels.top(); y <= pixels.bottom(); ++y) {
        for (int x = pixels.left(); x <= pixels.right(); ++x) {
            most = qMax(most, contrast(image.pixelColor(x, y), ground));
        }
    }
    return most;
}

// The colour of `image` at the logical point `at`.
QColor colorAt(const QImage& image, const QPoint& at) {
    // Scales the logical point like fillOf, so tests can give positions in widget units whatever
    // the screen's ratio.
    return image.pixelColor(at * image.devicePixelRatio());
}

// Labels both the SCOPED_TRACE of each loop pass and the screenshot names, so a failure and its
// picture name the same theme.
const char* themeName(Brightness brightness) {
    return brightness == Brightness::dark ? "dark" : "light";
}

// Inserts the theme before the extension, so "check_boxes.png" in the dark pass is saved as
// "check_boxes_dark.png" and the light pass does not overwrite it.
QString shotName(const char* name, Brightness brightness) {
    return screenshot(name).replace(
        QStringLiteral(".png"),
        QStringLiteral("_") + QString::fromLatin1(themeName(brightness)) + QStringLiteral(".png"));
}

// Each test starts in the light theme with a shown 1180×720 main window; SetUp reapplies light
// because several tests leave the dark theme applied.
class Looks : public ::testing::Test {
  protected:
    void SetUp() override {
        Brand::apply(Brightness::light);
        window.resize(1180, 720);
        window.show();
    }

    QMainWindow window;
    // The controller's message callback discards its text; these tests look only at pixels and
    // geometry.
    DownloadsController controller{[](const QString&) {
    }};
};

TEST_F(Looks, TheMessageBarIs440WideInTheThemesColours) {
    Navigator navigator;
    navigator.setRoot(&window);
    // The bar is found by its object name among the window's children, so it must be created as a
    // child of the root given to the navigator.
    navigator.showMessage(QStringLiteral("Sleep failed: the system refused to sleep"));
    auto* bar = window.findChild<QLabel*>(QStringLiteral("messageBar"));
    ASSERT_NE(bar, nullptr);
    EXPECT_EQ(bar->width(), 440);
    // Centred in the window: with the 1180-wide window of SetUp the bar starts at (1180 − 440) / 2
    // = 370.
    EXPECT_EQ(bar->x(), (window.width() - 440) / 2);
    const QImage image = bar->grab().toImage();
    // Sampled two pixels from the top at mid-width, above the text, so only the bar's background
    // is read.
    EXPECT_EQ(image.pixelColor(QPoint(bar->width() / 2, 2) * image.devicePixelRatio()),
              colorScheme(Brightness::light).messageBarBackground);
    window.grab().save(screenshot("message_bar.png"));
}

// A message of three lines is shown whole, and the bar stays clear of the status bar below it.
TEST_F(Looks, TheMessageBarShowsEveryLineAboveTheStatusBar) {
    // A bare widget whose stretch pushes the status bar to the bottom, so the bar must find room
    // above it.
    QWidget root;
    auto* column = new QVBoxLayout(&root);
    column->addStretch(1);
    auto* status = new StatusBar(controller, &root);
    column->addWidget(status);
    root.resize(1180, 720);
    root.show();
    // Waits until the window is on screen so the layout has given the status bar its real place
    // before anything is measured.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&root));
    Navigator navigator;
    navigator.setRoot(&root);
    navigator.showMessage(QStringLiteral(
        "Could not check for updates: network error: the proxy http://127.0.0.1:1 refused the "
        "connection while the list of versions was asked for, so no newer version is known"));
    auto* bar = root.findChild<QLabel*>(QStringLiteral("messageBar"));
    ASSERT_NE(bar, nullptr);
    ASSERT_TRUE(bar->isVisible());
    const QFontMetrics metrics(bar->font());
    // The text is laid out in a box 10000 high so no line is clipped, as wide as the bar's text
    // area without both margins; height over line spacing counts lines, e.g. 60 / 20 = 3.
    const int lines =
        metrics
            .boundingRect(QRect(0, 0, bar->contentsRect().width() - 2 * bar->margin(), 10000),
                          Qt::TextWordWrap, bar->text())
            .height() /
        metrics.lineSpacing();
    EXPECT_GE(lines, 3) << "the text is meant to take three lines";
    // heightForWidth is the height the wrapped text needs at the bar's present width; a shorter
    // bar would cut its last line.
    EXPECT_GE(bar->height(), bar->heightForWidth(bar->width())) << "a line is cut off";
    // The bar's bottom edge may not pass the top of the status bar, taken in the root's
    // coordinates.
    EXPECT_LE(bar->geometry().bottom(), status->mapTo(&root, QPoint(0, 0)).y());
    root.grab().save(screenshot("message_bar_three_lines.png"));
}

TEST_F(Looks, MenuEntriesAre48High) {
    // The menu is popped up at a point inside the window and returned, so its entries have real
    // geometry.
    QMenu* menu =
        showItemMenu(&window, controller, pausedItem(), window.mapToGlobal(QPoint(40, 40)));
    ASSERT_NE(menu, nullptr);
    int entries = 0;
    for (QAction* action : menu->actions()) {
        if (!action->isSeparator()) {
            EXPECT_EQ(menu->actionGeometry(action).height(), 48) << action->text().toStdString();
            ++entries;
        }
    }
    // More than three entries makes sure the height checks ran on a real menu and did not pass on
    // an empty one.
    EXPECT_GT(entries, 3);
    menu->grab().save(screenshot("item_menu.png"));
    // Closed so the popup does not stay open into later tests.
    menu->close();
}

TEST_F(Looks, TheConfirmingButtonIsFilled) {
    // The light scheme, as SetUp applied it.
    const QColor primary = colorScheme(Brightness::light).primary;

    QMessageBox* box = confirmRemove(&window, controller, {pausedItem()});
    ASSERT_NE(box, nullptr);
    QPushButton* remove = buttonWithText(*box, QStringLiteral("Remove"));
    ASSERT_NE(remove, nullptr);
    EXPECT_EQ(fillOf(remove), primary);
    box->grab().save(screenshot("remove_confirmation.png"));
    // Rejected so the box closes before the countdown dialogs open over the same window.
    box->reject();

    // Both actions are checked, since the primary button's text differs with the action; the trace
    // names the button in a failure.
    for (const PowerAction action : {PowerAction::sleep, PowerAction::exit_app}) {
        PowerCountdownDialog countdown(action, &window, std::chrono::hours(1));
        countdown.show();
        SCOPED_TRACE(countdown.nowButton()->text().toStdString());
        EXPECT_EQ(fillOf(countdown.nowButton()), primary);
        // Cancel is the other button and must not share the confirming fill.
        EXPECT_NE(fillOf(countdown.cancelButton()), primary);
        countdown.reject();
    }
}

TEST_F(Looks, ADisabledDialogButtonLooksDisabled) {
    // The outlined and text buttons of the dialogs ("Download later" in an empty batch dialog,
    // "Start now" in the scheduler with nothing scheduled).
    QPushButton* button = dialogButton(QStringLiteral("Download later"), &window);
    button->adjustSize();
    button->show();
    const QImage live = button->grab().toImage();
    const int liveText = darkest(button);
    button->setEnabled(false);
    // Any pixel change counts here; the next check asks that the text itself grows lighter.
    EXPECT_NE(button->grab().toImage(), live);
    // The darkest pixel is the text on the light button; it must gain more than 60 of 255
    // lightness, e.g. from 30 to above 90.
    EXPECT_GT(darkest(button), liveText + 60) << "the text is not greyed out";
    button->grab().save(screenshot("disabled_button.png"));
}

TEST_F(Looks, AnOpenDialogFollowsAThemeSwitch) {
    DownloadItem item = pausedItem();
    // The dialog is found as a child of the main window, which is where showChangeUrlDialog must
    // put it.
    showChangeUrlDialog(&window, controller, item);
    auto* dialog = window.findChild<TextDialog*>();
    ASSERT_NE(dialog, nullptr);
    QLabel* hint = nullptr;
    // The hint is picked by how its text begins; if several labels match, the last one is kept.
    for (auto* label : dialog->findChildren<QLabel*>()) {
        if (label->text().startsWith(QStringLiteral("Use this when"))) {
            hint = label;
        }
    }
    ASSERT_NE(hint, nullptr);
    QPushButton* save = buttonWithText(*dialog, QStringLiteral("Save"));
    ASSERT_NE(save, nullptr);

    // The theme changes while the dialog is open; processing events lets the new style reach the
    // widgets before they are grabbed.
    Brand::apply(Brightness::dark);
    QCoreApplication::processEvents();
    const ColorScheme dark = colorScheme(Brightness::dark);
    const QImage picture = shown(hint);
    // Starts at the dark ground and keeps the lightest pixel; on a dark surface that pixel is the
    // text, or stays the ground if nothing is lighter.
    QColor text = dark.surfaceContainer;
    for (int y = 0; y < picture.height(); ++y) {
        for (int x = 0; x < picture.width(); ++x) {
            if (picture.pixelColor(x, y).lightness() > text.lightness()) {
                text = picture.pixelColor(x, y);
            }
        }
    }
    // 4.5 is the contrast asked of normal text; the colour found is printed on failure.
    EXPECT_GE(contrast(text, dark.surfaceContainer), 4.5) << text.name().toStdString();
    EXPECT_EQ(fillOf(save), dark.primary);
    dialog->grab().save(screenshot("dialog_after_theme_switch.png"));
    dialog->reject();
}

TEST_F(Looks, CheckBoxesShowTheirBoxInBothThemes) {
    // A fresh dialog is built in each pass, so nothing styled in the light pass carries into the
    // dark one.
    for (const Brightness brightness : {Brightness::light, Brightness::dark}) {
        SCOPED_TRACE(themeName(brightness));
        Brand::apply(brightness);
        QDialog dialog(&window);
        auto* column = new QVBoxLayout(&dialog);
        auto* off = new QCheckBox(QStringLiteral("Stop at"), &dialog);
        auto* on = new QCheckBox(QStringLiteral("Notify when a download completes"), &dialog);
        on->setChecked(true);
        auto* disabled = new QCheckBox(QStringLiteral("Stop at"), &dialog);
        disabled->setEnabled(false);
        column->addWidget(off);
        column->addWidget(on);
        column->addWidget(disabled);
        dialog.show();
        QCoreApplication::processEvents();
        const QColor ground = colorScheme(brightness).surfaceContainer;
        // A pixel near the corner must already be the dialog surface; otherwise the theme had not
        // reached the dialog and the contrast checks would be measured against the wrong ground.
        ASSERT_EQ(colorAt(dialog.grab().toImage(), QPoint(2, 2)), ground);
        // The style gives the indicator's rectangle in the box's own coordinates, the same ones
        // the image from shown uses.
        const auto indicator = [](QCheckBox* box) {
            QStyleOptionButton option;
            option.initFrom(box);
            return box->style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, box);
        };
        // An empty box stands out from the dialog as much as a field's border must (3:1); a
        // disabled one less, but still shows.
        EXPECT_GE(strongest(shown(off), indicator(off), ground), 3.0);
        // A checked box must stand out as much as an empty one.
        EXPECT_GE(strongest(shown(on), indicator(on), ground), 3.0);
        // The disabled box must still show (1.5) yet be fainter than the enabled empty one.
        const double faint = strongest(shown(disabled), indicator(disabled), ground);
        EXPECT_GE(faint, 1.5);
        EXPECT_LT(faint, strongest(shown(off), indicator(off), ground));
        // The tick of a checked box stands out from its fill.
        EXPECT_GE(strongest(shown(on), indicator(on), colorScheme(brightness).primary), 3.0);
        // One screenshot per theme, named by shotName.
        dialog.grab().save(shotName("check_boxes.png", brightness));
    }
}

TEST_F(Looks, MenuDividersShowInBothThemes) {
    for (const Brightness brightness : {Brightness::light, Brightness::dark}) {
        SCOPED_TRACE(themeName(brightness));
        Brand::apply(brightness);
        // The speed-limit menu: "No limit", a divider, the presets, a divider, "Custom…".
        SpeedLimitMenu button(controller, &window);
        QMenu* menu = button.popup();
        menu->popup(window.mapToGlobal(QPoint(40, 40)));
        QCoreApplication::processEvents();
        const QImage image = menu->grab().toImage();
        int dividers = 0;
        for (QAction* action : menu->actions()) {
            if (!action->isSeparator()) {
                continue;
            }
            ++dividers;
            const QRect line = menu->actionGeometry(action);
            // The ground is read at the top edge of the divider's rectangle, at its centre, where
            // the menu background shows.
            const QColor ground = colorAt(image, QPoint(line.center().x(), line.top()));
            EXPECT_EQ(ground, colorScheme(brightness).surfaceContainerHighest);
            // 1.8 is a lower bar than the 3:1 of the check boxes; a divider need only be visible.
            EXPECT_GE(strongest(image, line, ground), 1.8);
        }
        // Exactly two dividers, one on each side of the presets.
        EXPECT_EQ(dividers, 2);
        image.save(shotName("menu_divider.png", brightness));
        menu->close();
    }
}

TEST_F(Looks, DisabledDayChipsLookDisabled) {
    for (const Brightness brightness : {Brightness::light, Brightness::dark}) {
        SCOPED_TRACE(themeName(brightness));
        Brand::apply(brightness);
        const ColorScheme scheme = colorScheme(brightness);
        ScheduleDialog dialog(&window, controller);
        dialog.show();
        auto* enabled = dialog.findChild<QCheckBox*>(QStringLiteral("enabledSwitch"));
        auto* monday = dialog.findChild<QToolButton*>(QStringLiteral("day0"));
        // Clicks only when unchecked, so the schedule is on and Monday chosen whatever state the
        // dialog opened in.
        if (!enabled->isChecked()) {
            enabled->click();
        }
        if (!monday->isChecked()) {
            monday->click();
        }
        QCoreApplication::processEvents();
        // The fill beside the letter, and the letter against it.
        const auto fill = [&](QImage image) {
            // A point near the chip's left edge at mid-height, beside the letter, where only the
            // fill shows.
            return colorAt(image, QPoint(2 + 5, 2 + monday->height() / 2));
        };
        const QImage live = shown(monday);
        const QColor liveFill = fill(live);
        EXPECT_EQ(liveFill, scheme.primary);
        // The strongest contrast over the whole chip against its fill is the letter's.
        const double liveText = strongest(live, QRect(QPoint(), monday->size()), liveFill);

        // Turning the schedule off disables the chips but keeps Monday checked, so the disabled
        // look is that of a chosen chip.
        enabled->click();
        ASSERT_FALSE(monday->isEnabled());
        ASSERT_TRUE(monday->isChecked());
        QCoreApplication::processEvents();
        const QImage off = shown(monday);
        const QColor offFill = fill(off);
        // No longer the strong primary fill but a grey close to the dialog's own colour, and a
        // faint letter.
        EXPECT_LT(offFill.hsvSaturationF(), 0.35) << offFill.name().toStdString();
        EXPECT_LT(contrast(offFill, scheme.surfaceContainer), 1.5) << offFill.name().toStdString();
        EXPECT_LT(strongest(off, QRect(QPoint(), monday->size()), offFill), 3.0);
        // Checked here, after the disabled look, so a live letter too faint fails in the same
        // pass.
        EXPECT_GE(liveText, 4.5);
        dialog.grab().save(shotName("schedule_off.png", brightness));
        dialog.reject();
    }
}

TEST_F(Looks, TheTimePickerIsADialogOfTheTheme) {
    for (const Brightness brightness : {Brightness::light, Brightness::dark}) {
        SCOPED_TRACE(themeName(brightness));
        Brand::apply(brightness);
        const ColorScheme scheme = colorScheme(brightness);
        ScheduleDialog schedule(&window, controller);
        schedule.show();
        auto* enabled = schedule.findChild<QCheckBox*>(QStringLiteral("enabledSwitch"));
        if (!enabled->isChecked()) {
            enabled->click();
        }
        auto* start = schedule.findChild<QPushButton*>(QStringLiteral("startTime"));
        // Clicking the start time opens the picker as a child dialog of the scheduler.
        QTest::mouseClick(start, Qt::LeftButton);
        QDialog* picker = nullptr;
        // The picker is the visible child dialog with that title; any other child dialog is passed
        // over.
        for (auto* candidate : schedule.findChildren<QDialog*>()) {
            if (candidate->isVisible() &&
                candidate->windowTitle() == QStringLiteral("Select time")) {
                picker = candidate;
            }
        }
        ASSERT_NE(picker, nullptr);
        QCoreApplication::processEvents();
        QPushButton* ok = nullptr;
        for (auto* candidate : picker->findChildren<QPushButton*>()) {
            // Ampersands are mnemonic markers and are removed before comparing.
            if (candidate->text().remove(QLatin1Char('&')) == QStringLiteral("OK")) {
                ok = candidate;
            }
        }
        ASSERT_NE(ok, nullptr);
        auto* field = picker->findChild<QTimeEdit*>();
        ASSERT_NE(field, nullptr);

        // The confirming button is filled, the field has the fields' colour, and the margins are
        // those of the other dialogs (24 at the sides, 20 above, 16 below the buttons).
        EXPECT_EQ(fillOf(ok), scheme.primary);
        // A point near the field's left edge at mid-height, off its text, must have the fields'
        // colour.
        EXPECT_EQ(colorAt(shown(field), QPoint(2 + 6, 2 + field->height() / 2)),
                  scheme.surfaceContainerHigh);
        const QRect okBox = ok->geometry();
        // right() is x + width − 1, hence the − 1: a 400-wide picker with OK ending at x 375
        // leaves 24.
        EXPECT_EQ(picker->width() - okBox.right() - 1, 24);
        EXPECT_EQ(picker->height() - okBox.bottom() - 1, 16);
        // The field's left edge in the picker's coordinates gives the side margin.
        EXPECT_EQ(field->mapTo(picker, QPoint()).x(), 24);
        picker->grab().save(shotName("time_picker.png", brightness));
        picker->reject();
        schedule.reject();
    }
}

TEST_F(Looks, AToolbarMenuButtonLosesItsHoverAfterAChoice) {
    // A toolbar-like strip inside the main window holding a When-done button, placed and sized by
    // hand.
    QWidget bar(&window);
    bar.setGeometry(100, 100, 200, 48);
    auto* button = new WhenDoneMenu(controller, &bar);
    button->move(8, 8);
    button->resize(40, 32);
    bar.show();
    QCoreApplication::processEvents();
    // Left of the icon, where only the button's own background shows.
    const auto background = [&] {
        // A point left of the icon, where only the button's own background shows.
        return colorAt(shown(button), QPoint(2 + 3, 2 + 16));
    };
    // The look with no hover, taken before the pointer goes near the button.
    const QColor plain = background();

    // Onto the button from elsewhere in its window, through the window itself: wherever an
    // earlier test left the pointer, and whatever window it left open.
    test_support::closeLeftovers();
    QWindow* handle = window.windowHandle();
    ASSERT_NE(handle, nullptr);
    // The pointer first goes elsewhere in the window, then onto the button, so the button gets an
    // enter and shows its hover.
    QTest::mouseMove(handle, bar.mapTo(&window, QPoint(150, 40)));
    QTest::mouseMove(handle, button->mapTo(&window, button->rect().center()));
    ASSERT_TRUE(button->underMouse());
    ASSERT_NE(background(), plain);  // the hover look

    // The menu drops down; the pointer goes down onto "Sleep" and clicks it.
    QMenu* menu = button->popup();
    menu->popup(button->mapToGlobal(button->rect().bottomLeft()));
    QCoreApplication::processEvents();
    QAction* sleep = nullptr;
    for (QAction* action : menu->actions()) {
        if (action->text() == QStringLiteral("Sleep")) {
            sleep = action;
        }
    }
    ASSERT_NE(sleep, nullptr);
    const QPoint onEntry = menu->actionGeometry(sleep).center();
    // The real pointer moves onto the menu entry, so when the menu closes the pointer is off the
    // button and no hover should come back.
    QCursor::setPos(menu->mapToGlobal(onEntry));
    QTest::mouseClick(menu, Qt::LeftButton, {}, onEntry);
    QCoreApplication::processEvents();
    EXPECT_FALSE(menu->isVisible());
    // The chosen entry reaches the controller.
    EXPECT_EQ(controller.whenDone(), PowerAction::sleep);
    EXPECT_FALSE(button->underMouse());
    EXPECT_EQ(background(), plain);
}

TEST_F(Looks, TheCountdownHasTheMarginsOfTheOtherDialogs) {
    // The scheduler's Save button gives the reference margins: below = height − bottom − 1 and
    // right = width − right − 1.
    ScheduleDialog schedule(&window, controller);
    schedule.show();
    QCoreApplication::processEvents();
    const QRect save = schedule.findChild<QPushButton*>(QStringLiteral("saveButton"))->geometry();
    const int below = schedule.height() - save.bottom() - 1;
    const int right = schedule.width() - save.right() - 1;
    schedule.reject();

    // The countdown's confirming button must keep the same two distances in both themes.
    for (const Brightness brightness : {Brightness::light, Brightness::dark}) {
        SCOPED_TRACE(themeName(brightness));
        Brand::apply(brightness);
        PowerCountdownDialog countdown(PowerAction::sleep, &window, std::chrono::hours(1));
        countdown.show();
        QCoreApplication::processEvents();
        const QRect now = countdown.nowButton()->geometry();
        EXPECT_EQ(countdown.height() - now.bottom() - 1, below);
        EXPECT_EQ(countdown.width() - now.right() - 1, right);
        countdown.grab().save(shotName("countdown.png", brightness));
        countdown.reject();
    }
}

}  // namespace
}  // namespace quillmar::ui
