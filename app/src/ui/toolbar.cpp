/*
 * Builds the toolbar's four controls and the menus they drop down. Each menu's entries come from a
 * plain function run on the controller's state each time that menu is about to show. fillMenu
 * turns those entries into actions, and each action's trigger calls the control's choose with the
 * entry's value. Every control reaches the controller through a guarded pointer and checks it
 * before use, so a call made after the controller is gone does nothing. refresh redraws a face
 * only when newLook reports that the encoded look changed. SpeedLimitMenu paints its own gauge and
 * limit text over the style's frame and sizes itself from that text.
 */
#include "app/src/ui/toolbar.hpp"

#include <QAction>
#include <QActionGroup>
#include <QCursor>
#include <QFontMetricsF>
#include <QFutureWatcher>
#include <QMenu>
#include <QPainter>
#include <QStyleOptionToolButton>
#include <QStylePainter>

#include <algorithm>
#include <cmath>

#include "app/src/controller/downloads_controller.hpp"
#include "app/src/format/format.hpp"
#include "app/src/ui/brand.hpp"
#include "app/src/ui/home_page.hpp"
#include "app/src/ui/schedule_dialog.hpp"
#include "app/src/ui/speed_limit_dialog.hpp"

namespace quillmar::ui {
namespace {

// Edge of every toolbar icon in pixels; SpeedLimitMenu's size, gauge box and text-area arithmetic
// below are all built on this 20.
constexpr int toolbarIcon = 20;

// True when `value` equals one of the menu presets; speedLimitEntries uses it to decide whether
// the stored limit counts as custom.
bool isPreset(std::int64_t value) {
    return std::find(globalLimitPresets.begin(), globalLimitPresets.end(), value) !=
           globalLimitPresets.end();
}

// Order of the when-done entries after the title row; each entry's value is the action cast to an
// integer, which the menu's handler turns back into a PowerAction before calling choose.
constexpr PowerAction powerActions[] = {PowerAction::nothing, PowerAction::exit_app,
                                        PowerAction::sleep, PowerAction::shut_down};

// Fills `menu` from `entries`; each chosen entry calls `chosen` with its value.
template <class Chosen>
void fillMenu(QMenu* menu, const std::vector<MenuEntry>& entries, Chosen chosen) {
    // The menu is rebuilt on every opening, so the previous actions and the action group made last
    // time are dropped first; otherwise each opening would leave one more group behind as a child
    // of the menu.
    menu->clear();
    qDeleteAll(menu->findChildren<QActionGroup*>(Qt::FindDirectChildrenOnly));
    // Made lazily, so a menu with no checkable entry, such as More, gets no group at all.
    QActionGroup* group = nullptr;
    for (const MenuEntry& entry : entries) {
        if (entry.divider) {
            menu->addSeparator();
            continue;
        }
        QAction* action = menu->addAction(entry.text);
        action->setEnabled(entry.enabled);
        action->setCheckable(entry.checkable);
        action->setChecked(entry.checked);
        action->setData(QVariant::fromValue<qlonglong>(entry.value));
        if (entry.checkable) {
            // One check mark at a time, drawn as a radio mark.
            if (group == nullptr) {
                // Parented to the menu, so that the next fillMenu call finds and deletes it.
                group = new QActionGroup(menu);
            }
            group->addAction(action);
        }
        // Copied out so the lambda holds its own value rather than a reference into `entries`,
        // which every caller here passes as a temporary.
        const std::int64_t value = entry.value;
        // The menu is the connection's context object, so the connection ends when the menu is
        // destroyed.
        QObject::connect(action, &QAction::triggered, menu, [chosen, value] { chosen(value); });
    }
}

}  // namespace

std::vector<MenuEntry> moreMenuEntries(const std::vector<DownloadItem>& items) {
    // Counts the completed items in the list passed in: with 3 completed the entry reads "Clear 3
    // completed from the list"; with none it keeps the generic text and is disabled.
    const auto completed = std::count_if(items.begin(), items.end(), [](const DownloadItem& i) {
        return i.status == DownloadStatus::completed;
    });
    MenuEntry clear;
    clear.value = moreClear;
    clear.text = completed == 0 ? QStringLiteral("Clear completed from the list")
                                : QStringLiteral("Clear ") + QString::number(completed) +
                                      QStringLiteral(" completed from the list");
    clear.enabled = completed > 0;
    MenuEntry update;
    update.value = moreUpdate;
    update.text = QStringLiteral("Check for updates");
    return {clear, update};
}

// The menu reads No limit, divider, the presets in order, divider, Custom. At most one entry is
// checked: No limit while limiting is off, otherwise the preset equal to the stored limit, or
// Custom when no preset matches.
std::vector<MenuEntry> speedLimitEntries(const Settings& settings) {
    const bool on = settings.limit_speed;
    const std::int64_t stored = settings.speed_limit;
    // A stored limit that matches no preset makes the Custom entry show it even while limiting is
    // off; only `on` decides the check mark.
    const bool custom = !isPreset(stored);
    std::vector<MenuEntry> entries;
    entries.push_back({.value = speedNoLimit,
                       .text = QStringLiteral("No limit"),
                       .checkable = true,
                       .checked = !on});
    entries.push_back({.divider = true});
    // Each preset's value is its byte count, which choose passes straight to the controller as the
    // new limit.
    for (std::int64_t preset : globalLimitPresets) {
        entries.push_back({.value = preset,
                           .text = formatBytes(preset) + QStringLiteral("/s"),
                           .checkable = true,
                           .checked = on && stored == preset});
    }
    entries.push_back({.divider = true});
    entries.push_back(
        {.value = speedCustom,
         .text = custom ? QStringLiteral("Custom (") + formatSpeed(stored) + QStringLiteral(")…")
                        : QStringLiteral("Custom…"),
         .checkable = true,
         .checked = on && custom});
    return entries;
}

// A disabled title row comes first, then one checkable entry per action in powerActions order,
// with the armed action checked.
std::vector<MenuEntry> whenDoneEntries(PowerAction armed) {
    std::vector<MenuEntry> entries;
    entries.push_back(
        {.value = -1, .text = QStringLiteral("When all downloads finish"), .enabled = false});
    for (PowerAction action : powerActions) {
        entries.push_back({.value = static_cast<std::int64_t>(action),
                           .text = powerActionLabel(action),
                           .checkable = true,
                           .checked = action == armed});
    }
    return entries;
}

QString whenDoneTooltip(PowerAction armed) {
    if (armed == PowerAction::nothing) {
        return QStringLiteral("When downloads finish…");
    }
    return QStringLiteral("When downloads finish: ") + powerActionLabel(armed);
}

// Only the up-to-date result produces a message here; every other outcome returns silently.
void reportUpdateCheck(QWidget* context, const UpdateCheckOutcome& outcome) {
    if (outcome.result == UpdateCheck::upToDate) {
        showSnackBar(context, QStringLiteral("Quillmar is up to date."));
    }
}

// ---- ToolbarButton ------------------------------------------------------------------------

ToolbarButton::ToolbarButton(DownloadsController& controller, QWidget* parent)
    : QToolButton(parent), controller_(&controller) {
    setProperty("toolbarButton", true);
    setAutoRaise(true);
    // The button takes focus by Tab only, so a mouse click doesn't move focus to it.
    setFocusPolicy(Qt::TabFocus);
    setCursor(Qt::PointingHandCursor);
    setIconSize(QSize(toolbarIcon, toolbarIcon));
}

// Stores `look` and returns true only when it differs from the stored one; look_ starts at -1, so
// the first call draws for any non-negative encoding.
bool ToolbarButton::newLook(int look) {
    if (look == look_) {
        return false;
    }
    look_ = look;
    return true;
}

void ToolbarButton::setPopup(QMenu* menu) {
    // InstantPopup opens the menu at a press anywhere on the button, with no separate arrow area.
    setPopupMode(QToolButton::InstantPopup);
    setMenu(menu);
    // The open menu holds the pointer, so the button never sees it leave: without this, the
    // button would keep its hover look after a choice made away from it.
    connect(menu, &QMenu::aboutToHide, this, [this] {
        // The hover state is cleared only if the pointer is really outside the button when the
        // menu hides; if it is still over the button, the hover look stays.
        if (!rect().contains(mapFromGlobal(QCursor::pos()))) {
            setAttribute(Qt::WA_UnderMouse, false);
            update();
        }
    });
}

void ToolbarButton::paintEvent(QPaintEvent*) {
    QStylePainter painter(this);
    QStyleOptionToolButton option;
    initStyleOption(&option);
    // Removing HasMenu stops the style from drawing the drop-down arrow that setMenu would
    // otherwise add.
    option.features &= ~QStyleOptionToolButton::HasMenu;
    painter.drawComplexControl(QStyle::CC_ToolButton, option);
}

// ---- SchedulerButton ----------------------------------------------------------------------

SchedulerButton::SchedulerButton(DownloadsController& controller, QWidget* parent)
    : ToolbarButton(controller, parent) {
    setObjectName(QStringLiteral("schedulerButton"));
    setToolTip(QStringLiteral("Scheduler"));
    // Checkable only so the style draws a selected state; the check always follows the schedule,
    // which is why openSchedule resets it after each click.
    setCheckable(true);
    connect(this, &QToolButton::clicked, this, &SchedulerButton::openSchedule);
    // Sets the first face and check state from the controller at once, instead of waiting for the
    // layout's first refresh.
    refresh();
}

void SchedulerButton::refresh() {
    on_ = controller_ && controller_->settings().schedule.enabled;
    const ColorScheme s = Brand::scheme();
    // Encodes brightness times two, plus one while the schedule is on, so each brightness/state
    // pair gets its own number: a brightness of 1 with the schedule on gives 3.
    if (newLook(static_cast<int>(s.brightness) * 2 + (on_ ? 1 : 0))) {
        setIcon(on_ ? Brand::icon(QString::fromLatin1(icons::calendarCheck), s.primary, toolbarIcon)
                    : Brand::icon(QString::fromLatin1(icons::calendar), s.onSurfaceVariant,
                                  toolbarIcon));
    }
    // Applied on every call, outside the newLook check, so the check state always equals on_ even
    // when the icon is unchanged.
    setChecked(on_);  // the selected look
}

void SchedulerButton::openSchedule() {
    setChecked(on_);  // a press toggles a checkable button; the look follows the schedule only
    if (!controller_) {
        return;
    }
    // The dialog is opened on the top-level window; the button's face changes only when a later
    // refresh reads the new schedule from the controller.
    showScheduleDialog(window(), *controller_);
}

// ---- MoreMenu -----------------------------------------------------------------------------

MoreMenu::MoreMenu(DownloadsController& controller, QWidget* parent)
    : ToolbarButton(controller, parent), menu_(new QMenu(this)) {
    setObjectName(QStringLiteral("moreMenu"));
    setToolTip(QStringLiteral("More"));
    setPopup(menu_);
    // The entries are made when the menu opens, from the list at that moment.
    connect(menu_, &QMenu::aboutToShow, this, [this] {
        if (controller_) {
            // Computed from the controller's items at the moment of opening, so the completed
            // count in the text is current.
            fillMenu(menu_, moreMenuEntries(controller_->items()),
                     [this](std::int64_t value) { choose(value); });
        }
    });
    refresh();
}

void MoreMenu::refresh() {
    const ColorScheme s = Brand::scheme();
    // The icon depends on brightness alone, so it is rebuilt only when the theme's brightness
    // changes.
    if (newLook(static_cast<int>(s.brightness))) {
        setIcon(
            Brand::icon(QString::fromLatin1(icons::moreVertical), s.onSurfaceVariant, toolbarIcon));
    }
}

void MoreMenu::choose(std::int64_t value) {
    if (!controller_) {
        return;
    }
    if (value == moreClear) {
        controller_->clearCompleted();
        return;
    }
    // Any value other than the two More entries is ignored.
    if (value != moreUpdate) {
        return;
    }
    // A failed check has shown its own message; only a clean "none found" says so here.
    QPointer<MoreMenu> self = this;
    // Parented to the controller rather than to the button, so the result is still collected if
    // the button is destroyed first; the QPointer lets the handler skip the message in that case,
    // and deleteLater frees the watcher.
    auto* watcher = new QFutureWatcher<UpdateCheckOutcome>(controller_);
    connect(watcher, &QFutureWatcher<UpdateCheckOutcome>::finished, watcher, [self, watcher] {
        const UpdateCheckOutcome outcome = watcher->result();
        watcher->deleteLater();
        if (self) {
            reportUpdateCheck(self, outcome);
        }
    });
    // The future is attached after connecting, so even a future that has already finished delivers
    // finished to the handler; false asks for the loud check, which reports a failure through the
    // controller's own message.
    watcher->setFuture(controller_->checkForUpdates(false));
}

// ---- SpeedLimitMenu -----------------------------------------------------------------------

SpeedLimitMenu::SpeedLimitMenu(DownloadsController& controller, QWidget* parent)
    : ToolbarButton(controller, parent), menu_(new QMenu(this)) {
    setObjectName(QStringLiteral("speedLimitMenu"));
    setToolTip(QStringLiteral("Speed limit for all downloads"));
    setPopup(menu_);
    connect(menu_, &QMenu::aboutToShow, this, [this] {
        if (controller_) {
            fillMenu(menu_, speedLimitEntries(controller_->settings()),
                     [this](std::int64_t value) { choose(value); });
        }
    });
    refresh();
}

void SpeedLimitMenu::refresh() {
    // Without a controller this reads as unlimited with a limit of 0.
    const bool limited = controller_ && controller_->settings().limit_speed;
    const std::int64_t limit = controller_ ? controller_->settings().speed_limit : 0;
    // The size hint depends on the limit text, so a change in either field needs new geometry as
    // well as a repaint.
    const bool changed = limited != limited_ || limit != limit_;
    limited_ = limited;
    limit_ = limit;
    if (changed) {
        updateGeometry();
    }
    // Painted in the theme's colours, read when painted.
    if (changed || newLook(static_cast<int>(Brand::scheme().brightness))) {
        update();
    }
}

// A width above 0 switches to the stacked arrangement capped at that width; 0 goes back to the
// limit beside the gauge.
void SpeedLimitMenu::setStacked(int width) {
    stackedWidth_ = width;
    updateGeometry();
    update();
}

QString SpeedLimitMenu::faceText() const {
    // Empty while no limit is active, so there is nothing to measure or draw.
    return limited_ ? formatSpeed(limit_) : QString();
}

QFont SpeedLimitMenu::faceFont() const {
    QFont face = font();
    face.setWeight(QFont::DemiBold);
    if (stackedWidth_ > 0) {
        // Stacked, the text uses a fixed 10 px size so it fits in the short row under the gauge.
        face.setPixelSize(10);
    }
    return face;
}

// Stacked, the area starts 1 px below the gauge (4 px top margin + 20 px icon + 1 = 25) with 2 px
// side and 3 px bottom margins. Beside the gauge, it starts after 6 px padding, the icon and a 6
// px gap, at 32, and spans the full height.
QRectF SpeedLimitMenu::faceTextRect() const {
    if (stackedWidth_ > 0) {
        const qreal top = 4 + toolbarIcon + 1;
        return {2, top, width() - 4.0, height() - top - 3};
    }
    const qreal left = 6 + toolbarIcon + 6;
    return {left, 0, width() - left, static_cast<qreal>(height())};
}

// The height test allows half a pixel of slack for fractional font heights.
bool SpeedLimitMenu::faceTextFits() const {
    return QFontMetricsF(faceFont()).horizontalAdvance(faceText()) <= faceTextRect().width() &&
           QFontMetricsF(faceFont()).height() <= faceTextRect().height() + 0.5;
}

QSize SpeedLimitMenu::sizeHint() const {
    const QFontMetrics metrics(faceFont());
    if (stackedWidth_ > 0) {
        // The text's advance plus 4 px for the 2 px side margins of faceTextRect and 1 px more; 0
        // when no limit shows.
        const int text = limited_ ? metrics.horizontalAdvance(faceText()) + 4 + 1 : 0;
        const int line = static_cast<int>(std::ceil(QFontMetricsF(faceFont()).height()));
        // The 4 px top margin and the gauge, then either a 1 px gap, one text line and a 3 px
        // bottom margin, or 8 px when no text shows: a 13 px line gives 4 + 20 + 1 + 13 + 3 = 41.
        const int height = 4 + toolbarIcon + (limited_ ? 1 + line + 3 : 8);
        // At least the plain button's 32 px (12 + 20) or the text width, whichever is larger, but
        // never wider than the column.
        return {std::min(stackedWidth_, std::max(12 + toolbarIcon, text)), height};
    }
    // Six pixels each side of the icon, then a 6 px gap, the text and 2 px: a 50 px text gives 32
    // + 6 + 50 + 2 = 90.
    int width = 12 + toolbarIcon;
    if (limited_) {
        width += 6 + metrics.horizontalAdvance(faceText()) + 2;
    }
    // The height uses the widget's own font, not the face font: at least 32 px, or its line height
    // plus 12 if that is larger.
    return {width, qMax(32, fontMetrics().height() + 12)};
}

void SpeedLimitMenu::paintEvent(QPaintEvent* event) {
    // The frame (hover) from the style, then the gauge and the limit in the brand's colours.
    ToolbarButton::paintEvent(event);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const ColorScheme s = Brand::scheme();
    // The gauge takes the primary colour only while a limit is active.
    const QColor ink = limited_ ? s.primary : s.onSurfaceVariant;
    // Stacked, the gauge is centred across and sits 4 px from the top when text follows, or in the
    // vertical middle when none does; side by side, it sits 6 px from the left. These are the same
    // margins that sizeHint and faceTextRect use.
    const QRectF gauge =
        stackedWidth_ > 0
            ? QRectF((width() - toolbarIcon) / 2.0, limited_ ? 4.0 : (height() - toolbarIcon) / 2.0,
                     toolbarIcon, toolbarIcon)
            : QRectF(6, (height() - toolbarIcon) / 2.0, toolbarIcon, toolbarIcon);
    Brand::drawIcon(painter, gauge, QString::fromLatin1(icons::speedGauge), ink);
    if (!limited_) {
        return;
    }
    const QFont face = faceFont();
    const QRectF area = faceTextRect();
    painter.setFont(face);
    painter.setPen(s.primary);
    const QString text = faceText();
    const qreal needed = QFontMetricsF(face).horizontalAdvance(text);
    if (stackedWidth_ > 0 && needed > area.width()) {
        // A limit too long for the column is drawn narrower rather than cut.
        const qreal scale = area.width() / needed;
        // The painter is moved to the area's centre and squeezed across only: a text needing 60 px
        // in a 40 px area is drawn at scale 0.667, so it comes out 40 px wide and centred.
        painter.translate(area.center());
        painter.scale(scale, 1);
        painter.drawText(QRectF(-needed / 2, -area.height() / 2, needed, area.height()),
                         Qt::AlignCenter, text);
        return;
    }
    // Drawn unscaled: centred in the stacked column, or left-aligned beside the gauge.
    painter.drawText(
        area, (stackedWidth_ > 0 ? Qt::AlignHCenter : Qt::AlignLeft) | Qt::AlignVCenter, text);
}

void SpeedLimitMenu::choose(std::int64_t value) {
    if (!controller_) {
        return;
    }
    if (value == speedNoLimit) {
        controller_->setGlobalLimit(false);  // the stored value is kept for later
        return;
    }
    if (value != speedCustom) {
        // Any other value is a preset's byte count and becomes the limit directly.
        controller_->setGlobalLimit(true, value);
        return;
    }
    // The dialog answers later through the callback, which captures a guarded copy of the
    // controller rather than this button. A cancelled dialog (no value) or an answer below 1
    // changes nothing.
    const QPointer<DownloadsController> controller = controller_;
    openSpeedLimitDialog(window(), controller_->settings().speed_limit,
                         QStringLiteral("Speed limit for all downloads"), false,
                         [controller](std::optional<std::int64_t> answer) {
                             if (controller && answer && *answer >= 1) {
                                 controller->setGlobalLimit(true, *answer);
                             }
                         });
}

// ---- WhenDoneMenu -------------------------------------------------------------------------

WhenDoneMenu::WhenDoneMenu(DownloadsController& controller, QWidget* parent)
    : ToolbarButton(controller, parent), menu_(new QMenu(this)) {
    setObjectName(QStringLiteral("whenDoneMenu"));
    setPopup(menu_);
    connect(menu_, &QMenu::aboutToShow, this, [this] {
        if (controller_) {
            // The title row is disabled, so only the action entries can trigger this handler.
            fillMenu(menu_, whenDoneEntries(controller_->whenDone()), [this](std::int64_t value) {
                if (auto action = enumAt<PowerAction>(value)) {
                    choose(*action);
                }
            });
        }
    });
    refresh();
}

void WhenDoneMenu::refresh() {
    const PowerAction armed = controller_ ? controller_->whenDone() : PowerAction::nothing;
    const ColorScheme s = Brand::scheme();
    // Encodes brightness times 8 plus the action's index, which stays distinct for every action
    // index below 8: a brightness of 1 with action index 2 gives 10.
    if (newLook(static_cast<int>(s.brightness) * 8 + static_cast<int>(armed))) {
        setIcon(Brand::icon(QString::fromLatin1(icons::power),
                            armed != PowerAction::nothing ? s.primary : s.onSurfaceVariant,
                            toolbarIcon));
        // The tooltip is set together with the icon because both follow the armed action.
        setToolTip(whenDoneTooltip(armed));
    }
}

void WhenDoneMenu::choose(PowerAction action) {
    if (controller_) {
        // The menu is rebuilt from whenDone() at its next opening, so the check mark follows
        // whatever the controller keeps.
        controller_->setWhenDone(action);
    }
}

}  // namespace quillmar::ui
