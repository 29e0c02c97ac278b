#pragma once
// The add dialog: one link in, one download out. It probes the link with the engine while the
// person types (after 500 ms of quiet), shows what the link is, offers the qualities, the file
// name and the folder, and adds the download in one of three start modes. Its answer is an
// IncomingReply: accepted, use_browser, or cancelled when the person cancels (the Cancel button,
// Escape, the window's close button). A dialog that closes without the person's answer (closed
// by the program, by its quit sequence, or destroyed with its window) answers use_browser, so
// that a link from the browser stays with the browser. UI thread only.

#include <QDialog>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "app/src/api/api_error.hpp"
#include "app/src/api/records.hpp"
#include "app/src/api/stream.hpp"
#include "app/src/desktop/navigator.hpp"

class QAbstractButton;
class QComboBox;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QVBoxLayout;

namespace quillmar::ui {

class DownloadsController;

struct AddDialogOptions {
    // Absent (not merely empty): the clipboard's text is taken when it looks like a link.
    std::optional<QString> url;
    std::optional<QString> fileName;  // suggested by the browser
    std::vector<HttpHeader> headers;  // the browser's request headers
    bool browserCanDownload = false;
};

// What the dialog is built with, fixed for its life.
struct AddDialogConfig {
    QString initialUrl;
    std::optional<QString> fileName;
    std::vector<HttpHeader> headers;
    bool browserCanDownload = false;
    std::vector<DownloadItem> items;        // the list when the dialog opened (duplicates)
    std::optional<std::int64_t> scheduled;  // the schedule's start minute when it is enabled
};

// The file name with its extension replaced by `extension`; an empty name stays empty.
QString withExtension(const QString& fileName, const QString& extension);

class AddDialog : public QDialog {
    Q_OBJECT

  public:
    static constexpr int debounceMs = 500;
    // How long an add may wait on the disk before the dialog says what it waits for.
    static constexpr int waitNoticeMs = 400;

    AddDialog(QWidget* parent, AddDialogConfig config);
    ~AddDialog() override;

    // The answer once closed; use_browser until the person answers.
    IncomingReply reply() const { return reply_.value_or(IncomingReply::use_browser); }

    // ---- state, for the screens' tests ----
    bool probing() const { return probing_; }
    // An add handed to the engine whose answer has not come yet.
    bool adding() const { return adding_; }
    const std::optional<UrlInfo>& probeResult() const { return info_; }
    const std::optional<StreamVariant>& quality() const { return variant_; }
    const std::optional<UrlInfo>& qualityResult() const { return variantInfo_; }
    const std::optional<QString>& probeError() const { return probeError_; }
    const std::optional<QString>& addError() const { return addError_; }
    bool debouncePending() const { return debounce_.isActive(); }
    // The browser's headers while the link is still the one it handed over, else none.
    std::vector<HttpHeader> headers() const;
    // The first listed download with the typed link or the probe's final link.
    std::optional<DownloadItem> duplicate() const;
    bool canAdd() const;

    QLineEdit* urlField() const { return url_; }
    QLineEdit* nameField() const { return name_; }
    QLineEdit* folderField() const { return folder_; }

    // The actions behind the controls.
    void chooseVariant(const StreamVariant& variant);
    void add(StartMode mode);
    void browse();
    void installTools();

    void done(int result) override;

  protected:
    void keyPressEvent(QKeyEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

  private:
    // The constructor's steps, top to bottom.
    void addLinkField(QWidget* body);
    void addNotices(QWidget* body);
    void addProbeResultBoxes(QWidget* body);
    void addNameAndFolder(QWidget* body);
    QHBoxLayout* buildButtons();
    void cancelByPerson();
    void onUrlChanged();
    void probe();
    void setExtension(const QString& extension);
    // The name and folder the dialog puts in (from a probe, or the browser's name): remembered,
    // so that they leave with the link they came from, while the person's own stay.
    void fillName(const QString& name);
    void fillFolder(const QString& folder);
    void offerName(const QString& name);
    void offerFolder(const QString& folder);
    void dropFilledFields();
    void refresh();
    void rebuildInfo();
    void rebuildQuality();
    void rebuildTools();
    void syncQuality();
    // The headers to send with `link`: without the browser's cookies for another host.
    std::vector<HttpHeader> headersFor(const QString& link) const;
    QString trimmedUrl() const;
    bool urlIsInitial() const;

    AddDialogConfig config_;
    std::optional<IncomingReply> reply_;
    bool closed_ = false;

    QTimer debounce_;
    bool probing_ = false;
    std::optional<UrlInfo> info_;
    std::optional<StreamVariant> variant_;
    std::optional<UrlInfo> variantInfo_;
    int qualityCounter_ = 0;
    int probeCounter_ = 0;
    std::optional<QString> probeError_;
    std::optional<QString> addError_;
    bool adding_ = false;
    QTimer addWait_;
    Subscription tools_;
    std::optional<ToolInstallProgress> toolsProgress_;
    std::optional<QString> toolsError_;
    std::optional<QString> filledName_;
    std::optional<QString> filledFolder_;

    QLineEdit* url_ = nullptr;
    QWidget* checking_ = nullptr;
    QWidget* duplicateRow_ = nullptr;
    QLabel* duplicateText_ = nullptr;
    QLabel* probeErrorLabel_ = nullptr;
    QWidget* browserRow_ = nullptr;
    QWidget* toolsCard_ = nullptr;
    QWidget* infoChips_ = nullptr;
    QWidget* qualityBox_ = nullptr;
    QWidget* fieldsBox_ = nullptr;
    QLineEdit* name_ = nullptr;
    QLineEdit* folder_ = nullptr;
    QLabel* addErrorLabel_ = nullptr;
    QLabel* waitNotice_ = nullptr;
    QPushButton* browserButton_ = nullptr;
    QPushButton* laterButton_ = nullptr;
    QPushButton* startButton_ = nullptr;
    QVBoxLayout* content_ = nullptr;
    std::vector<std::pair<QAbstractButton*, StreamVariant>> qualityButtons_;
    QComboBox* qualityCombo_ = nullptr;
};

// Opens the add dialog at once (no nested event loop) and calls `done` exactly once with its
// answer. With no link given the clipboard is read first; when `context` is gone by then the
// answer is cancelled and nothing is shown.
void showAddDialog(QWidget* context, DownloadsController& controller, AddDialogOptions options = {},
                   std::function<void(IncomingReply reply)> done = {});

// The same with a controller that may be absent (no duplicates, no scheduled start then).
void showAddDialogWith(QWidget* context, DownloadsController* controller,
                       AddDialogOptions options = {},
                       std::function<void(IncomingReply reply)> done = {});

// The same in the navigator's shape: `navigator.showAddDialog = &showAddDialogFor;`.
void showAddDialogFor(QWidget* context, DownloadsController* controller,
                      const AddDialogRequest& request, Navigator::AddDialogDone done);

}  // namespace quillmar::ui
