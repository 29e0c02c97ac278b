#pragma once
// Where dialogs go: every dialog belongs to the window of the widget that opened it, never to
// the opener itself. Openers are often parts of a layout, and a layout is replaced when the
// person picks another one (from the settings dialog, which is open at that moment); a dialog
// parented to the old layout would be destroyed with it. Every dialog is also kept centred on
// its window, with its title bar on the screen. UI thread only.

class QWidget;

namespace quillmar::ui {

// The window of `context` (itself when it is a window); null for a null context. The first call
// starts the centring of dialogs (centreDialogsOnWindows).
QWidget* dialogParent(QWidget* context);

// From now on every dialog of the application is centred on its window when it is shown, and
// again whenever a dialog whose size follows its content changes size. Once is enough.
void centreDialogsOnWindows();

// Moves the window `dialog` so that it is centred on its parent's window (on the screen when it
// has none, or when that window is hidden or minimised), its frame kept inside the screen's
// available area; a dialog larger than the area keeps its top-left corner, and so its title bar,
// on the screen.
void centreOnWindow(QWidget* dialog);

}  // namespace quillmar::ui
