// The main window under a real X server and window manager (Xvfb and openbox, started and stopped
// by the test), on a small screen at scale 2: the window manager's frame, title bar included,
// fits the screen, not only the window inside it. The window runs in a child process of this
// program on the X server (the tests' own process runs offscreen).

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QGuiApplication>
#include <QMainWindow>
#include <QProcess>
#include <QPromise>
#include <QScreen>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <csignal>

#include "app/src/controller/downloads_controller.hpp"
#include "app/src/desktop/desktop_shell.hpp"
#include "app/src/desktop/navigator.hpp"
#include "app/src/desktop/quillmar_app.hpp"
#include "app/tests/ui/ui_test_support.hpp"

namespace quillmar::ui {
namespace {

using test_support::waitFor;

const char* const childVariable = "QUILLMAR_WINDOW_MANAGER_CHILD";

std::string describe(const QRect& r) {
    return std::to_string(r.width()) + "x" + std::to_string(r.height()) + " at " +
           std::to_string(r.x()) + "," + std::to_string(r.y());
}

// A program the test started, ended by its own id when the test is done.
class Started {
  public:
    ~Started() { stop(); }
    QProcess& process() { return process_; }
    void stop() {
        if (process_.state() != QProcess::NotRunning) {
            ::kill(static_cast<pid_t>(process_.processId()), SIGTERM);
            if (!process_.waitForFinished(5000)) {
                process_.kill();
                process_.waitForFinished(5000);
            }
        }
    }

  private:
    QProcess process_;
};

// In the child, on the X server: the main window as the start-up shows it.
void framedWindowFitsTheScreen() {
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    ASSERT_EQ(area.size(), QSize(800, 500)) << "1600x1000 at scale 2";
    DownloadsController controller([](const QString&) {});
    QMainWindow window;
    Navigator navigator;
    window.setCentralWidget(new QuillmarApp(&controller, &navigator, &navigator));
    DesktopShell shell(
        &window, [] { return true; },
        [] {
            QPromise<ApiResult<void>> promise;
            promise.start();
            promise.addResult(ApiResult<void>{});
            promise.finish();
            return promise.future();
        });
    shell.trayAvailable = [] {
        return true;
    };
    shell.init(false);
    // Framed by the window manager, and settled: the frame stays put for a while.
    ASSERT_TRUE(waitFor([&] { return !(window.frameGeometry() == window.geometry()); }));
    const auto settle = [&] {
        QRect last = window.frameGeometry();
        QElapsedTimer still;
        still.start();
        waitFor(
            [&] {
                if (window.frameGeometry() != last) {
                    last = window.frameGeometry();
                    still.restart();
                }
                return still.elapsed() > 1500;
            },
            15000);
    };
    const auto expectFits = [&] {
        const QRect frame = window.frameGeometry();
        EXPECT_TRUE(area.contains(frame))
            << "frame " << describe(frame) << ", window " << describe(window.geometry());
        // As large as the screen allows.
        EXPECT_GE(frame.width(), area.width() - 2) << describe(frame);
        EXPECT_GE(frame.height(), area.height() - 2) << describe(frame);
    };
    settle();
    expectFits();
}

class ChildTest : public ::testing::Test {
  public:
    void TestBody() override { framedWindowFitsTheScreen(); }
};

// Known to the child only, so that a listing of this program's tests does not show it.
[[maybe_unused]] const bool childRegistered =
    qEnvironmentVariableIsSet(childVariable) &&
    ::testing::RegisterTest("WindowManagerChild", "TheFramedWindowFitsTheScreen", nullptr, nullptr,
                            __FILE__, __LINE__,
                            []() -> ::testing::Test* { return new ChildTest; }) != nullptr;

// Starts Xvfb (1600x1000) and openbox on it, and runs TheFramedWindowFitsTheScreen there at
// scale 2.
TEST(WindowManager, TheFrameFitsASmallScaledScreen) {
    if (!qEnvironmentVariableIsEmpty(childVariable)) {
        return;  // the child runs only its own part
    }
    for (const char* program : {"Xvfb", "openbox"}) {
        ASSERT_FALSE(QStandardPaths::findExecutable(QString::fromLatin1(program)).isEmpty())
            << program << " is missing (scripts/install-deps installs it)";
    }
    // The X server picks a free display and writes its number on the descriptor given.
    Started xvfb;
    xvfb.process().setProcessChannelMode(QProcess::SeparateChannels);
    xvfb.process().start(
        QStringLiteral("Xvfb"),
        {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"),
         QStringLiteral("0"), QStringLiteral("1600x1000x24"), QStringLiteral("-nolisten"),
         QStringLiteral("tcp")});
    ASSERT_TRUE(xvfb.process().waitForStarted(10000));
    ASSERT_TRUE(waitFor([&] { return xvfb.process().canReadLine(); }, 20000))
        << xvfb.process().readAllStandardError().toStdString();
    const QString display =
        QLatin1Char(':') + QString::fromLatin1(xvfb.process().readLine().trimmed());

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("DISPLAY"), display);
    // No session bus: nothing may start one for the child (its notifications go nowhere).
    environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"),
                       QStringLiteral("unix:path=/nonexistent"));
    // openbox manages the screen within a moment; a window mapped before would be placed by
    // nobody. It runs its start-up command once it manages the screen.
    QTemporaryDir marks;
    ASSERT_TRUE(marks.isValid());
    const QString ready = marks.filePath(QStringLiteral("openbox-ready"));
    Started openbox;
    openbox.process().setProcessEnvironment(environment);
    openbox.process().setProcessChannelMode(QProcess::MergedChannels);
    openbox.process().start(QStringLiteral("openbox"),
                            {QStringLiteral("--startup"), QStringLiteral("touch ") + ready});
    ASSERT_TRUE(openbox.process().waitForStarted(10000));
    ASSERT_TRUE(waitFor([&] { return QFileInfo::exists(ready); }, 20000))
        << openbox.process().readAll().toStdString();

    // The child: this program, on the X server at scale 2, running only the window's test.
    environment.insert(QString::fromLatin1(childVariable), QStringLiteral("1"));
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    environment.insert(QStringLiteral("QT_SCALE_FACTOR"), QStringLiteral("2"));
    Started child;
    child.process().setProcessEnvironment(environment);
    child.process().setProcessChannelMode(QProcess::MergedChannels);
    child.process().start(QCoreApplication::applicationFilePath(),
                          {QStringLiteral("--gtest_filter=WindowManagerChild.*")});
    ASSERT_TRUE(child.process().waitForFinished(120000));
    const QString output = QString::fromLocal8Bit(child.process().readAll());
    EXPECT_EQ(child.process().exitCode(), 0) << output.toStdString();
    EXPECT_TRUE(output.contains(QStringLiteral("[  PASSED  ] 1 test"))) << output.toStdString();
}

}  // namespace
}  // namespace quillmar::ui
