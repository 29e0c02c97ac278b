#pragma once
// Navigator: the coordinators' view of the screens. It knows the widget that dialogs open over
// (the main window once the root view is built), whether a dialog or another page lies over the
// home page, and it shows the floating message bar. The screens plug in here: `showAddDialog`
// is set by the home page's screen set; until then requests go back to the browser.
// UI thread only.

#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>
#include <vector>

#include "app/src/api/records.hpp"

class QEvent;
class QLabel;

namespace quillmar::ui {

class DownloadsController;

// What the add dialog is opened with; the reply comes back through `done`.
struct AddDialogRequest {
    QString url;
    std::optional<QString> fileName;
    std::vector<HttpHeader> headers;
    bool browserCanDownload = false;
};

class Navigator : public QObject {
    Q_OBJECT

  public:
    using AddDialogDone = std::function<void(IncomingReply reply)>;
    using ShowAddDialog = std::function<void(QWidget* context, DownloadsController* controller,
                                             const AddDialogRequest& request, AddDialogDone done)>;

    explicit Navigator(QObject* parent = nullptr) : QObject(parent) {}

    // The root view's widget; none until it is built, and none again once it is destroyed.
    void setRoot(QWidget* root);
    QWidget* context() const { return root_; }

    // True when a dialog or another page is open over the home page.
    bool canGoBack() const;

    // Shows `text` in the message bar; replaces a bar that is showing when `replace` is set.
    // Dropped while no root view exists.
    void showMessage(const QString& text, bool replace = true);
    QString currentMessage() const;

    // Shows `text` in a bar that stays until the person closes it (its "Close" button): for
    // what must not be missed, such as where a damaged list was set aside. The messages above
    // neither replace nor hide it. Dropped while no root view exists.
    void showNotice(const QString& text);
    QString currentNotice() const;

    // The screens' add dialog; empty until the screens are built.
    ShowAddDialog showAddDialog;

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    // The notice at the bottom, the message bar above it.
    void placeBars();

    QPointer<QWidget> root_;
    QPointer<QLabel> bar_;
    QPointer<QWidget> notice_;
};

}  // namespace quillmar::ui
