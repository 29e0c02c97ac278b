#pragma once
// For the dialog tests that talk to the real engine library: one engine per test process, its
// manager opened on folders of a temporary home, and a bounded wait that keeps the event loop
// running (engine replies arrive as queued events).

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QWidget>

#include <functional>
#include <optional>
#include <vector>

#include "app/src/api/engine_lib.hpp"
#include "app/src/api/engine_calls.hpp"
#include "app/src/controller/downloads_controller.hpp"
// Only the one test file of each program includes this header, so the hook is defined once.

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

// Runs the event loop for `ms` (to let late replies arrive that must change nothing).
inline void settle(int ms) {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < ms) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
}

struct EngineHome {
    QTemporaryDir home;
    QString data;
    QString downloads;
};

// The process's engine with an open manager; the folders stay for the process's life.
inline const EngineHome& engineHome() {
    static EngineHome* env = [] {
        auto* e = new EngineHome;
        e->data = e->home.filePath(QStringLiteral("data"));
        e->downloads = e->home.filePath(QStringLiteral("downloads"));
        QDir().mkpath(e->data);
        QDir().mkpath(e->downloads);
        qputenv("HOME", e->home.path().toUtf8());
        qputenv("XDG_CONFIG_HOME", e->home.filePath(QStringLiteral("config")).toUtf8());
        qputenv("XDG_DATA_HOME", e->home.filePath(QStringLiteral("share")).toUtf8());
        // The video tools are looked for on the search path: keep the machine's out.
        qputenv("PATH", "/usr/bin:/bin");
        EngineLibOptions options;
        options.libraryFolder = QStringLiteral(QUILLMAR_BRIDGE_DIR);
        auto init = EngineLib::instance().init(options);
        waitUntil([&] { return init.isFinished(); });
        EXPECT_TRUE(init.isFinished() && init.result().has_value());
        auto opened = api::initManager(e->data, e->downloads);
        EXPECT_TRUE(opened.has_value()) << (opened ? "" : opened.error().text().toStdString());
        return e;
    }();
    return *env;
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
    void TearDown() override { controller.dispose(); }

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
