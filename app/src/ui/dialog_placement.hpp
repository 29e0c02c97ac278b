#pragma once
// Where dialogs go: every dialog belongs to the window of the widget that opened it, never to
// the opener itself. Openers are often parts of a layout, and a layout is replaced when the
// person picks another one (from the settings dialog, which is open at that moment); a dialog
// parented to the old layout would be destroyed with it. UI thread only.

class QWidget;

namespace quillmar::ui {

// The window of `context` (itself when it is a window); null for a null context.
QWidget* dialogParent(QWidget* context);

}  // namespace quillmar::ui
