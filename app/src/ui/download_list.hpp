#pragma once
// The download table of the classic layout and the item menu every layout opens.
//
// DownloadList shows the controller's visible downloads as a sortable table (or, when nothing is
// visible, an empty-state panel). It keeps no list of its own beyond the rows of its model,
// which refresh() rebuilds from the controller; sorting, selection and actions all go through
// the controller. The item menu is one popup per download, computed from the download as it was
// when the menu opened. UI thread only.

#include <QPoint>
#include <QPointer>
#include <QString>
#include <QWidget>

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

// ---- item menu ------------------------------------------------------------------------------

enum class ItemMenuAction {
    open,
    folder,
    pause,
    resume,
    schedule,
    unschedule,
    limit,
    restart,
    rename,
    move,
    url,
    checksum,
    copy,
    remove,
};

// One row of the menu: an action with its text, or a divider.
struct ItemMenuEntry {
    bool divider = false;
    ItemMenuAction action = ItemMenuAction::open;
    QString text;
};

// The entries offered for `item`, in menu order, dividers included.
std::vector<ItemMenuEntry> itemMenuEntries(const DownloadItem& item);

// Opens the item menu of `item` with its corner at `globalPos` and returns at once; the menu
// deletes itself when it closes. The chosen action runs only while `context` still exists, and
// acts on the download as it was when the menu opened (the schedule, speed-limit, move and remove
// entries act on the controller's selection at the moment they run). The caller makes sure the
// item is selected before. The returned menu is for tests and may be ignored.
QMenu* showItemMenu(QWidget* context, DownloadsController& controller, const DownloadItem& item,
                    const QPoint& globalPos);

// What choosing `action` for `item` does, without the menu.
void runItemMenuAction(QWidget* context, DownloadsController& controller, const DownloadItem& item,
                       ItemMenuAction action);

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
StatusText statusText(const DownloadItem& item);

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
