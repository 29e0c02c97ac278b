#include "app/src/ui/remove_confirmation.hpp"

#include <QCheckBox>
#include <QMessageBox>
#include <QPushButton>

#include "app/src/controller/downloads_controller.hpp"
#include "app/src/ui/dialog_placement.hpp"
#include "app/src/ui/dialog_widgets.hpp"

namespace quillmar::ui {

QString removeTitle(const std::vector<DownloadItem>& items) {
    if (items.size() == 1) {
        return QStringLiteral("Remove \"") + qstr(items.front().file_name) + QStringLiteral("\"?");
    }
    return QStringLiteral("Remove ") + QString::number(items.size()) +
           QStringLiteral(" downloads?");
}

QMessageBox* confirmRemove(QWidget* context, DownloadsController& controller,
                           std::vector<DownloadItem> items) {
    if (items.empty()) {
        return nullptr;
    }
    auto* box = new QMessageBox(dialogParent(context));
    box->setObjectName(QStringLiteral("removeConfirmation"));
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::WindowModal);
    box->setIcon(QMessageBox::NoIcon);
    box->setWindowTitle(removeTitle(items));
    box->setStyleSheet(QStringLiteral(
        "QLabel#qt_msgbox_label { font-size: 17px; font-weight: 600; padding-bottom: 4px; }"));
    box->setTextFormat(Qt::PlainText);
    box->setText(removeTitle(items));
    auto* deleteFiles = new QCheckBox(QStringLiteral("Also delete the files from disk"), box);
    deleteFiles->setChecked(false);
    box->setCheckBox(deleteFiles);
    QPushButton* cancel = box->addButton(QStringLiteral("Cancel"), QMessageBox::RejectRole);
    // Made filled before it joins the box, which styles its children as they come.
    QPushButton* remove = dialogButton(QStringLiteral("Remove"), box, true);
    box->addButton(remove, QMessageBox::AcceptRole);
    box->setDefaultButton(remove);
    box->setEscapeButton(cancel);

    // The list was taken when the person asked; the controller may have moved on meanwhile, so
    // it is guarded. Each removal stands on its own (a refusal is shown, the rest go on), and
    // the screens are refreshed once for the whole batch.
    QPointer<DownloadsController> guarded = &controller;
    QObject::connect(box, &QMessageBox::buttonClicked, box,
                     [remove, deleteFiles, guarded, items](QAbstractButton* clicked) {
                         if (clicked != remove || !guarded) {
                             return;
                         }
                         guarded->removeMany(items, deleteFiles->isChecked());
                     });
    box->open();
    return box;
}

}  // namespace quillmar::ui
