#pragma once
// DesktopShell: the UI's binding to the desktop. It sizes and places the main window within
// the screen, keeps the tray icon with its menu, shows notifications (the desktop's own, else
// the tray's), turns the window's close request into hide-to-tray or the quit sequence, and
// owns that one quit sequence. Without a system tray to come back from (a desktop with no
// StatusNotifier host), hiding becomes minimising. UI thread only.

#include <QFuture>
#include <QMainWindow>
#include <QMargins>
#include <QObject>
#include <QPointer>
#include <QRect>
#include <QString>
#include <QSystemTrayIcon>

#include <functional>
#include <memory>

#include "app/src/api/api_error.hpp"

class QMenu;

namespace quillmar::ui {

class DesktopNotifications;
class WindowFrame;

class DesktopShell : public QObject {
    Q_OBJECT

  public:
    using CloseToTray = std::function<bool()>;
    using EngineShutdown = std::function<QFuture<ApiResult<void>>()>;

    static constexpr int windowWidth = 1180;
    static constexpr int windowHeight = 720;
    static constexpr int minimumWidth = 960;
    static constexpr int minimumHeight = 560;

    // `shutdownEngine` is awaited by the quit sequence; empty: the engine's `shutdown`.
    DesktopShell(QMainWindow* window, CloseToTray closeToTray, EngineShutdown shutdownEngine = {},
                 QObject* parent = nullptr);
    ~DesktopShell() override;

    // Window options, close interception, tray icon and menu, notifications. The window gets
    // its size and minimum, each cut to the screen's available area (a small or scaled screen),
    // centred in that area. Shows and focuses the window unless `startHidden`; started hidden
    // without a tray, the window shows minimised.
    void init(bool startHidden);

    // Whether the desktop shows tray icons; asked at each use, as a tray host may come and go.
    std::function<bool()> trayAvailable = &QSystemTrayIcon::isSystemTrayAvailable;

    // Shows, restores and focuses the window.
    void showWindow();
    // The close request: hide to the tray (minimise without one) while `closeToTray` says so,
    // else quit.
    void onWindowClose();
    // The quit sequence, once: hide, await the engine's shutdown, remove the tray icon, stop
    // intercepting the close, destroy the window. `quitFinished` follows the last step.
    void quit();
    // The completion notification: the desktop's notification service's when the session bus
    // has one, the tray's message otherwise. A click on it shows the window.
    void notify(const QString& text);

    bool quitting() const { return quitting_; }
    QWidget* window() const { return window_; }
    QSystemTrayIcon* trayIcon() const { return tray_.get(); }
    QMenu* trayMenu() const { return menu_.get(); }

    // The tray menu's actions by key ("show", "quit").
    void onMenuItem(const QString& key);

  signals:
    void quitFinished();

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void onTrayActivated(QSystemTrayIcon::ActivationReason reason);
    void placeOnScreen();
    void fitInto(const QRect& area, const QMargins& deviceFrame);
    void fitFramed();
    void showTrayMessage(const QString& title, const QString& text);
    // Out of sight: hidden to the tray, or minimised when there is no tray to come back from.
    void putAway();
    void finishQuit();

    // Kept as a QWidget: the filter still sees events while the main window is torn down.
    QPointer<QWidget> window_;
    CloseToTray closeToTray_;
    EngineShutdown shutdownEngine_;
    bool quitting_ = false;
    bool interceptClose_ = false;
    WindowFrame* frame_ = nullptr;
    // The frame (device pixels) the window was last fitted with.
    QMargins fittedFrame_;
    DesktopNotifications* notices_ = nullptr;
    std::unique_ptr<QMenu> menu_;
    std::unique_ptr<QSystemTrayIcon> tray_;
};

// Opens the folder holding `path` with the file selected, through the file manager's service on
// the session bus; `xdg-open` on the folder when the bus has none or the file is gone. Returns at
// once: whether the file is there is looked at off the window's thread, and `looked` runs on the
// window's thread when that look has ended. Not awaited; the program's own failures are not
// reported, but a missing xdg-open is, in the main window's message bar (noDesktopOpenerText).
void showInFolder(const QString& path, std::function<void()> looked = {});
// Opens the file (or a folder) with its associated program through `xdg-open`; not awaited,
// reported as showInFolder.
void openFile(const QString& path);
// What the message bar says when there is no xdg-open to open files and folders with.
QString noDesktopOpenerText();

}  // namespace quillmar::ui
