#pragma once
// The dialogs that act on downloads already in the list: a general text-entry dialog (used by
// rename and change address), the folder choice of a move, and the checksum dialog, which
// computes a finished file's digest through the engine and compares it with a pasted one.
// UI thread only.

#include <QDialog>
#include <QPointer>
#include <QString>

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "app/src/api/records.hpp"

class QButtonGroup;
class QLabel;
class QLineEdit;
class QProgressBar;
class QToolButton;
class QAction;

namespace quillmar::ui {

class DownloadsController;

struct TextDialogOptions {
    QString action = QStringLiteral("Save");  // the confirm button's text
    std::optional<QString> hint;
    // Selects the name before its last dot (not a leading dot) instead of the whole text.
    bool selectStem = false;
    // The error text for an entered (trimmed, not empty) text, or nothing when it is accepted.
    std::function<std::optional<QString>(const QString& text)> validate;
};

class TextDialog : public QDialog {
    Q_OBJECT

  public:
    TextDialog(QWidget* parent, const QString& initialText, const QString& label,
               const QString& title, TextDialogOptions options = {});

    // The trimmed text once accepted; nothing when cancelled.
    std::optional<QString> answer() const { return answer_; }
    QLineEdit* field() const { return field_; }
    // The error shown under the field (empty when none).
    QString errorText() const;

    // Checks the entry; closes with it when acceptable, else shows the error and stays open.
    void submit();

  private:
    TextDialogOptions options_;
    QLineEdit* field_ = nullptr;
    QLabel* error_ = nullptr;
    std::optional<QString> answer_;
};

// The selection a text dialog starts with: [start, start + length) of `text`.
struct TextSelection {
    int start = 0;
    int length = 0;
};
TextSelection initialSelection(const QString& text, bool selectStem);

// Rename and change address: open at once (no nested loop) and, on a changed answer, call the
// controller's rename / setUrl (whose error guard shows a refusal).
void showRenameDialog(QWidget* parent, DownloadsController& controller, const DownloadItem& item);
void showChangeUrlDialog(QWidget* parent, DownloadsController& controller,
                         const DownloadItem& item);

// Moves the idle items among `items` (in their order) to a folder picked in a picker that opens at
// once (no nested loop); opens no picker when none is idle. The moves go on in the controller.
void chooseMoveFolder(QWidget* parent, DownloadsController& controller,
                      const std::vector<DownloadItem>& items);

class ChecksumDialog : public QDialog {
    Q_OBJECT

  public:
    ChecksumDialog(QWidget* parent, const DownloadItem& item);

    ChecksumKind kind() const { return kind_; }
    bool busy() const { return busy_; }
    const std::optional<QString>& digest() const { return digest_; }
    const std::optional<QString>& error() const { return error_; }
    QLineEdit* compareField() const { return compare_; }
    // The comparison line under the field (empty when none is shown).
    QString matchText() const;

    // Chooses a kind (as a click on its segment does) and computes its digest.
    void choose(ChecksumKind kind);

    void done(int result) override;

  private:
    void compute();
    void onExpected(const QString& text);
    void refresh();

    std::int64_t id_ = 0;
    ChecksumKind kind_ = ChecksumKind::sha256;
    std::optional<QString> digest_;
    std::optional<QString> error_;
    bool busy_ = false;
    int generation_ = 0;
    bool closed_ = false;

    QButtonGroup* kinds_ = nullptr;
    QProgressBar* progress_ = nullptr;
    QLabel* errorLabel_ = nullptr;
    QWidget* digestRow_ = nullptr;
    QLabel* digestLabel_ = nullptr;
    QLineEdit* compare_ = nullptr;
    QAction* matchIcon_ = nullptr;
    QLabel* matchLine_ = nullptr;
};

// Opens at once (no nested loop); `closed` runs when it closes.
void showChecksumDialog(QWidget* parent, const DownloadItem& item,
                        std::function<void()> closed = {});

}  // namespace quillmar::ui
