#pragma once
// The folder picker: the subfolders of one folder, a path field, "Up", "New folder", and the
// confirm button. It lists only folders, read from the folder's entries without looking at its
// files, so a folder of tens of thousands of downloads opens at once (Qt's file dialog looks at
// every file on the UI thread even when it shows folders only). UI thread only.

#include <QDialog>
#include <QString>
#include <QStringList>

class QLabel;
class QLineEdit;
class QListWidget;
class QListWidgetItem;
class QPushButton;
class QToolButton;

namespace quillmar::ui {

// The subfolders of `folder` (names, hidden ones left out), in alphabetical order, case ignored.
// Files are never looked at one by one.
QStringList subfolders(const QString& folder);

class FolderPicker : public QDialog {
    Q_OBJECT

  public:
    FolderPicker(QWidget* parent, const QString& acceptText);

    // Shows `folder`, or its nearest folder that exists.
    void setDirectory(const QString& folder);
    QString directory() const { return folder_; }
    // The subfolders listed, as names.
    QStringList listed() const;
    // The path that the confirm button picks: the field's text (a "~" taken from the home
    // folder).
    QString chosen() const;

    QLineEdit* pathField() const { return path_; }
    QPushButton* acceptButton() const { return accept_; }

    // Makes a new folder in the shown one and lets the person name it in place.
    void newFolder();

  signals:
    void folderPicked(const QString& folder);

  private:
    void confirm();
    void enter(QListWidgetItem* item);
    void renamed(QListWidgetItem* item);

    QString folder_;
    QLineEdit* path_ = nullptr;
    QToolButton* up_ = nullptr;
    QListWidget* list_ = nullptr;
    QLabel* error_ = nullptr;
    QPushButton* accept_ = nullptr;
    // The name of the folder being named in place, before the person's edit.
    QString naming_;
};

}  // namespace quillmar::ui
