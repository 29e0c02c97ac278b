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

std::optional<QString> qtFolderPicker(QWidget* parent, const QString& acceptText,
                                      const QString& startFolder) {
    QFileDialog dialog(parent);
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setOption(QFileDialog::ShowDirsOnly);
    dialog.setLabelText(QFileDialog::Accept, acceptText);
    if (!startFolder.isEmpty()) {
        dialog.setDirectory(startFolder);
    }
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) {
        return std::nullopt;
    }
    return dialog.selectedFiles().constFirst();
}

std::optional<QString> qtFilePicker(QWidget* parent, const QString& acceptText,
                                    const QString& startPath, const QString& filter) {
    QFileDialog dialog(parent);
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setFileMode(QFileDialog::ExistingFile);
    dialog.setLabelText(QFileDialog::Accept, acceptText);
    if (!filter.isEmpty()) {
        dialog.setNameFilters({filter, QStringLiteral("All files (*)")});
    }
    if (!startPath.isEmpty()) {
        dialog.selectFile(startPath);
    }
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) {
        return std::nullopt;
    }
    return dialog.selectedFiles().constFirst();
}

// Qt has no clock-face picker; a time field in the 24-hour form serves.
std::optional<int> qtTimePicker(QWidget* parent, int minuteOfDay) {
    QDialog dialog(parent);
    dialog.setWindowTitle(QStringLiteral("Select time"));
    auto* edit = new QTimeEdit(QTime(minuteOfDay / 60 % 24, minuteOfDay % 60), &dialog);
    edit->setDisplayFormat(QStringLiteral("HH:mm"));
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
    QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    auto* layout = new QVBoxLayout(&dialog);
    layout->addWidget(edit);
    layout->addWidget(buttons);
    if (dialog.exec() != QDialog::Accepted) {
        return std::nullopt;
    }
    const QTime picked = edit->time();
    return picked.hour() * 60 + picked.minute();
}

FolderPicker& folderPicker() {
    static FolderPicker picker;
    return picker;
}
FilePicker& filePicker() {
    static FilePicker picker;
    return picker;
}
TimePicker& timePicker() {
    static TimePicker picker;
    return picker;
}

}  // namespace

std::optional<QString> pickFolder(QWidget* parent, const QString& acceptText,
                                  const QString& startFolder) {
    QWidget* owner = dialogParent(parent);
    if (folderPicker()) {
        return folderPicker()(owner, acceptText, startFolder);
    }
    return qtFolderPicker(owner, acceptText, startFolder);
}

std::optional<QString> pickFile(QWidget* parent, const QString& acceptText,
                                const QString& startPath, const QString& filter) {
    QWidget* owner = dialogParent(parent);
    if (filePicker()) {
        return filePicker()(owner, acceptText, startPath, filter);
    }
    return qtFilePicker(owner, acceptText, startPath, filter);
}

std::optional<int> pickTime(QWidget* parent, int minuteOfDay) {
    QWidget* owner = dialogParent(parent);
    if (timePicker()) {
        return timePicker()(owner, minuteOfDay);
    }
    return qtTimePicker(owner, minuteOfDay);
}

FolderPicker setFolderPicker(FolderPicker picker) {
    return std::exchange(folderPicker(), std::move(picker));
}
FilePicker setFilePicker(FilePicker picker) {
    return std::exchange(filePicker(), std::move(picker));
}
TimePicker setTimePicker(TimePicker picker) {
    return std::exchange(timePicker(), std::move(picker));
}

}  // namespace quillmar::ui
