#pragma once
// The item menu every layout opens: which entries a download offers, and what each entry does.
// The menu is one popup per download, computed from the download as it was when the menu
// opened. UI thread only.

#include <QPoint>
#include <QString>

#include <vector>

#include "app/src/api/records.hpp"

class QMenu;
class QWidget;

namespace quillmar::ui {

class DownloadsController;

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

// The entries offered for `item`, in menu order, dividers included; while its files are being
// renamed or moved (`filesBusy`) nothing that changes them is offered.
std::vector<ItemMenuEntry> itemMenuEntries(const DownloadItem& item, bool filesBusy = false);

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

}  // namespace quillmar::ui
