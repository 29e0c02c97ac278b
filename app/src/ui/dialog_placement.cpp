#include "app/src/ui/dialog_placement.hpp"

#include <QAbstractScrollArea>
#include <QApplication>
#include <QDialog>
#include <QEvent>
#include <QGuiApplication>
#include <QLayout>
#include <QScreen>
#include <QScrollArea>
#include <QVariant>
#include <QWidget>

#include <cmath>
#include <optional>

#include "app/src/desktop/window_frame.hpp"

namespace quillmar::ui {

namespace {

// A dialog whose layout sets its size grows and shrinks with its content (a probe result, an
// error line); one the person can resize is left where it is after showing.
bool followsContent(const QWidget* dialog) {
    const QLayout* layout = dialog->layout();
    return layout != nullptr && layout->sizeConstraint() == QLayout::SetFixedSize;
}

// A dialog whose content is larger than `room` gives the excess up from its scroll areas (and
// text fields, which scroll too), in the directions they scroll, so that it can shrink to the
// screen; the rest of its content keeps its minimum. A dialog that follows its content is as
// large as the content wants, so there each area gives up from what it wants.
void yieldToScrolling(QWidget* dialog, const QSize& room) {
    QLayout* layout = dialog->layout();
    if (layout == nullptr) {
        return;
    }
    const bool fixed = followsContent(dialog);
    QSize over = (fixed ? layout->totalSizeHint() : layout->totalMinimumSize()) - room;
    if (over.width() <= 0 && over.height() <= 0) {
        return;
    }
    for (QAbstractScrollArea* scroll : dialog->findChildren<QAbstractScrollArea*>()) {
        if (!scroll->isVisibleTo(dialog)) {
            continue;
        }
        const QSize has = fixed ? scroll->sizeHint()
                                      .boundedTo(scroll->maximumSize())
                                      .expandedTo(scroll->minimumSize())
                                : scroll->minimumSize();
        if (over.height() > 0 && scroll->verticalScrollBarPolicy() != Qt::ScrollBarAlwaysOff) {
            const int given = qMin(over.height(), has.height());
            scroll->setMinimumHeight(has.height() - given);
            if (fixed) {
                scroll->setMaximumHeight(has.height() - given);
            }
            over.rheight() -= given;
        }
        if (over.width() > 0 && scroll->horizontalScrollBarPolicy() != Qt::ScrollBarAlwaysOff) {
            const int given = qMin(over.width(), has.width());
            scroll->setMinimumWidth(has.width() - given);
            if (fixed) {
                scroll->setMaximumWidth(has.width() - given);
            }
            over.rwidth() -= given;
        }
        // The layouts between the area and the dialog take the new sizes now, so that the
        // dialog has its size when it is placed, not once the posted layout requests arrive.
        for (QWidget* between = scroll->parentWidget(); between != nullptr && between != dialog;
             between = between->parentWidget()) {
            if (between->layout() != nullptr) {
                between->layout()->activate();
            }
        }
    }
    layout->activate();
}

// Where the dialog's window (without its frame) was last put, and whether the person has moved it
// since: a dialog the person moved stays where it was put. The window manager keeps the window
// where it was put when it frames it, give or take Qt's rounding at a fractional scale.
const char* const placedAtProperty = "quillmarPlacedAt";
const char* const movedAwayProperty = "quillmarMovedAway";

bool movedByPerson(QWidget* dialog) {
    if (dialog->property(movedAwayProperty).toBool()) {
        return true;
    }
    const QVariant placed = dialog->property(placedAtProperty);
    if (placed.isValid() &&
        (placed.toPoint() - dialog->geometry().topLeft()).manhattanLength() > 2) {
        dialog->setProperty(movedAwayProperty, true);
        return true;
    }
    return false;
}

// The area of the screen that holds `dialog`'s window, or none.
std::optional<QRect> screenArea(QWidget* dialog) {
    QWidget* owner = dialog->parentWidget() != nullptr ? dialog->parentWidget()->window() : nullptr;
    QScreen* screen = owner != nullptr ? owner->screen() : dialog->screen();
    if (screen == nullptr) {
        screen = QGuiApplication::primaryScreen();
    }
    if (screen == nullptr) {
        return std::nullopt;
    }
    return screen->availableGeometry();
}

QMargins largest(const QMargins& a, const QMargins& b) {
    return {qMax(a.left(), b.left()), qMax(a.top(), b.top()), qMax(a.right(), b.right()),
            qMax(a.bottom(), b.bottom())};
}

// The frame the window system drew around `window`, in Qt's pixels rounded up; null when it has
// not framed the window (yet). At a fractional scale Qt rounds the window's place to a device
// pixel either way, so each side drawn counts a pixel more.
QMargins drawnFrame(QWidget* window) {
    const WindowFrame frame(window);
    const QMargins device = frame.deviceMargins();
    const qreal ratio = frame.scale().ratio;
    const bool fractional = !qFuzzyCompare(ratio, std::round(ratio));
    const auto side = [&](int pixels) {
        if (pixels <= 0) {
            return 0;
        }
        return static_cast<int>(std::ceil(pixels / ratio - 1e-9)) + (fractional ? 1 : 0);
    };
    return {side(device.left()), side(device.top()), side(device.right()), side(device.bottom())};
}

// The frame last drawn around a dialog: the window manager draws the next alike.
QMargins& lastDialogFrame() {
    static QMargins frame;
    return frame;
}

// On X11 a window manager frames a new window only after it is shown, and Qt learns of that
// frame later still; the window is placed before either.
bool framedAfterShowing() {
    return QGuiApplication::platformName() == QLatin1String("xcb");
}

// Room for a title bar as tall as common desktops draw them, and a border, when no frame of this
// application's is known yet.
constexpr QMargins assumedFrame(8, 40, 8, 8);

// The frame `dialog` will have, or a larger one: its own once the window manager has drawn it;
// before that (a dialog shown for the first time) the largest of those drawn around the last
// dialog and around the window that holds it, as the window manager decorates this program's
// windows alike. No event is sure to follow when the frame is drawn, so the dialog is placed
// with room for the frame from the start.
QMargins expectedFrame(QWidget* dialog) {
    const QMargins own = drawnFrame(dialog);
    if (!own.isNull()) {
        lastDialogFrame() = own;
        return own;
    }
    QMargins frame = lastDialogFrame();
    QWidget* owner = dialog->parentWidget() != nullptr ? dialog->parentWidget()->window() : nullptr;
    if (owner != nullptr && owner->isVisible()) {
        frame = largest(frame, drawnFrame(owner));
    }
    if (frame.isNull() && framedAfterShowing()) {
        frame = assumedFrame;
    }
    return frame;
}

// Puts the window of `dialog` (without its frame) at `topLeft`. Qt would take a position given
// with move() as that of the frame, and, the frame not being known yet, put the window itself
// there, its title bar above.
void placeWindow(QWidget* dialog, const QPoint& topLeft) {
    if (dialog->geometry().topLeft() != topLeft) {
        dialog->setGeometry(QRect(topLeft, dialog->size()));
    }
    dialog->setProperty(placedAtProperty, dialog->geometry().topLeft());
}

// As small as the content allows on a small or scaled screen (resize keeps to the minimum).
void fitToArea(QWidget* dialog, const QMargins& frame, const QRect& area) {
    yieldToScrolling(dialog, fittedSize(QSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX), frame, area));
    const QSize fitted = fittedSize(dialog->size(), frame, area);
    if (fitted != dialog->size()) {
        dialog->resize(fitted);
    }
}

// A moved dialog that grew keeps its top-left corner, pushed back only as far as needed to stay
// on the screen.
void keepOnScreen(QWidget* dialog) {
    const std::optional<QRect> area = screenArea(dialog);
    if (!area) {
        return;
    }
    const QMargins frame = expectedFrame(dialog);
    fitToArea(dialog, frame, *area);
    const QRect outer = dialog->geometry().marginsAdded(frame);
    const QRect kept = keptInside(outer, *area);
    if (kept.topLeft() != outer.topLeft()) {
        placeWindow(dialog, kept.topLeft() + QPoint(frame.left(), frame.top()));
    }
}

class DialogCentring : public QObject {
  public:
    using QObject::QObject;

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        const QEvent::Type type = event->type();
        if (type != QEvent::Show && type != QEvent::Resize && type != QEvent::Hide) {
            return false;
        }
        auto* dialog = qobject_cast<QDialog*>(watched);
        if (dialog == nullptr || !dialog->isWindow()) {
            return false;
        }
        // The frame it had, for the next dialog to be placed with.
        if (type == QEvent::Hide) {
            if (const QMargins drawn = drawnFrame(dialog); !drawn.isNull()) {
                lastDialogFrame() = drawn;
            }
            return false;
        }
        // Placed before QDialog's own placement, which then leaves a moved dialog alone; Qt's
        // own guesses a frame and maps the window to the screen, which a window just brought
        // back from the tray may not be on yet.
        if (type == QEvent::Show && !event->spontaneous()) {
            dialog->setProperty(movedAwayProperty, false);
            centreOnWindow(dialog);
        } else if (type == QEvent::Resize && dialog->isVisible() && followsContent(dialog)) {
            if (movedByPerson(dialog)) {
                keepOnScreen(dialog);
            } else {
                centreOnWindow(dialog);
            }
        }
        return false;
    }
};

}  // namespace

QMargins frameMargins(const QWidget* window) {
    const QRect outer = window->frameGeometry();
    const QRect inner = window->geometry();
    return {inner.left() - outer.left(), inner.top() - outer.top(), outer.right() - inner.right(),
            outer.bottom() - inner.bottom()};
}

QSize fittedSize(const QSize& wanted, const QMargins& frame, const QRect& area) {
    const QSize room(area.width() - frame.left() - frame.right(),
                     area.height() - frame.top() - frame.bottom());
    return wanted.boundedTo(room).expandedTo(QSize(1, 1));
}

QRect placedFrame(const QSize& size, const QPoint& centre, const QRect& area) {
    QRect outer(QPoint(), size);
    outer.moveCenter(centre);
    return keptInside(outer, area);
}

QRect keptInside(QRect outer, const QRect& area) {
    if (outer.right() > area.right()) {
        outer.moveRight(area.right());
    }
    if (outer.bottom() > area.bottom()) {
        outer.moveBottom(area.bottom());
    }
    if (outer.left() < area.left()) {
        outer.moveLeft(area.left());
    }
    if (outer.top() < area.top()) {
        outer.moveTop(area.top());
    }
    return outer;
}

QWidget* dialogParent(QWidget* context) {
    centreDialogsOnWindows();
    return context != nullptr ? context->window() : nullptr;
}

void centreDialogsOnWindows() {
    static QObject* centring = nullptr;
    if (centring == nullptr && qApp != nullptr) {
        centring = new DialogCentring(qApp);
        qApp->installEventFilter(centring);
    }
}

void centreOnWindow(QWidget* dialog) {
    QWidget* owner = dialog->parentWidget() != nullptr ? dialog->parentWidget()->window() : nullptr;
    const std::optional<QRect> screenRect = screenArea(dialog);
    if (!screenRect) {
        return;
    }
    const QRect area = *screenRect;
    const bool onWindow = owner != nullptr && owner->isVisible() && !owner->isMinimized();
    const QPoint centre = onWindow ? owner->frameGeometry().center() : area.center();

    const QMargins frame = expectedFrame(dialog);
    fitToArea(dialog, frame, area);
    const QRect outer = placedFrame(dialog->size().grownBy(frame), centre, area);
    placeWindow(dialog, outer.topLeft() + QPoint(frame.left(), frame.top()));
}

}  // namespace quillmar::ui
