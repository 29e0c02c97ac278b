/*
 * Builds three pickers: a file picker on Qt's non-native QFileDialog, a folder picker on
 * FolderPicker, and a time picker made from a QTimeEdit and the shared dialog helpers. Each one is
 * parented to the opener's window through dialogParent, which also starts the dialog centring.
 * Each is marked to delete itself on close and opened with open(), so the call returns at once.
 * The picked value reaches the callback through a finished or folderPicked connection whose
 * context is the dialog, so the connection ends with the dialog.
 */
#include "app/src/ui/dialog_pickers.hpp"

#include <QDialog>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTime>
#include <QTimeEdit>
#include <QVBoxLayout>

#include <utility>

#include "app/src/ui/dialog_placement.hpp"
#include "app/src/ui/dialog_widgets.hpp"
#include "app/src/ui/folder_picker.hpp"

namespace quillmar::ui {

namespace {

// Window-modal, deleted once closed; `picked` gets the first selected path after a confirm.
QFileDialog* openFileDialog(QFileDialog* dialog, std::function<void(const QString&)> picked) {
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    // The dialog is the connection's context, so the lambda can never outlive it.
    QObject::connect(dialog, &QDialog::finished, dialog,
                     [dialog, picked = std::move(picked)](int result) {
                         const QStringList files = dialog->selectedFiles();
                         // A cancel, an empty selection or an empty callback calls nothing; only
                         // the first selected path is handed on.
                         if (result == QDialog::Accepted && !files.isEmpty() && picked) {
                             picked(files.constFirst());
                         }
                     });
    dialog->open();
    return dialog;
}

QFileDialog* newFileDialog(QWidget* parent, const QString& acceptText) {
    // Parented to the opener's window rather than the opener, so a replaced layout cannot take the
    // dialog down with it.
    auto* dialog = new QFileDialog(dialogParent(parent));
    // Qt's own dialog rather than the platform's, so the Accept label set on the next line is
    // shown.
    dialog->setOption(QFileDialog::DontUseNativeDialog);
    dialog->setLabelText(QFileDialog::Accept, acceptText);
    return dialog;
}

}  // namespace

FolderPicker* openFolderPicker(QWidget* parent, const QString& acceptText,
                               const QString& startFolder,
                               std::function<void(const QString& folder)> picked) {
    auto* dialog = new FolderPicker(dialogParent(parent), acceptText);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setDirectory(startFolder);
    // An empty callback is never connected, so confirming then does nothing.
    if (picked) {
        QObject::connect(dialog, &FolderPicker::folderPicked, dialog, std::move(picked));
    }
    dialog->open();
    return dialog;
}

QFileDialog* openFilePicker(QWidget* parent, const QString& acceptText, const QString& startPath,
                            const QString& filter,
                            std::function<void(const QString& file)> picked) {
    QFileDialog* dialog = newFileDialog(parent, acceptText);
    dialog->setFileMode(QFileDialog::ExistingFile);
    // A given filter gets an "All files (*)" choice after it, so any file stays reachable; with no
    // filter the dialog keeps its default.
    if (!filter.isEmpty()) {
        dialog->setNameFilters({filter, QStringLiteral("All files (*)")});
    }
    // An empty start path leaves the dialog in its own starting directory.
    if (!startPath.isEmpty()) {
        dialog->selectFile(startPath);
    }
    return openFileDialog(dialog, std::move(picked));
}

// Qt has no clock-face picker; a large time field in the 24-hour form serves, laid out and
// coloured as the other dialogs. The hours and minutes change with the arrow keys, by typing,
// or with the wheel once the field has the focus (it has it when the dialog opens).
QDialog* openTimePicker(QWidget* parent, int minuteOfDay,
                        std::function<void(int minuteOfDay)> picked) {
    auto* dialog = new QDialog(dialogParent(parent));
    dialog->setObjectName(QStringLiteral("timePicker"));
    dialog->setWindowTitle(QStringLiteral("Select time"));
    auto* body = new QWidget(dialog);
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);
    auto* caption = new QLabel(QStringLiteral("Time (24-hour clock)"), body);
    caption->setObjectName(QStringLiteral("fieldLabel"));
    column->addWidget(caption);
    // The hour is taken modulo 24: 1505 gives 1505 / 60 = 25, 25 % 24 = 1, and 1505 % 60 = 5, so
    // the field shows 01:05.
    auto* edit = new QTimeEdit(QTime(minuteOfDay / 60 % 24, minuteOfDay % 60), body);
    edit->setObjectName(QStringLiteral("timeField"));
    edit->setDisplayFormat(QStringLiteral("HH:mm"));
    edit->setButtonSymbols(QAbstractSpinBox::NoButtons);
    edit->setAlignment(Qt::AlignCenter);
    QFont large = edit->font();
    large.setPixelSize(32);
    edit->setFont(large);
    edit->setMinimumWidth(240);
    caption->setBuddy(edit);
    column->addWidget(edit);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    auto* cancel = dialogButton(QStringLiteral("Cancel"), dialog);
    cancel->setObjectName(QStringLiteral("cancelButton"));
    auto* ok = dialogButton(QStringLiteral("OK"), dialog, true);
    ok->setObjectName(QStringLiteral("okButton"));
    buttons->addWidget(cancel);
    buttons->addWidget(ok);
    QObject::connect(cancel, &QPushButton::clicked, dialog, &QDialog::reject);
    QObject::connect(ok, &QPushButton::clicked, dialog, &QDialog::accept);
    // dialogFrame fixes the size to the content, and the dialog placement then re-centres the
    // dialog when it resizes.
    dialogFrame(dialog, body, buttons);
    // Return pressed inside the time field clicks OK through the dialog's filter.
    answerReturn(dialog, ok);
    // The field takes the focus at once, so the wheel and the arrow keys change it without a
    // click.
    edit->setFocus();
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    // The captured edit is a child of the dialog, so it is still alive whenever this lambda runs.
    QObject::connect(dialog, &QDialog::finished, dialog,
                     [edit, picked = std::move(picked)](int result) {
                         if (result == QDialog::Accepted && picked) {
                             const QTime time = edit->time();
                             // Converts back to a minute of the day: 01:05 gives 1 * 60 + 5 = 65.
                             picked(time.hour() * 60 + time.minute());
                         }
                     });
    dialog->open();
    return dialog;
}

}  // namespace quillmar::ui
