/*
 * Small builders that the dialogs share: labelled fields, a save-to row, the dialog frame, chips,
 * labels, dividers and buttons, plus the handling of Return. Colours are read from Brand::scheme()
 * inside Brand::followTheme callbacks, so each widget restyles after a theme change instead of
 * keeping the colours it was made with. Buttons from dialogButton never become Qt's default
 * button. answerReturn adds a filter to the dialog that presses the focused button, or the main
 * one, so the two belong together. markField relies on the theme's style sheet reacting to the
 * "invalid" property.
 */
#include "app/src/ui/dialog_widgets.hpp"

#include <QCoreApplication>
#include <QDialog>
#include <QDir>
#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>

#include <utility>

#include "app/src/ui/brand.hpp"

namespace quillmar::ui {

// Returns the box with the caption above the field and hands the field back through `field`, which
// must not be null. The caption's buddy lets a mnemonic in `label` move the focus to the field.
QWidget* labelledField(const QString& label, QLineEdit** field, QWidget* parent) {
    auto* box = new QWidget(parent);
    auto* layout = new QVBoxLayout(box);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(4);
    auto* caption = new QLabel(label, box);
    caption->setObjectName(QStringLiteral("fieldLabel"));
    auto* edit = new QLineEdit(box);
    caption->setBuddy(edit);
    layout->addWidget(caption);
    layout->addWidget(edit);
    *field = edit;
    return box;
}

// Returns the application object, so a connection using it as context lasts as long as the
// application and not as long as any dialog.
QObject* replyContext() {
    return QCoreApplication::instance();
}

// Trims the text and expands a leading tilde: "~" becomes the home path, and "~/Downloads" becomes
// home + "/Downloads" (mid(1) keeps the slash). Any other text, "~user" included, comes back
// trimmed but otherwise unchanged.
QString typedFolder(const QString& text) {
    const QString folder = text.trimmed();
    if (folder == QLatin1String("~")) {
        return QDir::homePath();
    }
    if (folder.startsWith(QLatin1String("~/"))) {
        return QDir::homePath() + folder.mid(1);
    }
    return folder;
}

// `field` and `browse` are out-parameters filled here. The field stretches, and the button is
// aligned to the bottom so it lines up with the field rather than the caption.
QHBoxLayout* saveToRow(QLineEdit** field, QPushButton** browse, const QString& placeholder,
                       QWidget* parent) {
    auto* row = new QHBoxLayout;
    row->addWidget(labelledField(QStringLiteral("Save to"), field, parent), 1);
    (*field)->setObjectName(QStringLiteral("folderField"));
    (*field)->setPlaceholderText(placeholder);
    auto* button = dialogButton(QStringLiteral("Browse"), parent);
    button->setObjectName(QStringLiteral("browseButton"));
    setThemedIcon(button, QString::fromLatin1(icons::openFolder));
    row->addWidget(button, 0, Qt::AlignBottom);
    *browse = button;
    return row;
}

QVBoxLayout* dialogFrame(QDialog* dialog, QWidget* body, QLayout* buttons) {
    auto* outer = new QVBoxLayout(dialog);
    outer->setContentsMargins(24, 20, 24, 16);
    outer->setSpacing(16);
    // SetFixedSize makes the dialog follow its content; the dialog placement reads this constraint
    // to re-centre such a dialog on every resize.
    outer->setSizeConstraint(QLayout::SetFixedSize);
    outer->addWidget(body);
    outer->addLayout(buttons);
    return outer;
}

// Opens without a nested event loop. `closed` runs on accept and on reject alike, gets no result,
// and is skipped when empty.
void openWindowModal(QDialog* dialog, std::function<void()> closed) {
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    QObject::connect(dialog, &QDialog::finished, dialog, [closed = std::move(closed)] {
        if (closed) {
            closed();
        }
    });
    dialog->open();
}

QPixmap iconPixmap(const QString& name, int size, const QColor& color) {
    // An invalid colour (a default QColor) falls back to the muted onSurfaceVariant role.
    const QColor tone = color.isValid() ? color : Brand::scheme().onSurfaceVariant;
    return Brand::icon(name, tone, size).pixmap(size, size);
}

void setThemedIcon(QAbstractButton* button, const QString& name, bool muted) {
    // The icon is redrawn after each theme change, in the primary colour or in onSurfaceVariant
    // when muted.
    Brand::followTheme(button, [button, name, muted] {
        const ColorScheme scheme = Brand::scheme();
        button->setIcon(Brand::icon(name, muted ? scheme.onSurfaceVariant : scheme.primary));
    });
}

QWidget* infoChip(const QString& iconName, const QString& text, QWidget* parent) {
    auto* chip = new QFrame(parent);
    chip->setObjectName(QStringLiteral("infoChip"));
    Brand::followTheme(chip, [chip] {
        chip->setStyleSheet(
            QStringLiteral("QFrame#infoChip { border: 1px solid %1; border-radius: 8px; }")
                .arg(Brand::scheme().outlineVariant.name()));
    });
    auto* layout = new QHBoxLayout(chip);
    layout->setContentsMargins(8, 4, 10, 4);
    layout->setSpacing(6);
    // An empty icon name leaves the chip with text only.
    if (!iconName.isEmpty()) {
        auto* icon = new QLabel(chip);
        Brand::followTheme(icon, [icon, iconName] {
            icon->setPixmap(iconPixmap(iconName, 16, Brand::scheme().primary));
        });
        layout->addWidget(icon);
    }
    auto* label = new QLabel(text, chip);
    label->setObjectName(QStringLiteral("chipText"));
    layout->addWidget(label);
    return chip;
}

QToolButton* choiceChip(const QString& text, QWidget* parent) {
    auto* chip = new QToolButton(parent);
    chip->setObjectName(QStringLiteral("choiceChip"));
    chip->setText(text);
    chip->setCheckable(true);
    chip->setToolButtonStyle(Qt::ToolButtonTextOnly);
    // TabFocus only, so a click on the chip does not take the focus away from a field.
    chip->setFocusPolicy(Qt::TabFocus);
    Brand::followTheme(chip, [chip] {
        // Checked, the chip takes the primary fill. With focus, the border grows by one pixel
        // while the padding shrinks by one, so the chip keeps its size. A checked chip with focus
        // draws its border in onSurface, so the ring still shows against the primary fill.
        const ColorScheme scheme = Brand::scheme();
        // Disabled, a chip loses its colour whether chosen or not, as the buttons do.
        chip->setStyleSheet(
            QStringLiteral(
                "QToolButton { border: 1px solid %1; border-radius: 8px; padding: 4px 10px; }"
                "QToolButton:checked { background: %2; color: %3; border-color: %2; }"
                "QToolButton:disabled { color: %4; border-color: %5; }"
                "QToolButton:checked:disabled { background: %5; color: %4;"
                " border-color: transparent; }"
                "QToolButton:focus { border: 2px solid %2; padding: 3px 9px; }"
                "QToolButton:checked:focus { border-color: %6; }")
                .arg(scheme.outline.name(), scheme.primary.name(), scheme.onPrimary.name(),
                     Brand::withOpacity(scheme.onSurface, 0.38).name(QColor::HexArgb),
                     Brand::withOpacity(scheme.onSurface, 0.12).name(QColor::HexArgb),
                     scheme.onSurface.name()));
    });
    return chip;
}

namespace {

// The theme's style sheet draws the frame of a field whose "invalid" property is set.
void setInvalid(QLineEdit* field, bool invalid) {
    // Unpolish and polish make the style sheet evaluate the property selector again; changing the
    // property alone leaves the look unchanged.
    field->setProperty("invalid", invalid);
    field->style()->unpolish(field);
    field->style()->polish(field);
}

}  // namespace

void markField(QLineEdit* field) {
    // A field that is already marked returns early, so marking it again adds no second connection.
    if (field->property("invalid").toBool()) {
        return;
    }
    setInvalid(field, true);
    // The single-shot connection clears the mark at the first edit and then disconnects itself, so
    // the next markField connects afresh.
    QObject::connect(
        field, &QLineEdit::textChanged, field, [field] { setInvalid(field, false); },
        Qt::SingleShotConnection);
}

QLabel* errorLabel(QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setWordWrap(true);
    // The message can be selected with the mouse, so it can be copied.
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    Brand::followTheme(label, [label] {
        QPalette palette = label->palette();
        palette.setColor(QPalette::WindowText, Brand::scheme().error);
        label->setPalette(palette);
        // The error colour is set both in the palette and in the label's own style sheet.
        label->setStyleSheet(QStringLiteral("color: %1;").arg(Brand::scheme().error.name()));
    });
    return label;
}

QLabel* mutedLabel(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setWordWrap(true);
    Brand::followTheme(label, [label] {
        label->setStyleSheet(
            QStringLiteral("color: %1;").arg(Brand::scheme().onSurfaceVariant.name()));
    });
    QFont font = label->font();
    // The font is 0.9 of the inherited point size: 10 pt becomes 9 pt.
    font.setPointSizeF(font.pointSizeF() * 0.9);
    label->setFont(font);
    return label;
}

QWidget* iconLine(const QString& iconName, QLabel** text, QWidget* parent) {
    auto* row = new QWidget(parent);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    auto* icon = new QLabel(row);
    // With no colour given, iconPixmap draws the icon in onSurfaceVariant.
    Brand::followTheme(icon, [icon, iconName] { icon->setPixmap(iconPixmap(iconName, 18)); });
    // Top alignment keeps the icon beside the first line when the text wraps.
    icon->setAlignment(Qt::AlignTop);
    auto* label = new QLabel(row);
    label->setWordWrap(true);
    layout->addWidget(icon);
    layout->addWidget(label, 1);
    *text = label;
    return row;
}

QFrame* divider(QWidget* parent) {
    auto* line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Plain);
    Brand::followTheme(line, [line] {
        line->setStyleSheet(
            QStringLiteral("color: %1;").arg(Brand::scheme().outlineVariant.name()));
    });
    return line;
}

namespace {

// Takes the Return that no widget of the dialog used (a field, a box and a button pass it on to
// their dialog) and presses the button it is meant for. Buttons made later (a section built
// again) follow the rule as well, which Qt's own default and auto-default buttons do not: one
// focused once would stay the default and take Return in a field.
class ReturnAnswer : public QObject {
  public:
    ReturnAnswer(QDialog* dialog, QPushButton* main)
        : QObject(dialog), dialog_(dialog), main_(main) {}

    bool eventFilter(QObject* watched, QEvent* event) override {
        // Only key presses sent to the dialog itself are handled; Return that a child used never
        // reaches here.
        if (watched != dialog_ || event->type() != QEvent::KeyPress) {
            return false;
        }
        const auto* key = static_cast<QKeyEvent*>(event);
        // Return and keypad Enter both count, with Enter's KeypadModifier masked out. With any
        // other modifier held, such as Ctrl, the key is left to others.
        if ((key->key() != Qt::Key_Return && key->key() != Qt::Key_Enter) ||
            (key->modifiers() & ~Qt::KeypadModifier) != Qt::NoModifier) {
            return false;
        }
        // A focused push button of this dialog wins, so Return on Cancel cancels. Otherwise the
        // main button is pressed, and a focused button that belongs to another window is ignored.
        auto* focused = qobject_cast<QPushButton*>(dialog_->focusWidget());
        QPushButton* pressed =
            focused != nullptr && focused->window() == dialog_ ? focused : main_.data();
        // A hidden, disabled or deleted main button presses nothing, yet Return is still consumed
        // below.
        if (pressed != nullptr && pressed->isVisible() && pressed->isEnabled()) {
            pressed->click();
        }
        return true;
    }

  private:
    QDialog* dialog_;
    // QPointer becomes null if the main button is deleted, for instance when its section is built
    // again.
    QPointer<QPushButton> main_;
};

}  // namespace

void answerReturn(QDialog* dialog, QPushButton* main) {
    // The filter is a child of the dialog and is deleted with it.
    dialog->installEventFilter(new ReturnAnswer(dialog, main));
}

QPushButton* dialogButton(const QString& text, QWidget* parent, bool filled) {
    auto* button = new QPushButton(text, parent);
    // Return is answerReturn's: an auto-default button would stay the dialog's default once
    // focused, and Return in a field would then press it.
    button->setAutoDefault(false);
    button->setDefault(false);
    if (filled) {
        button->setObjectName(QStringLiteral("filledButton"));
        button->setProperty("filled", true);  // kept when a dialog renames the button
        // A filled button restyles with each theme: primary fill with onPrimary text, and the
        // highest surface container with outline-coloured text when disabled.
        Brand::followTheme(button, [button] {
            const ColorScheme scheme = Brand::scheme();
            button->setStyleSheet(
                QStringLiteral("QPushButton { background: %1; color: %2; border: none;"
                               " border-radius: 16px; padding: 7px 18px; }"
                               "QPushButton:disabled { background: %3; color: %4; }")
                    .arg(scheme.primary.name(), scheme.onPrimary.name(),
                         scheme.surfaceContainerHighest.name(), scheme.outline.name()));
        });
    }
    return button;
}

}  // namespace quillmar::ui
