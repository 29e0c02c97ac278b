// The controller's guarded actions against the real engine library. Until the manager is opened
// every topic function fails with the engine's "download manager is not initialized", which is
// exactly the error path each action must survive: one message per failed call, and the batch
// goes on.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSignalSpy>

#include <vector>

#include "app/src/api/engine_lib.hpp"
#include "app/src/controller/downloads_controller.hpp"

namespace quillmar::ui {
namespace {

constexpr const char* managerMissing = "download manager is not initialized";

template <class T>
bool finish(const QFuture<T>& future) {
    QElapsedTimer timer;
    timer.start();
    while (!future.isFinished() && timer.elapsed() < 10000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return future.isFinished();
}

class UiControllerEngine : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!EngineLib::instance().isInitialized()) {
            EngineLibOptions options;
            options.libraryFolder = QStringLiteral(QUILLMAR_BRIDGE_DIR);
            auto init = EngineLib::instance().init(options);
            ASSERT_TRUE(finish(init));
            ASSERT_TRUE(init.result().has_value());
        }
    }

    std::vector<std::string> messages;
    DownloadsController controller{[this](const QString& text) {
        messages.push_back(text.toStdString());
    }};
};

TEST_F(UiControllerEngine, StartReportsTheEngineError) {
    auto started = controller.start();
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(errorText(started.error()).toStdString(), managerMissing);
    EXPECT_TRUE(messages.empty());  // start is not guarded: the caller decides
}

TEST_F(UiControllerEngine, BatchActionsShowOneMessagePerFailureAndGoOn) {
    auto added =
        controller.addMany({QStringLiteral("https://a/1.zip"), QStringLiteral("https://a/2.zip"),
                            QStringLiteral("https://a/3.zip")},
                           StartMode::now, std::nullopt);
    ASSERT_TRUE(finish(added));
    EXPECT_EQ(added.result(), 0);
    // The links go to the engine in one call: one refusal, one message.
    EXPECT_EQ(messages, std::vector<std::string>{managerMissing});

    messages.clear();
    DownloadItem a;
    a.id = 1;
    DownloadItem b;
    b.id = 2;
    controller.setSpeedLimit({a, b}, 1024);
    EXPECT_EQ(messages, std::vector<std::string>{managerMissing});
    messages.clear();
    controller.setScheduled({a, b}, true);
    EXPECT_EQ(messages, std::vector<std::string>{managerMissing});

    // Only idle items move, one after the other.
    messages.clear();
    DownloadItem running;
    running.id = 3;
    running.status = DownloadStatus::downloading;
    a.status = DownloadStatus::paused;
    auto moved = controller.move({running, a}, QStringLiteral("/tmp"));
    ASSERT_TRUE(finish(moved));
    EXPECT_EQ(messages, std::vector<std::string>{managerMissing});
}

TEST_F(UiControllerEngine, ControllerMayGoBeforeTheEngineAnswers) {
    DownloadItem a;
    a.id = 1;
    a.status = DownloadStatus::paused;
    DownloadItem b = a;
    b.id = 2;
    QFuture<void> moved;
    QFuture<UpdateCheckOutcome> checked;
    {
        DownloadsController shortLived{[](const QString&) {
        }};
        moved = shortLived.move({a, b}, QStringLiteral("/tmp"));
        checked = shortLived.checkForUpdates(false);
    }
    // The replies arrive after the controller is gone: nothing runs on it, both futures end.
    ASSERT_TRUE(finish(moved));
    ASSERT_TRUE(finish(checked));
    EXPECT_EQ(checked.result().result, UpdateCheck::failed);
}

TEST_F(UiControllerEngine, FailedCallsStillUpdateWhatTheyPromise) {
    QSignalSpy changed(&controller, &DownloadsController::changed);
    controller.setWhenDone(PowerAction::sleep);
    EXPECT_EQ(controller.whenDone(), PowerAction::sleep);
    EXPECT_EQ(messages, std::vector<std::string>{managerMissing});
    EXPECT_EQ(changed.count(), 1);

    DownloadItem done;
    done.id = 9;
    controller.select(9);
    controller.remove(done, true);
    EXPECT_TRUE(controller.selection().isEmpty());  // also after a failure

    messages.clear();
    auto failure = controller.updateSettings(Settings{});
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->toStdString(), managerMissing);
    EXPECT_TRUE(messages.empty());  // returned, not shown
    controller.setGlobalLimit(true, 2048);
    QElapsedTimer waited;
    waited.start();
    while (controller.settingsChanging() && waited.elapsed() < 10000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    EXPECT_EQ(messages, std::vector<std::string>{managerMissing});

    messages.clear();
    controller.clearCompleted();  // nothing completed: no call, one notification
    EXPECT_TRUE(messages.empty());
}

TEST_F(UiControllerEngine, UpdateCheckOutcomes) {
    auto quiet = controller.checkForUpdates(true);
    ASSERT_TRUE(finish(quiet));
    EXPECT_EQ(quiet.result().result, UpdateCheck::failed);
    EXPECT_TRUE(messages.empty());

    auto loud = controller.checkForUpdates(false);
    ASSERT_TRUE(finish(loud));
    EXPECT_EQ(loud.result().result, UpdateCheck::failed);
    EXPECT_EQ(messages, std::vector<std::string>{std::string("Could not check for updates: ") +
                                                 managerMissing});
    EXPECT_FALSE(controller.update().has_value());

    messages.clear();
    controller.downloadUpdate();  // no update found: nothing happens
    EXPECT_TRUE(messages.empty());
}

}  // namespace
}  // namespace quillmar::ui
