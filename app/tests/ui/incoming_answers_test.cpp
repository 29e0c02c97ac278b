// What the browser is told about a link it handed over, end to end: the real browser host program
// sends a download request to the engine's socket server, the incoming coordinator opens the
// real add dialog, and the dialog is closed in one way or another. Only the person's own answer
// may take the download away from the browser; a dialog closed by the program, or by its quit
// sequence, leaves the download with the browser (use_browser true).

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMainWindow>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include <functional>
#include <memory>
#include <optional>

#include "app/src/api/engine_calls.hpp"
#include "app/src/api/engine_lib.hpp"
#include "app/src/controller/downloads_controller.hpp"
#include "app/src/desktop/desktop_shell.hpp"
#include "app/src/desktop/navigator.hpp"
#include "app/src/incoming/incoming_coordinator.hpp"
#include "app/src/ui/add_dialog.hpp"
#include "app/tests/ui/engine_test_home.hpp"
#include "app/tests/ui/ui_test_support.hpp"

namespace quillmar::ui {
namespace {

using test_support::button;
using test_support::visibleWindow;
using test_support::waitFor;

// The browser's side: one run of the host program with one download request.
class BrowserHost {
  public:
    explicit BrowserHost(const QString& url, const std::optional<QString>& fileName = {}) {
        process_.setProgram(QStringLiteral(QUILLMAR_BRIDGE_DIR "/quillmar-host"));
        process_.start();
        QJsonObject request{{"type", "download"}, {"url", url}, {"source", "browser"}};
        if (fileName) {
            request.insert(QStringLiteral("file_name"), *fileName);
        }
        const QByteArray body = QJsonDocument(request).toJson(QJsonDocument::Compact);
        const auto n = static_cast<quint32>(body.size());
        QByteArray framed;
        for (int shift = 0; shift < 32; shift += 8) {
            framed.append(static_cast<char>((n >> shift) & 0xFF));
        }
        process_.write(framed + body);
    }
    ~BrowserHost() {
        process_.closeWriteChannel();
        if (!process_.waitForFinished(5000)) {
            process_.kill();
            process_.waitForFinished();
        }
    }

    // The reply once it is whole, or nothing.
    std::optional<QJsonObject> reply() {
        waitFor([&] {
            received_ += process_.readAllStandardOutput();
            return received_.size() >= 4 && received_.size() >= 4 + length();
        });
        if (received_.size() < 4 || received_.size() < 4 + length()) {
            return std::nullopt;
        }
        return QJsonDocument::fromJson(received_.mid(4, length())).object();
    }

  private:
    qsizetype length() const {
        const auto* b = reinterpret_cast<const unsigned char*>(received_.constData());
        return static_cast<qsizetype>(b[0] | b[1] << 8 | b[2] << 16 | quint32{b[3]} << 24);
    }

    QProcess process_;
    QByteArray received_;
};

// One engine for the process; each test gets its own window, shell and coordinator.
class IncomingAnswers : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { testing::engineHome(); }

    void SetUp() override {
        ASSERT_TRUE(controller.start().has_value());
        window = new QMainWindow;
        window->setCentralWidget(new QWidget);
        shell = std::make_unique<DesktopShell>(window, [] { return false; });
        shell->init(false);
        navigator.setRoot(window);
        navigator.showAddDialog = &showAddDialogFor;
        coordinator = std::make_unique<IncomingCoordinator>(&controller, &navigator, shell.get());
        coordinator->start();
        // The host starts the desktop program when nobody serves the socket: wait for ours.
        const QDir run(testing::engineHome().run);
        ASSERT_TRUE(waitFor([&] {
            return !run.entryList({QStringLiteral("tolvex.quillmar*")}, QDir::System).isEmpty();
        }));
    }

    void TearDown() override {
        coordinator.reset();
        shell.reset();
        delete window.data();
        controller.dispose();
    }

    DownloadsController controller{[](const QString&) {
    }};
    QPointer<QMainWindow> window;
    std::unique_ptr<DesktopShell> shell;
    Navigator navigator;
    std::unique_ptr<IncomingCoordinator> coordinator;
};

TEST_F(IncomingAnswers, OnlyThePersonsAnswerTakesTheDownloadFromTheBrowser) {
    struct Case {
        const char* what;
        std::function<void(AddDialog*)> close;
        bool useBrowser;
    };
    const Case cases[] = {
        {"the person cancels",
         [](AddDialog* dialog) {
             QTest::mouseClick(button(*dialog, "cancelButton"), Qt::LeftButton);
         },
         false},
        {"the person presses Escape",
         [](AddDialog* dialog) { QTest::keyClick(dialog, Qt::Key_Escape); }, false},
        {"the person lets the browser download",
         [](AddDialog* dialog) {
             QTest::mouseClick(button(*dialog, "useBrowserButton"), Qt::LeftButton);
         },
         true},
        {"the program closes the dialog", [](AddDialog* dialog) { dialog->close(); }, true},
        {"the dialog goes away with its window", [](AddDialog* dialog) { delete dialog; }, true},
    };
    int request = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        BrowserHost host(QStringLiteral("http://127.0.0.1:9/file%1.zip").arg(++request));
        ASSERT_TRUE(waitFor([] { return visibleWindow<AddDialog>() != nullptr; }));
        c.close(visibleWindow<AddDialog>());
        const auto reply = host.reply();
        ASSERT_TRUE(reply.has_value());
        EXPECT_TRUE(reply->value(QStringLiteral("ok")).toBool());
        EXPECT_EQ(reply->value(QStringLiteral("use_browser")).toBool(), c.useBrowser);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    EXPECT_TRUE(controller.items().empty());
}

// The page's name for the file is shown as the download would take it: a mark that reverses
// the text must not make "invoice<RLO>fdp.exe" read as a harmless "invoiceexe.pdf", also when
// the link cannot be checked and nothing else names the file.
TEST_F(IncomingAnswers, TheBrowsersNameIsShownAsTheDownloadWouldTakeIt) {
    BrowserHost host(QStringLiteral("http://127.0.0.1:9/get?id=7"),
                     QStringLiteral("invoice\u202Efdp.exe"));
    ASSERT_TRUE(waitFor([] { return visibleWindow<AddDialog>() != nullptr; }));
    AddDialog* dialog = visibleWindow<AddDialog>();
    ASSERT_TRUE(waitFor([&] { return !dialog->probing(); }));
    EXPECT_TRUE(dialog->probeError().has_value());
    EXPECT_EQ(dialog->nameField()->text(), QStringLiteral("invoicefdp.exe"));
    QTest::mouseClick(button(*dialog, "cancelButton"), Qt::LeftButton);
    const auto reply = host.reply();
    ASSERT_TRUE(reply.has_value());
    EXPECT_FALSE(reply->value(QStringLiteral("use_browser")).toBool());
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// Last: the quit sequence stops the engine's downloads.
TEST_F(IncomingAnswers, QuittingLeavesTheOpenAndTheQueuedRequestsWithTheBrowser) {
    BrowserHost open(QStringLiteral("http://127.0.0.1:9/open.zip"));
    ASSERT_TRUE(waitFor([] { return visibleWindow<AddDialog>() != nullptr; }));
    BrowserHost queued(QStringLiteral("http://127.0.0.1:9/queued.zip"));
    ASSERT_TRUE(waitFor([&] { return coordinator->pending() == 1; }));

    QSignalSpy finished(shell.get(), &DesktopShell::quitFinished);
    shell->quit();
    for (BrowserHost* host : {&open, &queued}) {
        const auto reply = host->reply();
        ASSERT_TRUE(reply.has_value());
        EXPECT_TRUE(reply->value(QStringLiteral("ok")).toBool());
        EXPECT_TRUE(reply->value(QStringLiteral("use_browser")).toBool());
        // Nothing brings the window back for a request while the program ends.
        EXPECT_TRUE(!window || !window->isVisible());
    }
    ASSERT_TRUE(waitFor([&] { return finished.count() == 1; }));
    EXPECT_EQ(visibleWindow<AddDialog>(), nullptr);
    EXPECT_TRUE(controller.items().empty());
}

}  // namespace
}  // namespace quillmar::ui
