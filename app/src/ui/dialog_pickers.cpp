#include "app/src/ui/dialog_pickers.hpp"

#include <QDialog>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QTime>
#include <QTimeEdit>
#include <QVBoxLayout>

#include <utility>

#include "app/src/ui/dialog_placement.hpp"

namespace quillmar::ui {

namespace {

// Window-modal, deleted once closed; `picked` gets the first selected path after a confirm.
QFileDialog* openFileDialog(QFileDialog* dialog, std::function<void(const QString&)> picked) {
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    QObject::connect(dialog, &QDialog::finished, dialog,
                     [dialog, picked = std::move(picked)](int result) {
                         const QStringList files = dialog->selectedFiles();
                         if (result == QDialog::Accepted && !files.isEmpty() && picked) {
                             picked(files.constFirst());
                         }
                     });
    dialog->open();
    return dialog;
}

QFileDialog* newFileDialog(QWidget* parent, const QString& acceptText) {
    auto* dialog = new QFileDialog(dialogParent(parent));
    dialog->setOption(QFileDialog::DontUseNativeDialog);
    dialog->setLabelText(QFileDialog::Accept, acceptText);
    return dialog;
}

}  // namespace

QFileDialog* openFolderPicker(QWidget* parent, const QString& acceptText,
                              const QString& startFolder,
                              std::function<void(const QString& folder)> picked) {
    QFileDialog* dialog = newFileDialog(parent, acceptText);
    dialog->setFileMode(QFileDialog::Directory);
    dialog->setOption(QFileDialog::ShowDirsOnly);
    if (!startFolder.isEmpty()) {
        dialog->setDirectory(startFolder);
    }
    return openFileDialog(dialog, std::move(picked));
}

QFileDialog* openFilePicker(QWidget* parent, const QString& acceptText, const QString& startPath,
                            const QString& filter,
                            std::function<void(const QString& file)> picked) {
    QFileDialog* dialog = newFileDialog(parent, acceptText);
    dialog->setFileMode(QFileDialog::ExistingFile);
    if (!filter.isEmpty()) {
        dialog->setNameFilters({filter, QStringLiteral("All files (*)")});
    }
    if (!startPath.isEmpty()) {
        dialog->selectFile(startPath);
    }
    return openFileDialog(dialog, std::move(picked));
}

// Qt has no clock-face picker; a time field in the 24-hour form serves.
QDialog* openTimePicker(QWidget* parent, int minuteOfDay,
                        std::function<void(int minuteOfDay)> picked) {
    auto* dialog = new QDialog(dialogParent(parent));
    dialog->setWindowTitle(QStringLiteral("Select time"));
    auto* edit = new QTimeEdit(QTime(minuteOfDay / 60 % 24, minuteOfDay % 60), dialog);
    edit->setObjectName(QStringLiteral("timeField"));
    edit->setDisplayFormat(QStringLiteral("HH:mm"));
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, dialog);
    QObject::connect(buttons, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
    auto* layout = new QVBoxLayout(dialog);
    layout->addWidget(edit);
    layout->addWidget(buttons);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    QObject::connect(dialog, &QDialog::finished, dialog,
                     [edit, picked = std::move(picked)](int result) {
                         if (result == QDialog::Accepted && picked) {
                             const QTime time = edit->time();
                             picked(time.hour() * 60 + time.minute());
                         }
                     });
    dialog->open();
    return dialog;
}

}  // namespace quillmar::ui
