/*
 * Builds and runs the context menu of one download. itemMenuEntries works out from the item's
 * status, its pending retry, its conversion flag and any file work in progress which entries
 * appear and how they are labelled. showItemMenu turns those entries into a self-deleting QMenu
 * whose actions call runItemMenuAction with a copy of the item taken when the menu opened. Most
 * actions act on that one item, while schedule, unschedule, speed limit, move and remove act on
 * the controller's current selection, filtered where the action requires it.
 */
#include "app/src/ui/item_menu.hpp"

#include <QAction>
#include <QClipboard>
#include <QGuiApplication>
#include <QMenu>
#include <QPointer>

#include <memory>

#include "app/src/controller/downloads_controller.hpp"
#include "app/src/desktop/desktop_shell.hpp"
#include "app/src/format/format.hpp"
#include "app/src/ui/item_dialogs.hpp"
#include "app/src/ui/remove_confirmation.hpp"
#include "app/src/ui/speed_limit_dialog.hpp"

namespace quillmar::ui {
namespace {

// A failed download with a retry time is still waiting for another attempt, so it offers Pause as
// well as Resume and cannot be downloaded again.
bool retryPending(const DownloadItem& item) {
    return item.status == DownloadStatus::failed && item.retry_at.has_value();
}

// Keeps the selected items that pass `keep`, in selection order; the function pointer accepts only
// captureless lambdas, which are the only kind passed here.
std::vector<DownloadItem> selectedWhere(const DownloadsController& controller,
                                        bool (*keep)(const DownloadItem&)) {
    std::vector<DownloadItem> kept;
    for (auto& item : controller.selectedItems()) {
        if (keep(item)) {
            kept.push_back(std::move(item));
        }
    }
    return kept;
}

void limitSelected(QWidget* context, DownloadsController& controller, const DownloadItem& item) {
    // The list is fixed now: what the dialog's answer applies to does not follow later pushes.
    auto targets = selectedWhere(
        controller, [](const DownloadItem& i) { return i.status != DownloadStatus::completed; });
    // With nothing but completed items selected, no dialog opens.
    if (targets.empty()) {
        return;
    }
    // The title counts the targets: three give "Speed limit for 3 downloads".
    const QString title = targets.size() == 1
                              ? QStringLiteral("Speed limit for this download")
                              : QStringLiteral("Speed limit for %1 downloads").arg(targets.size());
    QPointer<DownloadsController> guard(&controller);
    // The dialog starts from the clicked item's limit, even when the selection holds downloads
    // with other limits.
    openSpeedLimitDialog(context, item.speed_limit, title, true,
                         [guard, targets = std::move(targets)](std::optional<std::int64_t> limit) {
                             // An empty limit means the dialog was cancelled; that, or a destroyed
                             // controller, leaves every target unchanged.
                             if (guard && limit) {
                                 guard->setSpeedLimit(targets, *limit);
                             }
                         });
}

}  // namespace

std::vector<ItemMenuEntry> itemMenuEntries(const DownloadItem& item, bool filesBusy) {
    const DownloadStatus s = item.status;
    const bool completed = s == DownloadStatus::completed;
    // Rename, move and change address also need no file work in progress on the item.
    const bool idle = DownloadsController::isIdle(item) && !filesBusy;
    std::vector<ItemMenuEntry> entries;
    auto add = [&](bool shown, ItemMenuAction action, QString text) {
        if (shown) {
            entries.push_back({false, action, std::move(text)});
        }
    };
    // A divider carries a placeholder action; its divider flag stops showItemMenu from turning it
    // into an action.
    auto divider = [&] {
        entries.push_back({true, ItemMenuAction::open, {}});
    };

    add(completed, ItemMenuAction::open, QStringLiteral("Open"));
    add(true, ItemMenuAction::folder, QStringLiteral("Show in folder"));
    // Pause covers running, queued and retry-pending downloads; a retry-pending failure therefore
    // gets Pause and Resume side by side.
    add(s == DownloadStatus::downloading || s == DownloadStatus::queued || retryPending(item),
        ItemMenuAction::pause, QStringLiteral("Pause"));
    add(s == DownloadStatus::paused || s == DownloadStatus::scheduled ||
            s == DownloadStatus::failed,
        ItemMenuAction::resume,
        s == DownloadStatus::scheduled ? QStringLiteral("Start now") : QStringLiteral("Resume"));
    add(DownloadsController::isSchedulable(item), ItemMenuAction::schedule,
        QStringLiteral("Add to schedule"));
    add(s == DownloadStatus::scheduled, ItemMenuAction::unschedule,
        QStringLiteral("Remove from schedule"));
    // A limit of 1 or more shows in the label; 0 or below gives the plain "Speed limit…".
    add(!completed, ItemMenuAction::limit,
        item.speed_limit >= 1
            ? QStringLiteral("Speed limit (") + formatSpeed(item.speed_limit) + QStringLiteral(")…")
            : QStringLiteral("Speed limit…"));
    // Download again is blocked while the item converts, while file work runs, and for a failure
    // whose retry is still due.
    add(!item.converting && !filesBusy &&
            (completed || s == DownloadStatus::paused || s == DownloadStatus::scheduled ||
             (s == DownloadStatus::failed && !item.retry_at)),
        ItemMenuAction::restart, QStringLiteral("Download again"));
    // Show in folder, Copy URL and Remove always appear, so neither divider ends up first, last or
    // next to the other.
    divider();
    add(idle, ItemMenuAction::rename, QStringLiteral("Rename…"));
    add(idle, ItemMenuAction::move, QStringLiteral("Move to folder…"));
    add(idle && !completed, ItemMenuAction::url, QStringLiteral("Change address…"));
    add(completed, ItemMenuAction::checksum, QStringLiteral("Checksum…"));
    add(true, ItemMenuAction::copy, QStringLiteral("Copy URL"));
    divider();
    add(true, ItemMenuAction::remove, QStringLiteral("Remove…"));
    return entries;
}

void runItemMenuAction(QWidget* context, DownloadsController& controller, const DownloadItem& item,
                       ItemMenuAction action) {
    switch (action) {
        case ItemMenuAction::open:
            openFile(fullPath(item));
            return;
        case ItemMenuAction::folder:
            showInFolder(fullPath(item));
            return;
        case ItemMenuAction::pause:
            controller.toggle(item);
            return;
        case ItemMenuAction::resume: {
            // "Resume" resumes, also while an automatic retry is pending (where a toggle would
            // pause): the controller resumes a failed download that has no retry due.
            DownloadItem resumed = item;
            // Works on a copy, so the record the menu captured keeps its retry time.
            if (resumed.status == DownloadStatus::failed) {
                resumed.retry_at.reset();
            }
            controller.toggle(resumed);
            return;
        }
        case ItemMenuAction::restart:
            controller.restart(item);
            return;
        case ItemMenuAction::schedule:
            // Applies to every schedulable item in the selection, not only the one under the menu.
            controller.setScheduled(selectedWhere(controller, &DownloadsController::isSchedulable),
                                    true);
            return;
        case ItemMenuAction::unschedule:
            controller.setScheduled(selectedWhere(controller,
                                                  [](const DownloadItem& i) {
                                                      return i.status == DownloadStatus::scheduled;
                                                  }),
                                    false);
            return;
        case ItemMenuAction::limit:
            limitSelected(context, controller, item);
            return;
        case ItemMenuAction::rename:
            showRenameDialog(context, controller, item);
            return;
        case ItemMenuAction::move:
            // Passes the whole selection; chooseMoveFolder keeps only the idle items among it.
            chooseMoveFolder(context, controller, controller.selectedItems());
            return;
        case ItemMenuAction::url:
            showChangeUrlDialog(context, controller, item);
            return;
        case ItemMenuAction::checksum:
            showChecksumDialog(context, item);
            return;
        case ItemMenuAction::copy:
            QGuiApplication::clipboard()->setText(qstr(item.url));
            return;
        case ItemMenuAction::remove:
            // Removal is confirmed for the whole current selection, not only the clicked item.
            confirmRemove(context, controller, controller.selectedItems());
            return;
    }
}

QMenu* showItemMenu(QWidget* context, DownloadsController& controller, const DownloadItem& item,
                    const QPoint& globalPos) {
    auto* menu = new QMenu(context);
    menu->setObjectName(QStringLiteral("itemMenu"));
    // Gone once it closes, whether an entry was chosen or the menu was dismissed; the deferred
    // delete waits until the chosen action has returned.
    QObject::connect(menu, &QMenu::aboutToHide, menu, &QObject::deleteLater);
    QPointer<QWidget> owner(context);
    QPointer<DownloadsController> guard(&controller);
    // The entries and the record the actions use are those of the moment the menu opened.
    auto snapshot = std::make_shared<const DownloadItem>(item);
    // Any file work on the item counts as busy, which hides the file-changing entries.
    for (const auto& entry : itemMenuEntries(item, controller.fileWork(item.id).has_value())) {
        if (entry.divider) {
            menu->addSeparator();
            continue;
        }
        QAction* action = menu->addAction(entry.text);
        // The action's data holds its ItemMenuAction as an int.
        action->setData(static_cast<int>(entry.action));
        // The menu is the connection's context, so the handler goes away with the menu.
        QObject::connect(action, &QAction::triggered, menu,
                         [owner, guard, snapshot, chosen = entry.action] {
                             // Only while the screen that opened the menu is still there.
                             if (owner && guard) {
                                 const DownloadItem record = *snapshot;
                                 runItemMenuAction(owner, *guard, record, chosen);
                             }
                         });
    }
    // popup returns at once; the returned menu deletes itself once hidden, so callers must not
    // keep the pointer past that point.
    menu->popup(globalPos);
    return menu;
}

}  // namespace quillmar::ui
