#pragma once
// DesktopShell: the UI's binding to the desktop. It sizes and places the main window, keeps the
// tray icon with its menu, shows notifications through the tray, turns the window's close
// request into hide-to-tray or the quit sequence, and owns that one quit sequence. Without a
// system tray to come back from (a desktop with no StatusNotifier host), hiding becomes
// minimising. UI thread only.

#include <QFuture>
#include <QMainWindow>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QSystemTrayIcon>

#include <functional>
#include <memory>

#include "app/src/api/api_error.hpp"

class QMenu;

namespace quillmar::ui {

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

    // Window options, close interception, tray icon and menu. Shows and focuses the window
    // unless `startHidden`; started hidden without a tray, the window shows minimised.
    void init(bool startHidden);

    // Where data/assets is looked up for the tray icon; set before init.
    QString programFolder;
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
    // The completion notification; a click on it shows the window.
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
    void centre();
    // Out of sight: hidden to the tray, or minimised when there is no tray to come back from.
    void putAway();
    void finishQuit();

    // Kept as a QWidget: the filter still sees events while the main window is torn down.
    QPointer<QWidget> window_;
    CloseToTray closeToTray_;
    EngineShutdown shutdownEngine_;
    bool quitting_ = false;
    bool interceptClose_ = false;
    std::unique_ptr<QMenu> menu_;
    std::unique_ptr<QSystemTrayIcon> tray_;
};

// The tray icon: data/assets/tray_icon.png beside the program when present, else a drawn mark.
QIcon trayIconFor(const QString& programFolder);

// Opens the folder holding `path` with the file selected where the file manager allows it
// (`xdg-open` on the folder otherwise). Not awaited; failures are not reported.
void showInFolder(const QString& path);
// Opens the file with its associated program. Not awaited; failures are not reported.
void openFile(const QString& path);

}  // namespace quillmar::ui
