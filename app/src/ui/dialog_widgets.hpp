#pragma once
// Small building blocks the dialogs share: a labelled text field, an information chip, a choice
// chip, texts in the error or muted colour, a horizontal divider and the dialog's button row.
// UI thread only.

#include <QColor>
#include <QPixmap>
#include <QString>

#include <functional>

class QAbstractButton;
class QObject;
class QBoxLayout;
class QDialog;
class QFrame;
class QHBoxLayout;
class QLabel;
class QLayout;
class QLineEdit;
class QPushButton;
class QToolButton;
class QVBoxLayout;
class QWidget;

namespace quillmar::ui {

// A label above a line edit, in one widget; `field` receives the edit.
QWidget* labelledField(const QString& label, QLineEdit** field, QWidget* parent);

// An icon (Material name, may be empty) and a text in a rounded frame. The text label has the
// object name "chipText".
QWidget* infoChip(const QString& iconName, const QString& text, QWidget* parent);

// A checkable rounded button (a choice chip or a segment), without a check mark.
QToolButton* choiceChip(const QString& text, QWidget* parent);

// A label in the theme's error colour / the muted text colour, word-wrapped.
QLabel* errorLabel(QWidget* parent);
QLabel* mutedLabel(const QString& text, QWidget* parent);
// A label with a small icon in front; the text label has the object name `objectName`.
QWidget* iconLine(const QString& iconName, QLabel** text, QWidget* parent);

// Marks `field` as the one an error is about (a frame in the error colour, the property
// "invalid" set) until its text changes.
void markField(QLineEdit* field);

QFrame* divider(QWidget* parent);

// A push button of a dialog's own; answerReturn decides what Return presses.
QPushButton* dialogButton(const QString& text, QWidget* parent, bool filled = false);

// The one rule of Return in a dialog: it presses the focused push button, as Space does, and
// `main` anywhere else (a field, a box, a list) when `main` is enabled. A widget that uses
// Return itself (a text area, a list's own keys) keeps it; a field must then not act on Return
// through returnPressed as well, or it would act twice.
void answerReturn(QDialog* dialog, QPushButton* main);

// The "Save to" field (object name "folderField", showing `placeholder` while empty) with a
// "Browse" button ("browseButton") beside it; `field` and `browse` receive the two.
QHBoxLayout* saveToRow(QLineEdit** field, QPushButton** browse, const QString& placeholder,
                       QWidget* parent);

// The folder typed into a field, as the engine takes it: trimmed, and "~" or a text starting with
// "~/" taken from the home folder, as a shell would. Anything else stays as typed; the engine
// refuses a folder that is not a full path.
QString typedFolder(const QString& text);

// Lays out a dialog of fixed size: `body` above the button row `buttons`, with the dialogs'
// margins.
QVBoxLayout* dialogFrame(QDialog* dialog, QWidget* body, QLayout* buttons);

// The object that engine replies are delivered through: the application, which outlives every
// dialog. Qt 6.4 requires a continuation's context to exist when the future finishes, so a
// dialog that may close first cannot be the context; the continuations guard it themselves.
QObject* replyContext();

// Opens `dialog` (window-modal, deleted once closed); `closed` (may be empty) runs when it
// finishes.
void openWindowModal(QDialog* dialog, std::function<void()> closed);

// The Material icon `name` in the theme's text colour (or `color` when valid).
QPixmap iconPixmap(const QString& name, int size, const QColor& color = {});

// The Material icon `name` on `button`, in the theme's primary colour (muted: the muted text
// colour), drawn again after a theme change.
void setThemedIcon(QAbstractButton* button, const QString& name, bool muted = false);

}  // namespace quillmar::ui
