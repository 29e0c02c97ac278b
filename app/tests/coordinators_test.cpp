// The incoming coordinator (browser requests one at a time, the clipboard watcher) and the power
// coordinator with its countdown, on real widgets and the real clipboard, without an engine:
// answers and power actions go to recording seams.

#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QElapsedTimer>
#include <QMainWindow>
#include <QPointer>
#include <QProgressBar>
#include <QPromise>
#include <QPushButton>
#include <QTest>

#include <vector>

#include "app/src/controller/downloads_controller.hpp"
#include "app/src/desktop/desktop_shell.hpp"
#include "app/src/desktop/navigator.hpp"
#include "app/src/incoming/incoming_coordinator.hpp"
#include "app/src/power/power_coordinator.hpp"
#include "app/src/power/power_countdown_dialog.hpp"

namespace quillmar::ui {
namespace {

void spin(const std::function<bool()>& done) {
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < 5000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
}

struct Desktop {
    Desktop() {
        window = new QMainWindow;
        window->setCentralWidget(new QWidget);
        shell = std::make_unique<DesktopShell>(
            window, [] { return true; },
            [this] {
                ++shutdowns;
                QPromise<ApiResult<void>> promise;
                promise.start();
                promise.addResult(ApiResult<void>{});
                promise.finish();
                return promise.future();
            });
        // Out of sight in the tray until a coordinator brings the window forward.
        shell->trayAvailable = [] {
            return true;
        };
        shell->init(true);
        navigator.setRoot(window);
    }
    ~Desktop() { delete window.data(); }

    int shutdowns = 0;
    QPointer<QMainWindow> window;
    std::unique_ptr<DesktopShell> shell;
    Navigator navigator;
};

struct Incoming : Desktop {
    Incoming() : controller([this](const QString& text) { messages << text; }) {
        coordinator = std::make_unique<IncomingCoordinator>(&controller, &navigator, shell.get());
        coordinator->respond = [this](std::int64_t id, IncomingReply reply) {
            answers.emplace_back(id, reply);
        };
        navigator.showAddDialog = [this](QWidget*, DownloadsController*,
                                         const AddDialogRequest& request,
                                         Navigator::AddDialogDone done) {
            opened << request.url;
            pendingDone.push_back(std::move(done));
        };
    }

    IncomingRequest browserRequest(std::int64_t id, const std::string& url) {
        IncomingRequest request;
        request.id = id;
        request.kind = IncomingKind::download;
        request.url = url;
        request.browser_can_download = true;
        return request;
    }

    void copy(const QString& text) {
        QGuiApplication::clipboard()->setText(text);
        coordinator->checkClipboard();
    }

    QStringList messages;
    DownloadsController controller;
    std::unique_ptr<IncomingCoordinator> coordinator;
    std::vector<std::pair<std::int64_t, IncomingReply>> answers;
    QStringList opened;
    std::vector<Navigator::AddDialogDone> pendingDone;
};

TEST(IncomingCoordinator, BrowserRequestsOpenOneDialogAtATimeAndAreEachAnswered) {
    Incoming f;
    f.coordinator->enqueue(f.browserRequest(7, "https://example.com/a.zip"));
    f.coordinator->enqueue(f.browserRequest(8, "https://example.com/b.zip"));
    EXPECT_TRUE(f.window->isVisible());  // brought forward for the dialog
    ASSERT_EQ(f.opened, QStringList{"https://example.com/a.zip"});
    EXPECT_EQ(f.coordinator->pending(), 1u);

    // A show request is never queued, also while a dialog is open.
    f.window->hide();
    IncomingRequest show;
    show.id = 9;
    show.kind = IncomingKind::show_window;
    f.coordinator->enqueue(show);
    EXPECT_TRUE(f.window->isVisible());
    EXPECT_EQ(f.coordinator->pending(), 1u);

    f.pendingDone[0](IncomingReply::accepted);
    ASSERT_EQ(f.opened.size(), 2);
    EXPECT_EQ(f.opened[1], "https://example.com/b.zip");
    f.pendingDone[1](IncomingReply::cancelled);
    EXPECT_FALSE(f.coordinator->busy());
    const std::vector<std::pair<std::int64_t, IncomingReply>> expected{
        {7, IncomingReply::accepted}, {8, IncomingReply::cancelled}};
    EXPECT_EQ(f.answers, expected);
}

TEST(IncomingCoordinator, WithoutAScreenTheBrowserDownloadsItself) {
    Incoming f;
    f.navigator.setRoot(nullptr);
    f.coordinator->enqueue(f.browserRequest(3, "https://example.com/a.zip"));
    IncomingRequest offer = f.browserRequest(0, "https://example.com/c.zip");
    f.coordinator->enqueue(offer);
    const std::vector<std::pair<std::int64_t, IncomingReply>> expected{
        {3, IncomingReply::use_browser}};
    EXPECT_EQ(f.answers, expected);  // the clipboard offer (id 0) gets no answer
    EXPECT_TRUE(f.opened.isEmpty());
    EXPECT_FALSE(f.coordinator->busy());
}

TEST(IncomingCoordinator, TheClipboardWatcherOffersACopiedLinkOnce) {
    Incoming f;
    // What is on the clipboard at start is only recorded.
    f.copy(QStringLiteral("https://example.com/at-start.zip"));
    EXPECT_TRUE(f.opened.isEmpty());
    f.copy(QStringLiteral("https://example.com/at-start.zip"));
    EXPECT_TRUE(f.opened.isEmpty());

    // Offered trimmed, once.
    f.copy(QStringLiteral("\n  https://example.com/file.zip  \n"));
    ASSERT_EQ(f.opened, QStringList{"https://example.com/file.zip"});
    f.pendingDone[0](IncomingReply::cancelled);
    EXPECT_TRUE(f.answers.empty());
    f.copy(QStringLiteral("https://example.com/file.zip"));
    EXPECT_EQ(f.opened.size(), 1);

    // An empty clipboard does not reset what was seen.
    f.copy(QString());
    f.copy(QStringLiteral("https://example.com/file.zip"));
    EXPECT_EQ(f.opened.size(), 1);

    // Never offered: a page, text around a link, a link already in the list.
    f.controller.onUpdate({DownloadItem{.id = 1, .url = "https://example.com/listed.zip"}});
    for (const char* text : {"https://example.com/page", "get https://example.com/x.zip now",
                             "ftp://example.com/x.zip", "https://example.com/listed.zip"}) {
        SCOPED_TRACE(text);
        f.copy(QString::fromUtf8(text));
        EXPECT_EQ(f.opened.size(), 1);
        EXPECT_EQ(f.coordinator->lastClipboard(), QString::fromUtf8(text));
    }
    // Letter case makes another address.
    f.copy(QStringLiteral("https://example.com/LISTED.zip"));
    EXPECT_EQ(f.opened.size(), 2);
}

TEST(IncomingCoordinator, ALinkCopiedWhileADialogIsOpenIsSeenButNotOffered) {
    Incoming f;
    f.copy(QString());  // primed
    f.window->show();
    QDialog other(f.window);
    other.open();
    f.copy(QStringLiteral("https://example.com/while-open.zip"));
    other.close();
    f.copy(QStringLiteral("https://example.com/while-open.zip"));
    EXPECT_TRUE(f.opened.isEmpty());
}

TEST(PowerCountdown, TextsAndLengthsByAction) {
    struct Case {
        PowerAction action;
        const char* label;
        const char* firstLine;
        int total;
    };
    const Case cases[] = {
        {PowerAction::exit_app, "Exit Quillmar", "Quillmar will exit in 20 seconds.", 20},
        {PowerAction::sleep, "Sleep", "The computer will go to sleep in 120 seconds.", 120},
        {PowerAction::shut_down, "Shut down", "The computer will shut down in 120 seconds.", 120},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        PowerCountdownDialog dialog(c.action, nullptr, std::chrono::hours(1));
        EXPECT_EQ(powerActionLabel(c.action), c.label);
        EXPECT_EQ(dialog.total(), c.total);
        EXPECT_EQ(dialog.line(), c.firstLine);
        EXPECT_DOUBLE_EQ(dialog.progress(), 1.0);
        EXPECT_EQ(dialog.nowButton()->text(), QString::fromUtf8(c.label) + " now");
        EXPECT_EQ(dialog.cancelButton()->text(), "Cancel");
    }
    EXPECT_EQ(powerActionLabel(PowerAction::nothing), "Do nothing");
    EXPECT_EQ(countdownLine(PowerAction::sleep, 1), "The computer will go to sleep in 1 seconds.");
}

// The filled "<action> now" is the button Return presses when the dialog opens; Return on a
// button the person moved to presses that one.
TEST(PowerCountdown, ReturnPressesTheButtonThatLooksLikeTheDefault) {
    struct Case {
        bool tabToCancel;
        int result;
    };
    for (const Case& c : {Case{false, QDialog::Accepted}, Case{true, QDialog::Rejected}}) {
        SCOPED_TRACE(c.tabToCancel ? "cancel focused" : "as opened");
        PowerCountdownDialog dialog(PowerAction::sleep, nullptr, std::chrono::hours(1));
        int result = -1;
        QObject::connect(&dialog, &QDialog::finished, [&](int r) { result = r; });
        dialog.open();
        EXPECT_EQ(dialog.focusWidget(), dialog.nowButton());
        EXPECT_TRUE(dialog.nowButton()->property("filled").toBool());
        if (c.tabToCancel) {
            dialog.cancelButton()->setFocus(Qt::TabFocusReason);
        }
        QTest::keyClick(&dialog, Qt::Key_Return);
        spin([&] { return result != -1; });
        EXPECT_EQ(result, c.result);
    }
}

TEST(PowerCountdown, CountsDownEverySecondThenAccepts) {
    // One second of the countdown is 2 ms here.
    PowerCountdownDialog dialog(PowerAction::exit_app, nullptr, std::chrono::milliseconds(2));
    std::vector<int> seen{dialog.left()};
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] {
        if (dialog.left() != seen.back()) {
            seen.push_back(dialog.left());
        }
    });
    watch.start(0);
    int result = -1;
    QObject::connect(&dialog, &QDialog::finished, [&](int r) { result = r; });
    dialog.open();
    spin([&] { return result != -1; });
    EXPECT_EQ(result, QDialog::Accepted);
    EXPECT_EQ(seen.front(), 20);
    EXPECT_EQ(seen.back(), 1);  // the last line shown counts 1 before the action runs
    EXPECT_EQ(dialog.line(), "Quillmar will exit in 1 seconds.");
    EXPECT_DOUBLE_EQ(dialog.progress(), 1.0 / 20);
}

struct Power : Desktop {
    Power() {
        coordinator = std::make_unique<PowerCoordinator>(&navigator, shell.get());
        coordinator->tick = std::chrono::hours(1);
        coordinator->perform = [this](PowerAction action) -> ApiResult<void> {
            performed.push_back(action);
            if (failSleep && action == PowerAction::sleep) {
                // An engine error as it crosses the bridge: message, causes and call stack.
                return apiError(ApiErrorKind::engine,
                                QStringLiteral("the system refused to sleep: exit code: 1\n\n"
                                               "Caused by:\n    exit code: 1\n\n"
                                               "Stack backtrace:\n"
                                               "   0: quillmar::engine::Error::Error\n"
                                               "             at /opt/quillmar/engine/api/"
                                               "error.cpp:35\n"));
            }
            return {};
        };
        QObject::connect(coordinator.get(), &PowerCoordinator::countdownOpened,
                         [this](PowerCountdownDialog* d) { dialog = d; });
    }

    std::unique_ptr<PowerCoordinator> coordinator;
    std::vector<PowerAction> performed;
    bool failSleep = false;
    QPointer<PowerCountdownDialog> dialog;
};

TEST(PowerCoordinator, NothingOpensNoDialogAndCancelRunsNothing) {
    Power f;
    f.coordinator->run(PowerAction::nothing);
    EXPECT_EQ(f.dialog, nullptr);
    EXPECT_FALSE(f.window->isVisible());

    f.coordinator->run(PowerAction::shut_down);
    ASSERT_NE(f.dialog, nullptr);
    EXPECT_TRUE(f.window->isVisible());  // brought out of the tray first
    EXPECT_TRUE(f.dialog->isModal());
    f.dialog->cancelButton()->click();
    QCoreApplication::processEvents();
    EXPECT_TRUE(f.performed.empty());
}

TEST(PowerCoordinator, NowRunsTheActionAndAFailureIsShown) {
    Power f;
    f.failSleep = true;
    f.coordinator->run(PowerAction::sleep);
    ASSERT_NE(f.dialog, nullptr);
    f.dialog->nowButton()->click();
    EXPECT_EQ(f.performed, std::vector<PowerAction>{PowerAction::sleep});
    EXPECT_EQ(f.navigator.currentMessage(),
              "Sleep failed: the system refused to sleep: exit code: 1");
}

TEST(PowerCoordinator, ExitRunsTheQuitSequence) {
    Power f;
    f.coordinator->run(PowerAction::exit_app);
    ASSERT_NE(f.dialog, nullptr);
    const QImage shot = f.dialog->grab().toImage();
    shot.save(QDir(QStringLiteral(QUILLMAR_TEST_WORK_DIR))
                  .filePath(QStringLiteral("power_countdown.png")));
    f.dialog->nowButton()->click();
    spin([&] { return !f.window; });
    EXPECT_EQ(f.shutdowns, 1);
    EXPECT_TRUE(f.performed.empty());
    EXPECT_TRUE(f.shell->quitting());
}

}  // namespace
}  // namespace quillmar::ui
