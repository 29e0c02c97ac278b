// The desktop shell on a real main window (offscreen, a desktop-sized screen, no session bus):
// window options, the tray menu, the close request with and without close-to-tray (and without
// a tray at all), and the one quit sequence; the logo and icon font the build ships.

#include <gtest/gtest.h>

#include <QAction>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFontDatabase>
#include <QIcon>
#include <QImage>
#include <QMainWindow>
#include <QMenu>
#include <QPointer>
#include <QPromise>
#include <QSignalSpy>

#include <cmath>
#include <cstdlib>

#include "app/src/desktop/desktop_shell.hpp"
#include "app/src/desktop/navigator.hpp"
#include "app/src/desktop/product_logo.hpp"
#include "app/src/desktop/quillmar_app.hpp"
#include "app/src/desktop/window_frame.hpp"
#include "app/tests/desktop/offscreen_screen.hpp"

namespace quillmar::ui {
namespace {

const testing::OffscreenScreen screen("desktop-screen", 1920, 1080, "1");
// Whatever session the tests run in, the desktop's notification service is not reached.
const bool noSessionBus = qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent");

QFuture<ApiResult<void>> finished() {
    QPromise<ApiResult<void>> promise;
    promise.start();
    promise.addResult(ApiResult<void>{});
    promise.finish();
    return promise.future();
}

void spin(const std::function<bool()>& done) {
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < 5000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
}

// A desktop with a tray unless `withTray` is false; then the platform's own answer holds (the
// offscreen platform has no tray).
struct ShellFixture {
    explicit ShellFixture(bool closeToTray = true, bool withTray = true) : toTray(closeToTray) {
        window = new QMainWindow;
        shell = std::make_unique<DesktopShell>(
            window, [this] { return toTray; },
            [this] {
                ++shutdowns;
                return finished();
            });
        if (withTray) {
            shell->trayAvailable = [] {
                return true;
            };
        }
    }
    ~ShellFixture() { delete window.data(); }

    bool toTray;
    int shutdowns = 0;
    QPointer<QMainWindow> window;
    std::unique_ptr<DesktopShell> shell;
};

TEST(DesktopShell, InitSetsTheWindowAndTrayAndHonoursStartHidden) {
    for (const bool hidden : {true, false}) {
        SCOPED_TRACE(hidden ? "start hidden" : "shown");
        ShellFixture f;
        f.shell->init(hidden);
        EXPECT_EQ(f.window->size(), QSize(1180, 720));
        EXPECT_EQ(f.window->minimumSize(), QSize(960, 560));
        EXPECT_EQ(f.window->windowTitle(), "Quillmar");
        EXPECT_EQ(f.window->isVisible(), !hidden);

        ASSERT_NE(f.shell->trayIcon(), nullptr);
        EXPECT_EQ(f.shell->trayIcon()->toolTip(), "Quillmar");
        EXPECT_FALSE(f.shell->trayIcon()->icon().isNull());
        const auto actions = f.shell->trayMenu()->actions();
        ASSERT_EQ(actions.size(), 3);
        EXPECT_EQ(actions[0]->text(), "Open Quillmar");
        EXPECT_TRUE(actions[1]->isSeparator());
        EXPECT_FALSE(actions[1]->isEnabled());
        EXPECT_EQ(actions[2]->text(), "Quit");

        // The tray's "Open Quillmar" brings a hidden window back.
        actions[0]->trigger();
        EXPECT_TRUE(f.window->isVisible());
    }
}

TEST(DesktopShell, CloseHidesToTheTrayOnlyWhileTheSettingSaysSo) {
    ShellFixture f(true);
    f.shell->init(false);
    QSignalSpy quitDone(f.shell.get(), &DesktopShell::quitFinished);

    EXPECT_FALSE(f.window->close());
    EXPECT_FALSE(f.window->isVisible());
    EXPECT_FALSE(f.shell->quitting());
    EXPECT_EQ(f.shutdowns, 0);

    // The setting is read at each close.
    f.shell->showWindow();
    f.toTray = false;
    f.window->close();
    EXPECT_TRUE(f.shell->quitting());
    spin([&] { return !f.window; });
    EXPECT_EQ(f.window, nullptr);
    EXPECT_EQ(f.shutdowns, 1);
    EXPECT_EQ(quitDone.count(), 1);
    EXPECT_FALSE(f.shell->trayIcon()->isVisible());
}

TEST(DesktopShell, WithoutATrayTheWindowIsMinimisedInsteadOfHidden) {
    if (QSystemTrayIcon::isSystemTrayAvailable()) {
        GTEST_SKIP() << "this desktop shows tray icons";
    }
    // Started for the tray: in the task bar, minimised.
    ShellFixture f(true, false);
    f.shell->init(true);
    EXPECT_TRUE(f.window->isVisible());
    EXPECT_TRUE(f.window->isMinimized());

    // Closed with close-to-tray on: minimised again, still running.
    f.shell->showWindow();
    EXPECT_FALSE(f.window->isMinimized());
    EXPECT_FALSE(f.window->close());
    EXPECT_TRUE(f.window->isVisible());
    EXPECT_TRUE(f.window->isMinimized());
    EXPECT_FALSE(f.shell->quitting());
    EXPECT_EQ(f.shutdowns, 0);

    // A tray that turns up later is used from the next close on.
    f.shell->showWindow();
    f.shell->trayAvailable = [] {
        return true;
    };
    f.window->close();
    EXPECT_FALSE(f.window->isVisible());
    EXPECT_FALSE(f.shell->quitting());
}

TEST(DesktopShell, TheQuitSequenceRunsOnceHoweverOftenItIsAskedFor) {
    ShellFixture f(false);
    f.shell->init(false);
    QSignalSpy quitDone(f.shell.get(), &DesktopShell::quitFinished);

    f.shell->trayMenu()->actions()[2]->trigger();  // "Quit"
    EXPECT_FALSE(f.window->isVisible());           // hidden before the engine is awaited
    f.shell->quit();
    f.window->close();
    f.shell->onMenuItem(QStringLiteral("quit"));
    spin([&] { return !f.window; });
    QCoreApplication::processEvents();
    EXPECT_EQ(f.shutdowns, 1);
    EXPECT_EQ(quitDone.count(), 1);
}

TEST(DesktopShell, ANotificationClickBringsTheWindowBack) {
    ShellFixture f;
    f.shell->init(true);
    f.shell->notify(QStringLiteral("file.zip"));
    EXPECT_FALSE(f.window->isVisible());
    emit f.shell->trayIcon()->messageClicked();
    EXPECT_TRUE(f.window->isVisible());
    // A left click on the icon does the same; the context menu leaves the window alone.
    f.window->hide();
    emit f.shell->trayIcon()->activated(QSystemTrayIcon::Context);
    EXPECT_FALSE(f.window->isVisible());
    emit f.shell->trayIcon()->activated(QSystemTrayIcon::Trigger);
    EXPECT_TRUE(f.window->isVisible());
}

TEST(DesktopShell, ScreenshotOfTheMainWindow) {
    ShellFixture f;
    Navigator navigator;
    auto* root = new QuillmarApp(nullptr, &navigator, &navigator);
    f.window->setCentralWidget(root);
    navigator.setRoot(f.window);
    f.shell->init(false);
    navigator.showMessage(QStringLiteral("Quillmar is ready"));
    QCoreApplication::processEvents();
    const QImage shot = f.window->grab().toImage();
    EXPECT_EQ(shot.size() / shot.devicePixelRatio(), QSize(1180, 720));
    const QString path =
        QDir(QStringLiteral(QUILLMAR_TEST_WORK_DIR)).filePath(QStringLiteral("main_window.png"));
    EXPECT_TRUE(shot.save(path));
    EXPECT_EQ(navigator.currentMessage(), "Quillmar is ready");
}

// A window fitted into a screen given in device pixels, at whole and fractional scales, with a
// frame of a few pixels and a title bar: in device pixels, as Qt rounds logical ones, the frame
// lies on the screen and takes nearly all of it (or the wanted size, centred).
TEST(WindowFit, TheFrameStaysOnTheScreenToTheDevicePixel) {
    struct Case {
        QRect screen;     // device pixels; its corner is the same in logical ones
        QRect available;  // device pixels, inside the screen
        qreal ratio;
        QMargins frame;  // device pixels
        QSize wanted;    // logical
    };
    const QMargins openbox(1, 20, 1, 5);
    const QSize large(4000, 4000);
    const Case cases[] = {
        {{0, 0, 1600, 1000}, {0, 0, 1600, 1000}, 1.0, openbox, large},
        {{0, 0, 1600, 1000}, {0, 0, 1600, 1000}, 2.0, openbox, large},
        {{0, 0, 1600, 1000}, {0, 0, 1600, 1000}, 1.5, openbox, large},
        {{0, 0, 1600, 1000}, {0, 0, 1600, 1000}, 1.75, openbox, large},
        {{0, 0, 1600, 1000}, {0, 0, 1600, 1000}, 3.0, openbox, large},
        {{0, 0, 1366, 768}, {0, 0, 1366, 768}, 1.25, QMargins(3, 37, 3, 3), large},
        // A panel along the top, and a second screen beside the first.
        {{0, 0, 1600, 1000}, {0, 27, 1600, 973}, 1.5, openbox, large},
        {{1600, 0, 2560, 1440}, {1600, 0, 2560, 1410}, 1.75, openbox, large},
        // Room to spare: the wanted size, centred.
        {{0, 0, 2560, 1440}, {0, 0, 2560, 1440}, 1.5, openbox, QSize(1180, 720)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "ratio " << c.ratio << ", screen " << c.screen.width()
                                          << "x" << c.screen.height() << " at " << c.screen.x());
        const QPoint origin = c.screen.topLeft();
        const auto logical = [&](int device) {
            return qRound(device / c.ratio);
        };
        const auto device = [&](int logicalValue) {
            return qRound(logicalValue * c.ratio);
        };
        // The available area as Qt shows it: offset from the screen's corner and size, each
        // rounded.
        const QPoint offset = c.available.topLeft() - origin;
        const QRect area(origin + QPoint(logical(offset.x()), logical(offset.y())),
                         QSize(logical(c.available.width()), logical(c.available.height())));
        const ScreenScale scale{origin, c.ratio};
        const QRect fitted = fittedWindowRect(c.wanted, c.frame, area, scale);
        const QPoint at = fitted.topLeft() - origin;
        const QRect shown(origin + QPoint(device(at.x()), device(at.y())),
                          QSize(device(fitted.width()), device(fitted.height())));
        const QRect frame = shown.marginsAdded(c.frame);
        EXPECT_TRUE(c.available.contains(frame))
            << frame.x() << "," << frame.y() << " " << frame.width() << "x" << frame.height();
        EXPECT_TRUE(frameFits(shown, c.frame, area, scale));
        if (c.wanted == large) {
            const int slack = static_cast<int>(std::ceil(3 * c.ratio));
            EXPECT_GE(frame.width(), c.available.width() - slack);
            EXPECT_GE(frame.height(), c.available.height() - slack);
        } else {
            EXPECT_EQ(fitted.size(), c.wanted);
            EXPECT_LE(std::abs(frame.center().x() - c.available.center().x()), 2 * c.ratio);
            EXPECT_LE(std::abs(frame.center().y() - c.available.center().y()), 2 * c.ratio);
        }
        // One device pixel further, and it would not fit.
        EXPECT_FALSE(frameFits(shown.translated(0, -(frame.top() - c.available.top()) - 1), c.frame,
                               area, scale));
    }
}

TEST(ProductLogo, TheBuildShipsTheLogoAndTheIconFontAndTheUiShowsThatLogo) {
    const QDir assets(QStringLiteral(QUILLMAR_DIST_DIR "/data/assets"));
    const QImage logo(assets.filePath(QStringLiteral("icon.png")));
    ASSERT_FALSE(logo.isNull());
    EXPECT_EQ(logo.size(), QSize(256, 256));
    // The desktop icon's drawing: a rounded square in the brand gradient, a white arrow.
    EXPECT_EQ(qAlpha(logo.pixel(0, 0)), 0);
    const QColor gradient = logo.pixelColor(40, 216);
    EXPECT_EQ(gradient.alpha(), 255);
    EXPECT_GT(gradient.blue(), gradient.red());
    EXPECT_EQ(logo.pixelColor(128, 100), QColor(Qt::white));

    // Loaded from there, not drawn.
    const QImage shown = productIcon(assets.path()).pixmap(64).toImage();
    EXPECT_EQ(shown, QIcon(assets.filePath(QStringLiteral("icon.png"))).pixmap(64).toImage());
    EXPECT_NE(shown, productIcon(QString()).pixmap(64).toImage());

    const int font = QFontDatabase::addApplicationFont(
        assets.filePath(QStringLiteral("MaterialIcons-Regular.ttf")));
    EXPECT_EQ(QFontDatabase::applicationFontFamilies(font), QStringList{"Material Icons"});
}

TEST(Navigator, MessagesAreDroppedWithoutARootView) {
    Navigator navigator;
    navigator.showMessage(QStringLiteral("lost"));
    EXPECT_TRUE(navigator.currentMessage().isEmpty());
    EXPECT_FALSE(navigator.canGoBack());
}

}  // namespace
}  // namespace quillmar::ui
