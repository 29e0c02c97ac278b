/*
 * Queues the add dialog for requests from the engine and from the clipboard, so that only one
 * dialog is open at a time. Each request goes through enqueue onto a queue. pump takes requests in
 * order and, while a dialog is open, busy_ holds the rest back until the dialog's completion
 * answers its request, clears busy_ and pumps again. Answers go through `respond` when it is set,
 * otherwise to the engine; clipboard offers carry id 0 and get no answer. Until start is called,
 * neither source delivers anything.
 */
#include "app/src/incoming/incoming_coordinator.hpp"

#include <QClipboard>
#include <QGuiApplication>

#include <algorithm>

#include "app/src/api/engine_calls.hpp"
#include "app/src/controller/downloads_controller.hpp"
#include "app/src/desktop/desktop_shell.hpp"
#include "app/src/desktop/navigator.hpp"
#include "app/src/format/format.hpp"

namespace quillmar::ui {

IncomingCoordinator::IncomingCoordinator(DownloadsController* controller, Navigator* navigator,
                                         DesktopShell* shell, QObject* parent)
    : QObject(parent), controller_(controller), navigator_(navigator), shell_(shell) {
    clipboardTimer_.setInterval(clipboardIntervalMs);
    connect(&clipboardTimer_, &QTimer::timeout, this, &IncomingCoordinator::checkClipboard);
}

void IncomingCoordinator::start() {
    // Every browser request passes through enqueue, which handles show_window at once instead of
    // queueing it.
    subscription_ = api::watchIncoming().listen(
        this, [this](const IncomingRequest& request) { enqueue(request); });
    clipboardTimer_.start();
}

void IncomingCoordinator::enqueue(const IncomingRequest& request) {
    if (request.kind == IncomingKind::show_window) {
        // The engine has already answered the pipe; this only brings the window forward.
        if (shell_) {
            shell_->showWindow();
        }
        return;
    }
    queue_.push_back(request);
    pump();
}

void IncomingCoordinator::pump() {
    // A dialog is open: the request waits in the queue, and that dialog's completion pumps again.
    if (busy_) {
        return;
    }
    busy_ = true;
    while (!queue_.empty()) {
        // The request is copied before the pop, because pop_front destroys the front element.
        const IncomingRequest request = queue_.front();
        queue_.pop_front();
        if (shell_ && shell_->quitting()) {
            // The program is ending and asks nobody: the browser downloads the file itself.
            answer(request, IncomingReply::use_browser);
            continue;
        }
        if (shell_) {
            shell_->showWindow();
        }
        QWidget* context = navigator_ ? navigator_->context() : nullptr;
        if (context == nullptr || !navigator_->showAddDialog) {
            // Nothing to ask the person with: the browser downloads the file itself.
            answer(request, IncomingReply::use_browser);
            continue;
        }
        AddDialogRequest dialog{QString::fromStdString(request.url),
                                request.file_name
                                    ? std::optional(QString::fromStdString(*request.file_name))
                                    : std::nullopt,
                                request.headers, request.browser_can_download};
        // The completion may come after this object is gone; the QPointer makes it do nothing
        // then.
        QPointer<IncomingCoordinator> self(this);
        navigator_->showAddDialog(context, controller_, dialog,
                                  [self, request](IncomingReply reply) {
                                      if (!self) {
                                          return;
                                      }
                                      self->answer(request, reply);
                                      // busy_ must be cleared before pumping again, or pump would
                                      // return at once and the queue would stall.
                                      self->busy_ = false;
                                      self->pump();
                                  });
        // The dialog's completion goes on with the rest of the queue.
        return;
    }
    // Reached only when the queue has emptied without any dialog being opened.
    busy_ = false;
}

void IncomingCoordinator::answer(const IncomingRequest& request, IncomingReply reply) {
    if (request.id == 0) {
        return;  // a clipboard offer expects no answer
    }
    if (respond) {
        respond(request.id, reply);
        return;
    }
    // A failed answer is reported, not retried.
    if (auto result = api::respondIncoming(request.id, reply); !result) {
        reportUncaught(result.error());
    }
}

void IncomingCoordinator::checkClipboard() {
    // While a dialog is open the clipboard is not read and lastClipboard_ is left as it was, so a
    // link copied meanwhile still counts as new at the first check after the dialog closes.
    if (busy_) {
        return;
    }
    const QClipboard* clipboard = QGuiApplication::clipboard();
    if (clipboard == nullptr) {
        return;
    }
    const QString raw = clipboard->text().trimmed();
    const std::optional<QString> text = raw.isEmpty() ? std::nullopt : std::optional(raw);
    if (!clipboardPrimed_) {
        // What was on the clipboard at start is never offered.
        clipboardPrimed_ = true;
        lastClipboard_ = text;
        return;
    }
    // Only a change counts: an empty clipboard, or the same text seen again, offers nothing.
    if (!text || text == lastClipboard_) {
        return;
    }
    // The text is remembered before the setting and navigator checks, so a link copied while
    // monitoring was off, or while the navigator could go back, is never offered later.
    lastClipboard_ = text;
    if (!controller_ || !controller_->settings().monitor_clipboard) {
        return;
    }
    if (navigator_ && navigator_->canGoBack()) {
        return;
    }
    if (!looksLikeUrl(*text) || !hasDownloadableExtension(*text)) {
        return;
    }
    const std::string url = text->toStdString();
    const auto& items = controller_->items();
    // A link already in the download list is not offered again; the comparison is on the exact URL
    // text.
    if (std::any_of(items.begin(), items.end(),
                    [&](const DownloadItem& item) { return item.url == url; })) {
        return;
    }
    IncomingRequest request;
    // Id 0 marks a clipboard offer, which answer never sends to the engine.
    request.id = 0;
    request.kind = IncomingKind::download;
    request.url = url;
    request.browser_can_download = false;
    enqueue(request);
}

}  // namespace quillmar::ui
