#pragma once
// The download table of the classic layout.
//
// DownloadList shows the controller's visible downloads as a sortable table (or, when nothing is
// visible, an empty-state panel). It keeps no list of its own beyond the ids of its model's
// rows, which refresh() brings up to the controller; sorting, selection and actions all go
// through the controller. UI thread only.

#include <QPoint>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <optional>
#include <vector>

#include "app/src/api/records.hpp"
#include "app/src/controller/controller_types.hpp"

class QLabel;
class QMenu;
class QStackedWidget;
class QTableView;
class QTimer;

namespace quillmar::ui {

class DownloadsController;
class DownloadTableModel;
class DownloadTableView;
class EmptyState;

// The double-click action: a completed download is opened, any other is toggled.
void primaryAction(DownloadsController& controller, const DownloadItem& item);

// ---- table cell texts -----------------------------------------------------------------------

// The muted line under the file name: "YouTube · <link without #fragment>", "HLS · <link>" or
// the link.
QString sourceLine(const DownloadItem& item);

// Title and detail of the status cell (the detail may be empty).
struct StatusText {
    QString title;
    QString detail;
};
// Work on its files under way (`work`) says so before anything else.
StatusText statusText(const DownloadItem& item, std::optional<FileWork> work = std::nullopt);

// ---- the table ------------------------------------------------------------------------------

class DownloadList : public QWidget {
    Q_OBJECT

  public:
    // Below this width (of the list itself) the Size and Added columns are left out.
    static constexpr int compactBelow = 780;

    explicit DownloadList(DownloadsController& controller, QWidget* parent = nullptr);
    ~DownloadList() override;

    // Rereads the controller's visible list: rows, sort marks, selection, empty state.
    void refresh();

    bool compact() const { return compact_; }
    bool showsEmptyState() const;
    QTableView* table() const;
    EmptyState* emptyState() const { return empty_; }
    // Small: the list gives way to the panels beside it, never the window to the list.
    QSize minimumSizeHint() const override { return {240, 160}; }

  protected:
    void resizeEvent(QResizeEvent* event) override;

  private:
    void applyCompact();
    void tickBusy();

    DownloadsController& controller_;
    QStackedWidget* stack_ = nullptr;
    DownloadTableModel* model_ = nullptr;
    DownloadTableView* view_ = nullptr;
    EmptyState* empty_ = nullptr;
    QTimer* busyTimer_ = nullptr;
    bool compact_ = false;
};

// The panel shown instead of the table when no download is visible.
class EmptyState : public QWidget {
    Q_OBJECT

  public:
    explicit EmptyState(DownloadsController& controller, QWidget* parent = nullptr);

    // Follows the controller's view and search text.
    void refresh();
    bool filtered() const { return filtered_; }
    // It shares a stack with the list it stands in for, whose least height must not become
    // that of this panel: on a short screen the panel is cut rather than the page scrolled.
    QSize minimumSizeHint() const override;

  private:
    DownloadsController& controller_;
    QWidget* badge_ = nullptr;
    QLabel* title_ = nullptr;
    QWidget* filteredLine_ = nullptr;
    QWidget* inviteLine_ = nullptr;
    QWidget* addButton_ = nullptr;
    bool filtered_ = false;
};

}  // namespace quillmar::ui
