#pragma once
// The desktop's own services on the session bus: notifications (org.freedesktop.Notifications)
// and the file manager (org.freedesktop.FileManager1). Each is used only while the bus has it,
// running or startable on demand; otherwise the callers fall back to the tray's message and to
// xdg-open. UI thread only.

#include <QObject>
#include <QSet>
#include <QString>

#include <functional>

namespace quillmar::ui {

// Whether the session bus has a service of this name, running or startable on demand. False
// without a session bus.
bool sessionServiceAvailable(const QString& name);

class DesktopNotifications : public QObject {
    Q_OBJECT

  public:
    explicit DesktopNotifications(QObject* parent = nullptr);

    // Hands a notification to the desktop's service, clicking it activates `activated`. False
    // when the bus has no notification service: the caller shows it some other way.
    bool show(const QString& title, const QString& body);

  signals:
    // The person clicked one of ours.
    void activated();
    // The service refused a notification that show() handed over.
    void refused(const QString& title, const QString& body);

  private slots:
    void onActionInvoked(uint id, const QString& actionKey);
    void onClosed(uint id, uint reason);

  private:
    // Ours that the service still shows; its signals reach every client of the bus.
    QSet<uint> shown_;
};

// Asks the file manager to show `file` (an absolute path) selected in its folder. False when
// the bus has no file manager service; `refused` runs when the service answers with an error.
bool showItemInFileManager(const QString& file, std::function<void()> refused);

}  // namespace quillmar::ui
