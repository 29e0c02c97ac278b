#pragma once
// IncomingCoordinator: turns requests from outside the window (the browser's requests from the
// engine, a link the person has just copied) into the add dialog, one at a time and in arrival
// order, and sends each browser request's answer back to the engine. UI thread only.

#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>

#include "app/src/api/records.hpp"
#include "app/src/api/stream.hpp"

namespace quillmar::ui {

class DesktopShell;
class DownloadsController;
class Navigator;

class IncomingCoordinator : public QObject {
    Q_OBJECT

  public:
    using Respond = std::function<void(std::int64_t requestId, IncomingReply reply)>;

    static constexpr int clipboardIntervalMs = 1500;

    IncomingCoordinator(DownloadsController* controller, Navigator* navigator, DesktopShell* shell,
                        QObject* parent = nullptr);

    // Follows the engine's browser requests (which starts its pipe server) and starts the
    // clipboard watcher. Neither is ever stopped.
    void start();

    // One request from either source.
    void enqueue(const IncomingRequest& request);
    // One look at the clipboard.
    void checkClipboard();

    bool busy() const { return busy_; }
    std::size_t pending() const { return queue_.size(); }
    const std::optional<QString>& lastClipboard() const { return lastClipboard_; }

    // The answer to a browser request; empty: the engine's `respondIncoming`.
    Respond respond;

  private:
    void pump();
    void answer(const IncomingRequest& request, IncomingReply reply);

    QPointer<DownloadsController> controller_;
    QPointer<Navigator> navigator_;
    QPointer<DesktopShell> shell_;
    std::deque<IncomingRequest> queue_;
    bool busy_ = false;
    std::optional<QString> lastClipboard_;
    bool clipboardPrimed_ = false;
    Subscription subscription_;
    QTimer clipboardTimer_;
};

}  // namespace quillmar::ui
