// The start-up sequence in process against the real engine library, with its own HOME and XDG
// folders: the order of the steps, "--tray", and what the window shows. Until the engine's
// manager is wired in, the manager step fails and the window shows that error instead.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QMainWindow>
#include <QPointer>
#include <QTemporaryDir>
#include <QTextEdit>

#include <filesystem>
#include <string>

#include "app/src/api/engine_lib.hpp"
#include "app/src/controller/downloads_controller.hpp"
#include "app/src/desktop/app_startup.hpp"
#include "app/src/desktop/desktop_shell.hpp"
#include "app/src/desktop/quillmar_app.hpp"
#include "app/tests/desktop/offscreen_screen.hpp"

namespace quillmar::ui {
namespace {

const testing::OffscreenScreen screen("desktop-screen", 1920, 1080, "1");

// The text the window shows in place of the home page after a failed start.
QString shownError(QuillmarApp* root) {
    const auto texts = root->findChildren<QTextEdit*>(QStringLiteral("homeText"));
    return texts.size() == 1 ? texts[0]->toPlainText() : QStringLiteral("<no single text>");
}

TEST(AppStartup, TheTrayFlagIsOnlyAWholeArgument) {
    struct Case {
        QStringList arguments;
        bool tray;
    };
    const Case cases[] = {
        {{}, false},           {{"--tray"}, true},   {{"--other", "--tray"}, true},
        {{"--tray=1"}, false}, {{"x--tray"}, false}, {{"--TRAY"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments.join(' ').toStdString());
        EXPECT_EQ(AppStartup::trayFlag(c.arguments), c.tray);
    }
}

TEST(AppStartup, RunsItsStepsInOrderAndHonoursTray) {
    QTemporaryDir home;
    ASSERT_TRUE(home.isValid());
    QDir(home.path()).mkpath(QStringLiteral("run"));
    QFile::setPermissions(home.filePath(QStringLiteral("run")),
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    qputenv("HOME", home.path().toUtf8());
    qputenv("XDG_DATA_HOME", home.filePath(QStringLiteral("data")).toUtf8());
    qputenv("XDG_CONFIG_HOME", home.filePath(QStringLiteral("config")).toUtf8());
    qputenv("XDG_RUNTIME_DIR", home.filePath(QStringLiteral("run")).toUtf8());
    qputenv("XDG_DOWNLOAD_DIR", home.filePath(QStringLiteral("dl")).toUtf8());

    QPointer<QMainWindow> window = new QMainWindow;
    StartupOptions options;
    options.arguments = {QStringLiteral("--tray")};
    options.window = window;
    options.engine.libraryFolder = QStringLiteral(QUILLMAR_BRIDGE_DIR);
    AppStartup startup(options);
    bool done = false;
    QObject::connect(&startup, &AppStartup::finished, [&] { done = true; });
    startup.run();
    QElapsedTimer timer;
    timer.start();
    while (!done && timer.elapsed() < 20000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    ASSERT_TRUE(done);
    EXPECT_TRUE(QFileInfo(home.filePath(QStringLiteral("data/tolvex/Quillmar"))).isDir());

    const QStringList head{"engine", "dataFolder", "instance", "downloadsFolder", "initManager"};
    ASSERT_GE(startup.steps().size(), head.size());
    EXPECT_EQ(startup.steps().mid(0, head.size()), head);
    ASSERT_NE(startup.shell(), nullptr);
    EXPECT_EQ(window->size(), QSize(1180, 720));

    if (startup.outcome() == StartupOutcome::running) {
        const QStringList rest{"appearance", "controller", "browser", "shell",
                               "incoming",   "power",      "root"};
        EXPECT_EQ(startup.steps().mid(head.size(), rest.size()), rest);
        // Started for the tray: hidden there, or minimised on a desktop without one (as the
        // offscreen platform is).
        if (QSystemTrayIcon::isSystemTrayAvailable()) {
            EXPECT_FALSE(window->isVisible());
        } else {
            EXPECT_TRUE(window->isVisible());
            EXPECT_TRUE(window->isMinimized());
        }
        EXPECT_TRUE(startup.shell()->trayIcon()->isVisible());
        EXPECT_TRUE(startup.error().isEmpty());
    } else {
        // A failed start stops at its step and says why in a visible window.
        ASSERT_EQ(startup.outcome(), StartupOutcome::failed);
        EXPECT_FALSE(startup.error().isEmpty());
        EXPECT_EQ(startup.steps().size(), head.size());
        EXPECT_TRUE(window->isVisible());
        ASSERT_NE(startup.root(), nullptr);
        EXPECT_EQ(shownError(startup.root()), startup.error());
    }
    QCoreApplication::processEvents();
    window->grab().save(QDir(QStringLiteral(QUILLMAR_TEST_WORK_DIR))
                            .filePath(QStringLiteral("startup_window.png")));

    startup.requestQuit();
    timer.restart();
    while (window && timer.elapsed() < 20000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    EXPECT_EQ(window, nullptr);
    EXPECT_TRUE(startup.shell()->quitting());
}

// Folders whose names are not valid UTF-8 (Linux allows any byte but "/" and NUL). The engine
// takes its folders as UTF-8 text, so such a folder must neither be handed over under a lossy
// name (the engine would make a second folder with U+FFFD in it) nor half made.
class OddFolders : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(temp.isValid());
        root = QFile::encodeName(temp.path()).toStdString();
        std::filesystem::create_directories(root / "run");
        std::filesystem::permissions(root / "run", std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::replace);
        qputenv("XDG_CONFIG_HOME", (root / "config").c_str());
        qputenv("XDG_RUNTIME_DIR", (root / "run").c_str());
        qunsetenv("XDG_DOWNLOAD_DIR");
        // No xdg-user-dir: the Downloads folder is the one in the home folder.
        qputenv("PATH", "/nonexistent");
    }

    // Runs the start-up to its end.
    void run() {
        window = new QMainWindow;
        StartupOptions options;
        options.arguments = {QStringLiteral("--tray")};
        options.window = window;
        options.engine.libraryFolder = QStringLiteral(QUILLMAR_BRIDGE_DIR);
        options.engineAlreadyOpen = EngineLib::instance().isInitialized();
        startup = std::make_unique<AppStartup>(options);
        bool done = false;
        QObject::connect(startup.get(), &AppStartup::finished, [&] { done = true; });
        startup->run();
        QElapsedTimer timer;
        timer.start();
        while (!done && timer.elapsed() < 20000) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        }
        ASSERT_TRUE(done);
    }

    void TearDown() override {
        if (startup) {
            startup->requestQuit();
            QElapsedTimer timer;
            timer.start();
            while (window && timer.elapsed() < 20000) {
                QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            }
        }
    }

    QTemporaryDir temp;
    std::filesystem::path root;
    QPointer<QMainWindow> window;
    std::unique_ptr<AppStartup> startup;
};

TEST_F(OddFolders, ADataFolderThatIsNotUtf8StopsTheStartUpAndMakesNothing) {
    qputenv("HOME", (root / "home").c_str());
    qputenv("XDG_DATA_HOME", (root / "data-\xff").c_str());
    run();
    EXPECT_EQ(startup->outcome(), StartupOutcome::failed);
    EXPECT_TRUE(startup->error().startsWith(QStringLiteral("The data folder ")))
        << startup->error().toStdString();
    EXPECT_TRUE(startup->error().contains(QStringLiteral("not valid UTF-8")));
    EXPECT_EQ(shownError(startup->root()), startup->error());
    EXPECT_FALSE(std::filesystem::exists(root / "data-\xff"));
    EXPECT_FALSE(std::filesystem::exists(root / "data-\xef\xbf\xbd"));
}

TEST_F(OddFolders, ADownloadsFolderThatIsNotUtf8GivesWayToTheOneInTheDataFolder) {
    qputenv("HOME", (root / "home-\xff").c_str());
    qputenv("XDG_DATA_HOME", (root / "data").c_str());
    run();
    ASSERT_EQ(startup->outcome(), StartupOutcome::running) << startup->error().toStdString();
    const std::filesystem::path data = root / "data" / "tolvex" / "Quillmar";
    EXPECT_TRUE(std::filesystem::exists(data / "quillmar.db"));
    ASSERT_NE(startup->controller(), nullptr);
    EXPECT_EQ(startup->controller()->settings().download_dir, (data / "Downloads").string());
    EXPECT_FALSE(std::filesystem::exists(root / "home-\xef\xbf\xbd"));
}

// An engine error comes with its causes, one per line: the window shows them all, as the person
// needs them to set things right.
TEST_F(OddFolders, AFailedStartShowsTheWholeErrorInTheWindow) {
    qputenv("HOME", (root / "home").c_str());
    qputenv("XDG_DATA_HOME", (root / "data").c_str());
    // The database file's place is taken by a folder.
    std::filesystem::create_directories(root / "data" / "tolvex" / "Quillmar" / "quillmar.db");
    run();
    ASSERT_EQ(startup->outcome(), StartupOutcome::failed);
    const QString error = startup->error();
    EXPECT_TRUE(error.startsWith(QStringLiteral("opening ")) && error.contains("quillmar.db"))
        << error.toStdString();
    EXPECT_TRUE(error.contains(QStringLiteral("\nCaused by:\n"))) << error.toStdString();
    // Its kind and a call stack are for the log.
    EXPECT_FALSE(error.contains(QStringLiteral("Error("))) << error.toStdString();
    EXPECT_FALSE(error.contains(QStringLiteral("backtrace"))) << error.toStdString();
    ASSERT_NE(startup->root(), nullptr);
    EXPECT_EQ(shownError(startup->root()), error);
    EXPECT_TRUE(window->isVisible());
    window->grab().save(QDir(QStringLiteral(QUILLMAR_TEST_WORK_DIR))
                            .filePath(QStringLiteral("startup_error_window.png")));

    // Quitting has no manager to stop, and says nothing of one.
    static std::vector<std::string> reported;
    reported.clear();
    const auto before = setUncaughtErrorHandler(
        [](const ApiError& error) { reported.push_back(error.message.toStdString()); });
    startup->requestQuit();
    QElapsedTimer timer;
    timer.start();
    while (window && timer.elapsed() < 20000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    setUncaughtErrorHandler(before);
    EXPECT_FALSE(window);
    EXPECT_EQ(reported, std::vector<std::string>{});
}

}  // namespace
}  // namespace quillmar::ui
