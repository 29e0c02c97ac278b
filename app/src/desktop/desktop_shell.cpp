#include "app/src/desktop/desktop_shell.hpp"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QCursor>
#include <QDialog>
#include <QFileInfo>
#include <QFutureWatcher>
#include <QGuiApplication>
#include <QMenu>
#include <QProcess>
#include <QScreen>

#include <utility>
#include <vector>

#include "app/src/api/engine_calls.hpp"
#include "app/src/api/off_thread.hpp"
#include "app/src/desktop/desktop_bus.hpp"
#include "app/src/desktop/product_logo.hpp"
#include "app/src/desktop/window_frame.hpp"
#include "app/src/ui/dialog_placement.hpp"
#include "app/src/ui/home_page.hpp"

namespace quillmar::ui {

namespace {

const QString productName = QStringLiteral("Quillmar");

// The visible dialogs over `window`, the ones opened last first (a picker before its dialog).
std::vector<QPointer<QDialog>> openDialogs(QWidget* window) {
    std::vector<QPointer<QDialog>> open;
    const auto dialogs = window->findChildren<QDialog*>();
    for (auto it = dialogs.rbegin(); it != dialogs.rend(); ++it) {
        if ((*it)->isVisible()) {
            open.emplace_back(*it);
        }
    }
    return open;
}

}  // namespace

DesktopShell::DesktopShell(QMainWindow* window, CloseToTray closeToTray,
                           EngineShutdown shutdownEngine, QObject* parent)
    : QObject(parent)
    , window_(window)
    , closeToTray_(std::move(closeToTray))
    , shutdownEngine_(std::move(shutdownEngine)) {
    if (!shutdownEngine_) {
        shutdownEngine_ = [] {
            return api::shutdown();
        };
    }
}

DesktopShell::~DesktopShell() {
    if (window_) {
        window_->removeEventFilter(this);
    }
}

void DesktopShell::init(bool startHidden) {
    if (window_->isFullScreen()) {
        window_->showNormal();
    }
    window_->setWindowState(window_->windowState() &
                            ~(Qt::WindowMaximized | Qt::WindowMinimized | Qt::WindowFullScreen));
    frame_ = new WindowFrame(window_, this);
    connect(frame_, &WindowFrame::changed, this, [this] {
        if (window_ && window_->isVisible()) {
            fitFramed();
        }
    });
    placeOnScreen();
    window_->setWindowTitle(productName);
    QGuiApplication::setWindowIcon(productIcon());
    // Before the first showing, which may bring the frame to fit in.
    window_->installEventFilter(this);
    if (!startHidden) {
        showWindow();
    } else {
        putAway();
    }
    interceptClose_ = true;

    menu_ = std::make_unique<QMenu>();
    QAction* show = menu_->addAction(QStringLiteral("Open Quillmar"));
    menu_->addSeparator()->setEnabled(false);
    QAction* quitAction = menu_->addAction(QStringLiteral("Quit"));
    connect(show, &QAction::triggered, this, [this] { onMenuItem(QStringLiteral("show")); });
    connect(quitAction, &QAction::triggered, this, [this] { onMenuItem(QStringLiteral("quit")); });

    notices_ = new DesktopNotifications(this);
    connect(notices_, &DesktopNotifications::activated, this, &DesktopShell::showWindow);
    connect(notices_, &DesktopNotifications::refused, this, &DesktopShell::showTrayMessage);

    tray_ = std::make_unique<QSystemTrayIcon>();
    tray_->setIcon(productIcon());
    tray_->setToolTip(productName);
    tray_->setContextMenu(menu_.get());
    connect(tray_.get(), &QSystemTrayIcon::activated, this, &DesktopShell::onTrayActivated);
    connect(tray_.get(), &QSystemTrayIcon::messageClicked, this, &DesktopShell::showWindow);
    tray_->show();
}

void DesktopShell::placeOnScreen() {
    // The display under the pointer, else the primary one.
    QScreen* screen = QGuiApplication::screenAt(QCursor::pos());
    if (screen == nullptr) {
        screen = QGuiApplication::primaryScreen();
    }
    if (screen == nullptr) {
        window_->resize(windowWidth, windowHeight);
        window_->setMinimumSize(minimumWidth, minimumHeight);
        return;
    }
    fitInto(screen->availableGeometry(), frame_->deviceMargins());
}

void DesktopShell::fitInto(const QRect& area, const QMargins& deviceFrame) {
    const ScreenScale scale = frame_->scale();
    const QRect fitted =
        fittedWindowRect(QSize(windowWidth, windowHeight), deviceFrame, area, scale);
    // The minimum first: the size is never set below it.
    window_->setMinimumSize(
        fittedWindowRect(QSize(minimumWidth, minimumHeight), deviceFrame, area, scale).size());
    if (deviceFrame.isNull()) {
        // Not framed yet: placed by its frame's corner, wherever the frame will reach.
        window_->resize(fitted.size());
        window_->move(fitted.topLeft());
        return;
    }
    // Framed: placed by the window inside the frame, which the window manager then keeps
    // where it is put, and which does not depend on Qt's idea of the frame being current.
    window_->setGeometry(fitted);
}

void DesktopShell::fitFramed() {
    // Placed before the window system framed it, the frame may reach past the screen by its
    // title bar; whenever the frame the window manager draws is known anew (it may be told in
    // steps, and may change with the desktop's theme while the window stays put), the window
    // is fitted again when the frame no longer fits. A window the person moves keeps its
    // frame, and so its place.
    const QMargins frame = frame_->deviceMargins();
    QScreen* screen = window_->screen();
    if (frame.isNull() || frame == fittedFrame_ || screen == nullptr) {
        return;
    }
    fittedFrame_ = frame;
    const QRect area = screen->availableGeometry();
    if (!frameFits(frame_->deviceGeometry(), frame, area, frame_->scale())) {
        fitInto(area, frame);
    }
}

void DesktopShell::showWindow() {
    if (!window_) {
        return;
    }
    window_->show();
    window_->setWindowState((window_->windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    window_->raise();
    window_->activateWindow();
}

void DesktopShell::onWindowClose() {
    if (closeToTray_ && closeToTray_()) {
        putAway();
        return;
    }
    quit();
}

void DesktopShell::putAway() {
    if (!window_) {
        return;
    }
    if (trayAvailable && trayAvailable()) {
        window_->hide();
        return;
    }
    // A hidden window without a tray icon could only come back by starting the program again.
    window_->showMinimized();
}

void DesktopShell::quit() {
    if (quitting_) {
        return;
    }
    quitting_ = true;
    if (window_) {
        window_->hide();
        // Nothing may still be asked of the person, nor act on an engine that is stopping. Each
        // dialog's owner hears of the close now, while the engine still answers (a browser's
        // request left open then stays with the browser).
        for (const QPointer<QDialog>& dialog : openDialogs(window_)) {
            if (dialog) {
                dialog->close();
            }
        }
    }
    auto* watcher = new QFutureWatcher<ApiResult<void>>(this);
    connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher] {
        watcher->deleteLater();
        const ApiResult<void> result = watcher->result();
        if (!result) {
            // The engine could not stop cleanly; the program still ends, since a hidden window
            // without a tray icon could never be reached again.
            reportUncaught(result.error());
        }
        finishQuit();
    });
    watcher->setFuture(shutdownEngine_());
}

void DesktopShell::finishQuit() {
    if (tray_) {
        tray_->hide();
    }
    interceptClose_ = false;
    if (window_) {
        window_->removeEventFilter(this);
        window_->deleteLater();
    }
    emit quitFinished();
}

void DesktopShell::notify(const QString& text) {
    const QString title = QStringLiteral("Download complete");
    // The desktop's own notice where it has one; the tray draws its own balloon at best.
    if (notices_ == nullptr || !notices_->show(title, text)) {
        showTrayMessage(title, text);
    }
}

void DesktopShell::showTrayMessage(const QString& title, const QString& text) {
    if (tray_) {
        tray_->showMessage(title, text, QSystemTrayIcon::Information);
    }
}

void DesktopShell::onMenuItem(const QString& key) {
    if (key == QLatin1String("show")) {
        showWindow();
    } else if (key == QLatin1String("quit")) {
        quit();
    }
}

void DesktopShell::onTrayActivated(QSystemTrayIcon::ActivationReason reason) {
    // A left click (Trigger) shows the window; the context menu is Qt's on the right button.
    if (reason == QSystemTrayIcon::Trigger) {
        showWindow();
    }
}

bool DesktopShell::eventFilter(QObject* watched, QEvent* event) {
    const QEvent::Type type = event->type();
    if (watched == window_ &&
        (type == QEvent::Show || type == QEvent::Move || type == QEvent::Resize) &&
        window_->isVisible()) {
        fitFramed();
    }
    if (watched == window_ && interceptClose_ && type == QEvent::Close) {
        event->ignore();
        onWindowClose();
        return true;
    }
    return QObject::eventFilter(watched, event);
}

namespace {

// Shown in the main window's message bar; without a main window there is nobody to tell.
void tellPerson(const QString& text) {
    for (QWidget* window : QApplication::topLevelWidgets()) {
        if (window->findChild<HomePage*>() != nullptr) {
            showSnackBar(window, text);
            return;
        }
    }
}

// Opens a file or folder with the desktop's program for it. xdg-open is only recommended by the
// package: without it nothing would open and nothing would say why.
void openWithDesktop(const QString& target) {
    if (!QProcess::startDetached(QStringLiteral("xdg-open"), {target})) {
        tellPerson(noDesktopOpenerText());
    }
}

}  // namespace

QString noDesktopOpenerText() {
    return QStringLiteral("Cannot open it: xdg-open was not found. Install the xdg-utils package.");
}

void showInFolder(const QString& path, std::function<void()> looked) {
    const QFileInfo info(path);
    const QString file = info.absoluteFilePath();
    const QString folder = info.absolutePath();
    // Whether the file is there is asked off the window's thread: its disk may have stopped
    // answering. Only a file manager selects the file; xdg-open opens the folder that holds (or
    // would hold) it.
    offThread<bool>(
        QCoreApplication::instance(), [file] { return QFileInfo::exists(file); },
        [file, folder, looked = std::move(looked)](bool exists) {
            if (looked) {
                looked();
            }
            if (exists && showItemInFileManager(file, [folder] { openWithDesktop(folder); })) {
                return;
            }
            openWithDesktop(folder);
        });
}

void openFile(const QString& path) {
    openWithDesktop(path);
}

}  // namespace quillmar::ui
