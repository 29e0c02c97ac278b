#include "app/src/desktop/desktop_shell.hpp"

#include <QAction>
#include <QCloseEvent>
#include <QCursor>
#include <QDialog>
#include <QDir>
#include <QFileInfo>
#include <QFutureWatcher>
#include <QGuiApplication>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QProcess>
#include <QScreen>

#include <vector>

#include "app/src/api/engine_calls.hpp"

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
    window_->resize(windowWidth, windowHeight);
    centre();
    window_->setMinimumSize(minimumWidth, minimumHeight);
    window_->setWindowTitle(productName);
    if (!startHidden) {
        showWindow();
    } else {
        putAway();
    }

    interceptClose_ = true;
    window_->installEventFilter(this);

    menu_ = std::make_unique<QMenu>();
    QAction* show = menu_->addAction(QStringLiteral("Open Quillmar"));
    menu_->addSeparator()->setEnabled(false);
    QAction* quitAction = menu_->addAction(QStringLiteral("Quit"));
    connect(show, &QAction::triggered, this, [this] { onMenuItem(QStringLiteral("show")); });
    connect(quitAction, &QAction::triggered, this, [this] { onMenuItem(QStringLiteral("quit")); });

    tray_ = std::make_unique<QSystemTrayIcon>();
    tray_->setIcon(trayIconFor(programFolder));
    tray_->setToolTip(productName);
    tray_->setContextMenu(menu_.get());
    connect(tray_.get(), &QSystemTrayIcon::activated, this, &DesktopShell::onTrayActivated);
    connect(tray_.get(), &QSystemTrayIcon::messageClicked, this, &DesktopShell::showWindow);
    tray_->show();
}

void DesktopShell::centre() {
    // The display under the pointer, else the primary one.
    QScreen* screen = QGuiApplication::screenAt(QCursor::pos());
    if (screen == nullptr) {
        screen = QGuiApplication::primaryScreen();
    }
    if (screen == nullptr) {
        return;
    }
    QRect frame(QPoint(), window_->size());
    frame.moveCenter(screen->availableGeometry().center());
    window_->move(frame.topLeft());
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
    if (tray_) {
        tray_->showMessage(QStringLiteral("Download complete"), text, QSystemTrayIcon::Information);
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
    if (watched == window_ && interceptClose_ && event->type() == QEvent::Close) {
        event->ignore();
        onWindowClose();
        return true;
    }
    return QObject::eventFilter(watched, event);
}

QIcon trayIconFor(const QString& programFolder) {
    const QString asset = QDir(programFolder).filePath(QStringLiteral("data/assets/tray_icon.png"));
    if (!programFolder.isEmpty() && QFileInfo::exists(asset)) {
        return QIcon(asset);
    }
    QPixmap pixmap(36, 36);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setBrush(QColor(0x3b, 0x6e, 0xf5));
    painter.setPen(Qt::NoPen);
    painter.drawEllipse(2, 2, 32, 32);
    painter.setBrush(Qt::white);
    const QPolygon arrow({QPoint(12, 14), QPoint(24, 14), QPoint(18, 24)});
    painter.drawPolygon(arrow);
    painter.drawRect(16, 7, 4, 8);
    painter.end();
    return QIcon(pixmap);
}

void showInFolder(const QString& path) {
    // xdg-open has no "select"; the folder that holds (or would hold) the file is opened.
    const QString folder = QFileInfo(path).absolutePath();
    QProcess::startDetached(QStringLiteral("xdg-open"), {folder});
}

void openFile(const QString& path) {
    QProcess::startDetached(QStringLiteral("xdg-open"), {path});
}

}  // namespace quillmar::ui
