// The main window under a real X server and window manager (Xvfb and openbox, started and stopped
// by the test), on a small screen at whole and fractional scales: the window manager's frame,
// title bar included, fits the screen to the device pixel, not only the window inside it, also
// when the frame changes after the window is shown; and so does the frame of a dialog nearly as
// tall as the screen, each time it is opened. The windows run in a child process of this
// program on the X server (the tests' own process runs offscreen).

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDialog>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QMainWindow>
#include <QProcess>
#include <QPromise>
#include <QRegularExpression>
#include <QScreen>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <QtGui/qguiapplication_platform.h>

#include <sys/prctl.h>
#include <xcb/xcb.h>

#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "app/src/controller/downloads_controller.hpp"
#include "app/src/desktop/desktop_shell.hpp"
#include "app/src/desktop/navigator.hpp"
#include "app/src/desktop/quillmar_app.hpp"
#include "app/src/ui/batch_dialog.hpp"
#include "app/tests/ui/ui_test_support.hpp"

namespace quillmar::ui {
namespace {

using test_support::waitFor;

const char* const childVariable = "QUILLMAR_WINDOW_MANAGER_CHILD";

std::string describe(const QRect& r) {
    return std::to_string(r.width()) + "x" + std::to_string(r.height()) + " at " +
           std::to_string(r.x()) + "," + std::to_string(r.y());
}

// A program the test started, ended by its own id when the test is done, or by the system
// when the test process itself dies first (a time limit, a crash).
class Started {
  public:
    Started() {
        process_.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
    }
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

// The window's frame as the X server has it, in device pixels: where the window manager put the
// window, grown by the frame it says it draws (_NET_FRAME_EXTENTS).
struct ServerView {
    QRect frame;
    QMargins extents;
    QRect screen;
};

xcb_atom_t internAtom(xcb_connection_t* connection, const char* name) {
    const xcb_intern_atom_cookie_t cookie =
        xcb_intern_atom(connection, 0, static_cast<uint16_t>(std::strlen(name)), name);
    std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> reply(
        xcb_intern_atom_reply(connection, cookie, nullptr), &std::free);
    return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
}

std::optional<ServerView> serverView(const QWidget& window) {
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    if (x11 == nullptr || window.internalWinId() == 0) {
        return std::nullopt;
    }
    xcb_connection_t* connection = x11->connection();
    const auto id = static_cast<xcb_window_t>(window.internalWinId());
    const xcb_screen_t* root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
    std::unique_ptr<xcb_translate_coordinates_reply_t, decltype(&std::free)> place(
        xcb_translate_coordinates_reply(
            connection, xcb_translate_coordinates(connection, id, root->root, 0, 0), nullptr),
        &std::free);
    std::unique_ptr<xcb_get_geometry_reply_t, decltype(&std::free)> size(
        xcb_get_geometry_reply(connection, xcb_get_geometry(connection, id), nullptr), &std::free);
    const xcb_atom_t extentsAtom = internAtom(connection, "_NET_FRAME_EXTENTS");
    std::unique_ptr<xcb_get_property_reply_t, decltype(&std::free)> extents(
        xcb_get_property_reply(
            connection, xcb_get_property(connection, 0, id, extentsAtom, XCB_ATOM_CARDINAL, 0, 4),
            nullptr),
        &std::free);
    if (!place || !size || !extents || extents->format != 32 || extents->value_len != 4) {
        return std::nullopt;
    }
    const auto* lrtb = static_cast<const uint32_t*>(xcb_get_property_value(extents.get()));
    const QRect client(place->dst_x, place->dst_y, size->width, size->height);
    const QMargins frame(static_cast<int>(lrtb[0]), static_cast<int>(lrtb[2]),
                         static_cast<int>(lrtb[1]), static_cast<int>(lrtb[3]));
    return ServerView{client.marginsAdded(frame), frame,
                      QRect(0, 0, root->width_in_pixels, root->height_in_pixels)};
}

std::string describe(const std::optional<ServerView>& view) {
    return view ? "frame " + describe(view->frame) + " on " + describe(view->screen)
                : std::string("no frame");
}

// Until the frame on the server has stayed put for a while.
std::optional<ServerView> settled(const QWidget& window) {
    std::optional<ServerView> last = serverView(window);
    QElapsedTimer still;
    still.start();
    waitFor(
        [&] {
            const std::optional<ServerView> now = serverView(window);
            if (now.has_value() != last.has_value() || (now && now->frame != last->frame)) {
                last = now;
                still.restart();
            }
            return still.elapsed() > 1500;
        },
        15000);
    return last;
}

// On the screen, and as large as it allows: within three of Qt's pixels on each axis (a size in
// Qt's pixels is a multiple of the scale in device pixels).
void expectFits(const std::optional<ServerView>& view, qreal ratio, const char* when) {
    ASSERT_TRUE(view.has_value()) << when;
    EXPECT_TRUE(view->screen.contains(view->frame)) << when << ": " << describe(view);
    const int slack = static_cast<int>(std::ceil(3 * ratio));
    EXPECT_GE(view->frame.width(), view->screen.width() - slack) << when << ": " << describe(view);
    EXPECT_GE(view->frame.height(), view->screen.height() - slack)
        << when << ": " << describe(view);
}

const char* const configVariable = "QUILLMAR_WINDOW_MANAGER_CONFIG";

// The window manager draws its title in `points`: its configuration file is rewritten and it
// is told to read it again.
void setTitleSize(const QString& config, int points) {
    QFile file(config);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    QString text = QString::fromUtf8(file.readAll());
    file.close();
    static const QRegularExpression activeTitle(
        QStringLiteral("(<font place=\"ActiveWindow\">\\s*<name>[^<]*</name>\\s*<size>)\\d+"));
    ASSERT_TRUE(text.contains(activeTitle));
    text.replace(activeTitle, QStringLiteral("\\1") + QString::number(points));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(text.toUtf8());
    file.close();
    ASSERT_EQ(QProcess::execute(QStringLiteral("openbox"), {QStringLiteral("--reconfigure")}), 0);
}

void ignoreMessages(const QString&) {}

// The main window as the start-up shows it, with a tray to close to.
struct MainWindow {
    MainWindow() {
        window.setCentralWidget(new QuillmarApp(&controller, &navigator, &navigator));
        shell.trayAvailable = [] {
            return true;
        };
        shell.init(false);
    }
    DownloadsController controller{ignoreMessages};
    QMainWindow window;
    Navigator navigator;
    DesktopShell shell{&window, [] { return true; },
                       [] {
                           QPromise<ApiResult<void>> promise;
                           promise.start();
                           promise.addResult(ApiResult<void>{});
                           promise.finish();
                           return promise.future();
                       }};
};

// In the child, on the X server: the main window as the start-up shows it; then the window
// manager's title grows; then the window goes to the tray and comes back.
void framedWindowFitsTheScreen() {
    MainWindow main;
    QMainWindow& window = main.window;
    DesktopShell& shell = main.shell;
    const qreal ratio = window.devicePixelRatioF();
    ASSERT_TRUE(waitFor([&] {
        const auto view = serverView(window);
        return view && view->frame != QRect(window.geometry().topLeft() * ratio,
                                            window.geometry().size() * ratio);
    })) << "never framed";
    expectFits(settled(window), ratio, "at start");

    // A frame that grows without moving the window inside it (a desktop that applies its
    // theme after the program has started).
    const int title = serverView(window)->extents.top();
    setTitleSize(qEnvironmentVariable(configVariable), 18);
    ASSERT_TRUE(waitFor([&] {
        const auto view = serverView(window);
        return view && view->extents.top() > title;
    })) << "the title did not grow";
    expectFits(settled(window), ratio, "after the title grew");

    // Closed to the tray and opened again: the window manager places the window anew.
    window.close();
    ASSERT_TRUE(waitFor([&] { return !window.isVisible(); }));
    shell.showWindow();
    ASSERT_TRUE(waitFor([&] { return window.isVisible(); }));
    expectFits(settled(window), ratio, "shown again");
}

// In the child: the batch dialog, nearly as tall as a small scaled screen, opened several times
// over the main window. Each dialog is a new window, placed before the window manager has framed
// it; its whole frame, title bar included, lies on the screen every time.
void dialogFramesStayOnTheScreen() {
    MainWindow main;
    QMainWindow& window = main.window;
    DownloadsController& controller = main.controller;
    const qreal ratio = window.devicePixelRatioF();
    ASSERT_TRUE(waitFor([&] {
        const auto view = serverView(window);
        return view && !view->extents.isNull();
    })) << "never framed";
    settled(window);

    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        showBatchDialog(&window, controller,
                        QStringLiteral("https://example.com/a.zip\nhttps://example.com/b.zip"));
        QDialog* dialog = nullptr;
        ASSERT_TRUE(waitFor([&] {
            dialog = test_support::visibleWindow<BatchDialog>();
            const auto view = dialog != nullptr ? serverView(*dialog) : std::nullopt;
            return view && !view->extents.isNull();
        })) << "never framed";
        const auto view = settled(*dialog);
        ASSERT_TRUE(view.has_value());
        EXPECT_TRUE(view->screen.contains(view->frame))
            << describe(view) << ", window " << describe(view->frame.marginsRemoved(view->extents))
            << "; Qt has the frame " << describe(dialog->frameGeometry()) << " at scale " << ratio;
        dialog->reject();
        ASSERT_TRUE(waitFor([&] { return test_support::visibleWindow<BatchDialog>() == nullptr; }));
    }
}

class ChildTest : public ::testing::Test {
  public:
    explicit ChildTest(void (*body)()) : body_(body) {}
    void TestBody() override { body_(); }

  private:
    void (*body_)();
};

// Known to the child only, so that a listing of this program's tests does not show them.
bool registerChild(const char* name, void (*body)()) {
    return ::testing::RegisterTest("WindowManagerChild", name, nullptr, nullptr, __FILE__, __LINE__,
                                   [body]() -> ::testing::Test* { return new ChildTest(body); }) !=
           nullptr;
}
[[maybe_unused]] const bool childRegistered =
    qEnvironmentVariableIsSet(childVariable) &&
    registerChild("TheFramedWindowFitsTheScreen", framedWindowFitsTheScreen) &&
    registerChild("DialogFramesStayOnTheScreen", dialogFramesStayOnTheScreen);

// Starts Xvfb with a screen of `size` ("1600x1000") and, at each of `scales`, openbox on it and
// this program's child test `childTest` there.
void runOnXServer(const char* size, const std::vector<const char*>& scales, const char* childTest) {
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
         QStringLiteral("0"), QString::fromLatin1(size) + QStringLiteral("x24"),
         QStringLiteral("-nolisten"), QStringLiteral("tcp"), QStringLiteral("-noreset")});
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
    QTemporaryDir marks;
    ASSERT_TRUE(marks.isValid());
    const QString config = marks.filePath(QStringLiteral("rc.xml"));
    environment.insert(QString::fromLatin1(configVariable), config);

    // At each scale, a window manager of its own with its usual title, and the child: this
    // program on the X server, running only the one test.
    for (const char* scale : scales) {
        SCOPED_TRACE(std::string(size) + " at scale " + scale);
        QFile::remove(config);
        ASSERT_TRUE(QFile::copy(QStringLiteral("/etc/xdg/openbox/rc.xml"), config));
        QFile::setPermissions(config, QFile::ReadOwner | QFile::WriteOwner);
        // openbox manages the screen within a moment; a window mapped before would be placed
        // by nobody. It runs its start-up command once it manages the screen.
        const QString ready = marks.filePath(QStringLiteral("openbox-ready-") + scale);
        Started openbox;
        openbox.process().setProcessEnvironment(environment);
        openbox.process().setProcessChannelMode(QProcess::MergedChannels);
        openbox.process().start(QStringLiteral("openbox"),
                                {QStringLiteral("--config-file"), config,
                                 QStringLiteral("--startup"), QStringLiteral("touch ") + ready});
        ASSERT_TRUE(openbox.process().waitForStarted(10000));
        ASSERT_TRUE(waitFor([&] { return QFileInfo::exists(ready); }, 20000))
            << openbox.process().readAll().toStdString();

        QProcessEnvironment childEnvironment = environment;
        childEnvironment.insert(QString::fromLatin1(childVariable), QStringLiteral("1"));
        childEnvironment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        childEnvironment.insert(QStringLiteral("QT_SCALE_FACTOR"), QString::fromLatin1(scale));
        Started child;
        child.process().setProcessEnvironment(childEnvironment);
        child.process().setProcessChannelMode(QProcess::MergedChannels);
        child.process().start(QCoreApplication::applicationFilePath(),
                              {QStringLiteral("--gtest_filter=WindowManagerChild.") +
                               QString::fromLatin1(childTest)});
        ASSERT_TRUE(child.process().waitForFinished(120000));
        const QString output = QString::fromLocal8Bit(child.process().readAll());
        EXPECT_EQ(child.process().exitCode(), 0) << output.toStdString();
        EXPECT_TRUE(output.contains(QStringLiteral("[  PASSED  ] 1 test"))) << output.toStdString();
    }
}

// TheFramedWindowFitsTheScreen at whole and fractional scales.
TEST(WindowManager, TheFrameFitsASmallScaledScreen) {
    if (!qEnvironmentVariableIsEmpty(childVariable)) {
        return;  // the child runs only its own part
    }
    runOnXServer("1600x1000", {"2", "1.5", "1.75", "3"}, "TheFramedWindowFitsTheScreen");
}

// DialogFramesStayOnTheScreen on screens that the batch dialog nearly fills, at whole and
// fractional scales; each screen a test of its own, for time.
struct DialogScreen {
    const char* size;
    std::vector<const char*> scales;
};

void PrintTo(const DialogScreen& screen, std::ostream* out) {
    *out << screen.size;
}

class DialogOnScreen : public ::testing::TestWithParam<DialogScreen> {};

TEST_P(DialogOnScreen, ItsTitleBarStaysOnTheScreen) {
    if (!qEnvironmentVariableIsEmpty(childVariable)) {
        return;
    }
    runOnXServer(GetParam().size, GetParam().scales, "DialogFramesStayOnTheScreen");
}

INSTANTIATE_TEST_SUITE_P(WindowManager, DialogOnScreen,
                         ::testing::Values(DialogScreen{"1280x720", {"2", "1.5"}},
                                           DialogScreen{"960x540", {"1.5"}}),
                         [](const ::testing::TestParamInfo<DialogScreen>& screen) {
                             return std::string("Screen") + screen.param.size;
                         });

}  // namespace
}  // namespace quillmar::ui
