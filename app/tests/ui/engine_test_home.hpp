#pragma once
// For the UI tests that talk to the real engine library: a temporary home with the environment
// pointing at it, the engine opened on it (once per process; the process's home goes after the
// last test), and a bounded wait that keeps the event loop running (engine replies arrive as
// queued events).

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFuture>
#include <QTemporaryDir>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "app/src/api/engine_calls.hpp"
#include "app/src/api/engine_lib.hpp"
#include "app/src/controller/downloads_controller.hpp"

namespace quillmar::ui::testing {

// Runs the event loop until `done` holds or `limitMs` passes; true when it holds.
inline bool waitUntil(const std::function<bool()>& done, int limitMs = 10000) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > limitMs) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

// Runs the event loop until the future has its value and gives it; `otherwise` when it has none
// within `limitMs`.
template <class T>
T awaited(QFuture<T> future, T otherwise = T{}, int limitMs = 10000) {
    if (!waitUntil([&] { return future.isFinished(); }, limitMs) || future.resultCount() == 0) {
        return otherwise;
    }
    return future.result();
}

// Runs the event loop for `ms` (to let late replies arrive that must change nothing).
inline void settle(int ms) {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < ms) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
}

// A temporary home for an engine: its data, downloads, configuration and runtime folders, and
// the environment that points the engine (and the programs it starts) at them. The folder goes
// with the object.
class EngineHome {
  public:
    EngineHome() {
        const QDir root(home_.path());
        for (const char* sub : {"data", "downloads", "config", "share", "run"}) {
            root.mkpath(QString::fromLatin1(sub));
        }
        // The socket server wants a runtime folder only its owner may enter.
        QFile::setPermissions(root.filePath(QStringLiteral("run")),
                              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        data = root.filePath(QStringLiteral("data"));
        downloads = root.filePath(QStringLiteral("downloads"));
        run = root.filePath(QStringLiteral("run"));
        qputenv("HOME", home_.path().toUtf8());
        qputenv("XDG_CONFIG_HOME", root.filePath(QStringLiteral("config")).toUtf8());
        qputenv("XDG_DATA_HOME", root.filePath(QStringLiteral("share")).toUtf8());
        qputenv("XDG_RUNTIME_DIR", run.toUtf8());
        // The video tools are looked for on the search path: keep the machine's out.
        qputenv("PATH", "/usr/bin:/bin");
    }
    EngineHome(const EngineHome&) = delete;
    EngineHome& operator=(const EngineHome&) = delete;

    bool isValid() const { return home_.isValid(); }

    QString data;
    QString downloads;
    QString run;

  private:
    QTemporaryDir home_;
};

// Starts the process's engine library (once; the library cannot be started twice) and opens its
// manager on `home`'s folders.
inline ::testing::AssertionResult openEngine(const EngineHome& home) {
    if (!home.isValid()) {
        return ::testing::AssertionFailure() << "no temporary home";
    }
    if (!EngineLib::instance().isInitialized()) {
        EngineLibOptions options;
        options.libraryFolder = QStringLiteral(QUILLMAR_BRIDGE_DIR);
        auto init = EngineLib::instance().init(options);
        if (!waitUntil([&] { return init.isFinished(); })) {
            return ::testing::AssertionFailure() << "the engine did not start";
        }
        if (!init.result().has_value()) {
            return ::testing::AssertionFailure() << errorText(init.result().error()).toStdString();
        }
    }
    auto opened = api::initManager(home.data, home.downloads);
    if (!opened.has_value()) {
        return ::testing::AssertionFailure() << errorText(opened.error()).toStdString();
    }
    return ::testing::AssertionSuccess();
}

// Stops the process's engine and waits for it, so that nothing writes into a home being removed.
inline void stopEngine() {
    if (EngineLib::instance().isInitialized()) {
        auto stopped = api::shutdown();
        waitUntil([&] { return stopped.isFinished(); });
    }
}

// The process's engine home with the engine open on it, made on first use. After the last test
// the engine is stopped and the home removed, so that a run leaves no folder behind.
inline const EngineHome& engineHome() {
    class Removal : public ::testing::Environment {
      public:
        explicit Removal(std::unique_ptr<EngineHome>& home) : home_(home) {}
        void TearDown() override {
            // What the tests left queued (a closed dialog's late answer) would reach fixtures
            // already gone; the end of the process drops it, and so does this.
            QCoreApplication::removePostedEvents(nullptr, 0);
            stopEngine();
            home_.reset();
        }

      private:
        std::unique_ptr<EngineHome>& home_;
    };
    static std::unique_ptr<EngineHome> home;
    if (home == nullptr) {
        home = std::make_unique<EngineHome>();
        EXPECT_TRUE(openEngine(*home));
        ::testing::AddGlobalTestEnvironment(new Removal(home));
    }
    return *home;
}

// The first download in the engine's list that `match` accepts.
inline std::optional<DownloadItem> listedDownload(
    const std::function<bool(const DownloadItem&)>& match) {
    auto list = api::listDownloads();
    if (list) {
        for (const DownloadItem& item : *list) {
            if (match(item)) {
                return item;
            }
        }
    }
    return std::nullopt;
}

// A controller started on the process's engine, its messages recorded, and a shown window that
// parents the dialogs under test.
class StartedController : public ::testing::Test {
  protected:
    void SetUp() override {
        engineHome();
        ASSERT_TRUE(controller.start().has_value());
        window.resize(900, 700);
        window.show();
    }
    void TearDown() override {
        // The engine is the process's: the next test finds its list empty.
        for (const DownloadItem& listed : controller.items()) {
            controller.remove(listed, true);
        }
        controller.dispose();
    }

    QWidget window;
    std::vector<QString> messages;
    DownloadsController controller{[this](const QString& text) {
        messages.push_back(text);
    }};
};

inline QString screenshotPath(const QString& name) {
    return QDir(QStringLiteral(QUILLMAR_TEST_WORK_DIR)).filePath(name + QStringLiteral(".png"));
}

}  // namespace quillmar::ui::testing
