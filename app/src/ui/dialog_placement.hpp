#pragma once
// Where dialogs go: every dialog belongs to the window of the widget that opened it, never to
// the opener itself. Openers are often parts of a layout, and a layout is replaced when the
// person picks another one (from the settings dialog, which is open at that moment); a dialog
// parented to the old layout would be destroyed with it. Every dialog is also kept centred on
// its window and on the screen: no larger than the screen's available area where its content
// allows, and with its title bar on the screen in any case. A dialog the person moved stays
// where it was put (on the screen) when it grows. UI thread only.

#include <QMargins>
#include <QPoint>
#include <QRect>
#include <QSize>

class QWidget;

namespace quillmar::ui {

// The window of `context` (itself when it is a window); null for a null context. The first call
// starts the centring of dialogs (centreDialogsOnWindows).
QWidget* dialogParent(QWidget* context);

// From now on every dialog of the application is centred on its window when it is shown, and
// again whenever a dialog whose size follows its content changes size, unless the person has
// moved it since. Once is enough.
void centreDialogsOnWindows();

// Moves the window `dialog` so that it is centred on its parent's window (on the screen when it
// has none, or when that window is hidden or minimised), its frame kept inside the screen's
// available area. Before the window manager has framed the dialog, the frame counted is the
// largest it drew around this program's windows (a generous title bar when none is known), so
// that the frame is on the screen when it comes, whether or not an event follows. A dialog
// larger than the area shrinks as far as its content allows; one that still does not fit keeps
// its top-left corner, and so its title bar, on the screen.
void centreOnWindow(QWidget* dialog);

// The largest size up to `wanted` whose frame, `frame` around it, fits inside `area`.
QSize fittedSize(const QSize& wanted, const QMargins& frame, const QRect& area);

// Where a frame of `size` belongs: centred on `centre`, then pushed inside `area`, its top-left
// corner last, so that a title bar stays reachable when the frame is larger than the area.
QRect placedFrame(const QSize& size, const QPoint& centre, const QRect& area);

// `outer` moved the least to lie inside `area`, its top-left corner last.
QRect keptInside(QRect outer, const QRect& area);

// The frame the window system draws around `window`; null until it has been framed.
QMargins frameMargins(const QWidget* window);

}  // namespace quillmar::ui
