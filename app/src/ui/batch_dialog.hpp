#pragma once
// The batch add dialog: picks the links out of any pasted text as it changes, says how many it
// found and how many are already listed, and adds them all (as plain file downloads, unprobed)
// with one folder and one start mode through DownloadsController::addMany. UI thread only.

#include <QDialog>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <functional>

#include "app/src/api/records.hpp"

class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;

namespace quillmar::ui {

class DownloadsController;

// "3 links found · 1 already in your list", "1 link found", or "Paste links, one per line.".
QString batchCountText(int found, int alreadyListed);

class BatchDialog : public QDialog {
    Q_OBJECT

  public:
    BatchDialog(QWidget* parent, DownloadsController& controller, const QString& initialText = {});

    QStringList urls() const;
    QPlainTextEdit* linksField() const { return links_; }
    QLineEdit* folderField() const { return folder_; }

    // Adds every link with `mode`, then closes, whatever the outcome.
    void add(StartMode mode);
    void browse();

  private:
    // The text changed: the links are picked out again.
    void linksChanged();
    // Counts and buttons for the links picked out and the list as it is now.
    void refresh();

    QPointer<DownloadsController> controller_;
    QPlainTextEdit* links_ = nullptr;
    QLabel* count_ = nullptr;
    QLineEdit* folder_ = nullptr;
    QPushButton* later_ = nullptr;
    QPushButton* start_ = nullptr;
    QStringList found_;
};

// Opens at once (no nested event loop); `closed` runs when it closes.
void showBatchDialog(QWidget* parent, DownloadsController& controller,
                     const QString& initialText = {}, std::function<void()> closed = {});

}  // namespace quillmar::ui
