// The desktop's services on a real session bus: a dbus-daemon of this test program's own, and on
// it a stand-in notification server and file manager (bus_peer, a process of its own) that
// records the calls it gets. A script named xdg-open, first on the search path, records what
// the shell opens the other way.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QMainWindow>
#include <QProcess>
#include <QPromise>
#include <QTemporaryDir>
#include <QUrl>

#include <functional>
#include <memory>

#include "app/src/desktop/desktop_bus.hpp"
#include "app/src/desktop/desktop_shell.hpp"
#include "app/tests/ui/ui_test_support.hpp"

namespace quillmar::ui {
namespace {

using test_support::waitFor;

const QString notificationsName = QStringLiteral("org.freedesktop.Notifications");
const QString fileManagerName = QStringLiteral("org.freedesktop.FileManager1");
const QString peerName = QStringLiteral("com.tolvex.QuillmarTest.Peer");

void writeText(const QString& path, const QByteArray& text) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(text);
}

// The lines of a record file, each split at its tabs.
QList<QStringList> recordLines(const QString& path) {
    QFile file(path);
    QList<QStringList> lines;
    if (file.open(QIODevice::ReadOnly)) {
        for (const QByteArray& line : file.readAll().split('\n')) {
            if (!line.isEmpty()) {
                lines << QString::fromUtf8(line).split(QLatin1Char('\t'));
            }
        }
    }
    return lines;
}

QList<QStringList> callsOf(const QString& path, const QString& method) {
    QList<QStringList> calls;
    for (const QStringList& line : recordLines(path)) {
        if (line.value(0) == method) {
            calls << line;
        }
    }
    return calls;
}

bool registered(const QString& name) {
    return QDBusConnection::sessionBus().interface()->isServiceRegistered(name).value();
}

// The process's session bus: the shell takes the one its environment names at first use, so
// there is one daemon for the whole test program. Only the test's own service folder can start
// services on it.
class SessionBus : public ::testing::Environment {
  public:
    void SetUp() override {
        folder_ = std::make_unique<QTemporaryDir>();
        ASSERT_TRUE(folder_->isValid());
        QDir(folder_->path()).mkpath(QStringLiteral("services"));
        const QString config = folder_->filePath(QStringLiteral("bus.conf"));
        writeText(config,
                  QStringLiteral("<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus "
                                 "Configuration 1.0//EN\" "
                                 "\"http://www.freedesktop.org/standards/dbus/1.0/"
                                 "busconfig.dtd\">\n<busconfig>\n  <type>session</type>\n"
                                 "  <listen>unix:dir=%1</listen>\n"
                                 "  <servicedir>%2</servicedir>\n"
                                 "  <policy context=\"default\">\n"
                                 "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                                 "    <allow eavesdrop=\"true\"/>\n    <allow own=\"*\"/>\n"
                                 "  </policy>\n</busconfig>\n")
                      .arg(folder_->path(), serviceFolder())
                      .toUtf8());
        daemon_.start(QStringLiteral("dbus-daemon"),
                      {QStringLiteral("--nofork"), QStringLiteral("--config-file=") + config,
                       QStringLiteral("--print-address=1")});
        ASSERT_TRUE(daemon_.waitForStarted(10000));
        ASSERT_TRUE(waitFor([this] { return daemon_.canReadLine(); }));
        const QByteArray address = daemon_.readLine().trimmed();
        qputenv("DBUS_SESSION_BUS_ADDRESS", address);
        ASSERT_TRUE(QDBusConnection::sessionBus().isConnected()) << address.constData();
    }

    void TearDown() override {
        daemon_.kill();
        daemon_.waitForFinished(10000);
        folder_.reset();
    }

    static QString serviceFolder() { return folder_->filePath(QStringLiteral("services")); }

  private:
    static inline std::unique_ptr<QTemporaryDir> folder_;
    QProcess daemon_;
};

[[maybe_unused]] ::testing::Environment* const sessionBus =
    ::testing::AddGlobalTestEnvironment(new SessionBus);

QFuture<ApiResult<void>> stopped() {
    QPromise<ApiResult<void>> promise;
    promise.start();
    promise.addResult(ApiResult<void>{});
    promise.finish();
    return promise.future();
}

class DesktopBus : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(temp_.isValid());
        // xdg-open: one line per start, each argument in brackets.
        QDir(temp_.path()).mkpath(QStringLiteral("bin"));
        const QString script = temp_.filePath(QStringLiteral("bin/xdg-open"));
        writeText(script, QStringLiteral("#!/bin/sh\nprintf '[%s]' \"$@\" >> '%1'\necho >> '%1'\n")
                              .arg(openRecord())
                              .toUtf8());
        QFile::setPermissions(script, QFile::ReadOwner | QFile::ExeOwner);
        path_ = qgetenv("PATH");
        qputenv("PATH", QFile::encodeName(temp_.filePath(QStringLiteral("bin"))) + ':' + path_);
    }

    void TearDown() override {
        if (registered(peerName)) {
            QDBusConnection::sessionBus().call(QDBusMessage::createMethodCall(
                peerName, QStringLiteral("/"), peerName, QStringLiteral("Quit")));
        }
        EXPECT_TRUE(waitFor([] { return !registered(peerName); }));
        if (peer_.state() != QProcess::NotRunning) {
            peer_.waitForFinished(10000);
        }
        for (const QString& file : QDir(SessionBus::serviceFolder()).entryList(QDir::Files)) {
            QFile::remove(QDir(SessionBus::serviceFolder()).filePath(file));
        }
        reloadBus();
        qputenv("PATH", path_);
    }

    QString peerRecord() const { return temp_.filePath(QStringLiteral("peer-calls")); }
    QString openRecord() const { return temp_.filePath(QStringLiteral("xdg-open-calls")); }
    QStringList opened() const {
        QStringList lines;
        for (const QStringList& line : recordLines(openRecord())) {
            lines << line.join(QLatin1Char('\t'));
        }
        return lines;
    }

    // The stand-in, owning `names`, started by the test.
    void startPeer(const QStringList& names, const QStringList& options = {}) {
        peer_.setProcessChannelMode(QProcess::ForwardedChannels);
        peer_.start(QStringLiteral(QUILLMAR_BUS_PEER),
                    QStringList{QStringLiteral("--record"), peerRecord()} + options + names);
        ASSERT_TRUE(peer_.waitForStarted(10000));
        ASSERT_TRUE(waitFor([] { return registered(peerName); }));
    }

    // A service file by which the bus starts the stand-in when `name` is first asked for.
    void makeStartable(const QString& name) {
        writeText(QDir(SessionBus::serviceFolder()).filePath(name + QStringLiteral(".service")),
                  QStringLiteral("[D-BUS Service]\nName=%1\nExec=%2 --record %3 %1\n")
                      .arg(name, QStringLiteral(QUILLMAR_BUS_PEER), peerRecord())
                      .toUtf8());
        reloadBus();
    }

    static void reloadBus() {
        QDBusConnection::sessionBus().call(QDBusMessage::createMethodCall(
            QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
            QStringLiteral("org.freedesktop.DBus"), QStringLiteral("ReloadConfig")));
    }

    // A click on notification `id`, answered once the peer has sent the signal; the signal
    // came before the answer on the same connection, so it is delivered at the next events.
    static void click(uint id) {
        QDBusMessage call = QDBusMessage::createMethodCall(peerName, QStringLiteral("/"), peerName,
                                                           QStringLiteral("Click"));
        call << id << QStringLiteral("default");
        const QDBusMessage answer = QDBusConnection::sessionBus().call(call);
        ASSERT_EQ(answer.type(), QDBusMessage::ReplyMessage) << answer.errorMessage().toStdString();
        QCoreApplication::processEvents();
        QCoreApplication::processEvents();
    }

    struct Shell {
        Shell()
            : shell(
                  &window, [] { return true; }, [] { return stopped(); }) {
            shell.trayAvailable = [] {
                return true;
            };
            shell.init(true);
        }
        QMainWindow window;
        DesktopShell shell;
    };

    QTemporaryDir temp_;
    QByteArray path_;
    QProcess peer_;
};

TEST_F(DesktopBus, TheNoticeGoesToTheDesktopsServiceAndOnlyItsOwnClickShowsTheWindow) {
    startPeer({notificationsName});
    Shell s;
    ASSERT_FALSE(s.window.isVisible());
    s.shell.notify(QStringLiteral("report 1.pdf"));
    ASSERT_TRUE(waitFor([&] { return !callsOf(peerRecord(), "Notify").isEmpty(); }));
    const QStringList notify = callsOf(peerRecord(), "Notify").constFirst();
    EXPECT_EQ(notify.value(1), "Quillmar");
    EXPECT_EQ(notify.value(3), "Download complete");
    EXPECT_EQ(notify.value(4), "report 1.pdf");
    // An action "default" is what a click on the notification runs.
    EXPECT_TRUE(notify.value(5).startsWith(QStringLiteral("default,")))
        << notify.value(5).toStdString();

    // The server's signals reach every client: a click on another program's notification
    // leaves the window alone.
    click(7);
    EXPECT_FALSE(s.window.isVisible());
    click(1);
    EXPECT_TRUE(waitFor([&] { return s.window.isVisible(); }));
    EXPECT_EQ(callsOf(peerRecord(), "Notify").size(), 1);
}

TEST_F(DesktopBus, ANotificationServiceStartedAnewDoesNotInheritOurIds) {
    startPeer({notificationsName});
    Shell s;
    s.shell.notify(QStringLiteral("report 1.pdf"));
    ASSERT_TRUE(waitFor([&] { return !callsOf(peerRecord(), "Notify").isEmpty(); }));
    click(1);  // ours: the window comes up, so the id was taken
    ASSERT_TRUE(waitFor([&] { return s.window.isVisible(); }));
    s.window.hide();

    // The service goes and comes back; its first notice, id 1 again, is another program's.
    QDBusConnection::sessionBus().call(QDBusMessage::createMethodCall(
        peerName, QStringLiteral("/"), peerName, QStringLiteral("Quit")));
    ASSERT_TRUE(waitFor([] { return !registered(notificationsName); }));
    peer_.waitForFinished(10000);
    startPeer({notificationsName});
    click(1);
    QCoreApplication::processEvents();
    EXPECT_FALSE(s.window.isVisible());
}

TEST_F(DesktopBus, AServiceTheBusStartsOnDemandCountsAsPresent) {
    makeStartable(notificationsName);
    ASSERT_FALSE(registered(notificationsName));
    ASSERT_TRUE(sessionServiceAvailable(notificationsName));
    Shell s;
    s.shell.notify(QStringLiteral("clip.mp4"));
    ASSERT_TRUE(waitFor([&] { return !callsOf(peerRecord(), "Notify").isEmpty(); }));
    EXPECT_EQ(callsOf(peerRecord(), "Notify").constFirst().value(4), "clip.mp4");
    EXPECT_TRUE(registered(notificationsName));
}

TEST_F(DesktopBus, WithoutANotificationServiceTheBusIsNotAsked) {
    startPeer({fileManagerName});  // records whatever reaches it
    EXPECT_FALSE(sessionServiceAvailable(notificationsName));
    Shell s;
    s.shell.notify(QStringLiteral("report.pdf"));
    // The tray's message instead; its click shows the window as the desktop's would.
    emit s.shell.trayIcon()->messageClicked();
    EXPECT_TRUE(s.window.isVisible());
    click(0);  // a round trip through the peer: a call sent before it would be recorded now
    EXPECT_TRUE(recordLines(peerRecord()).isEmpty());
}

TEST_F(DesktopBus, ShowInFolderSelectsTheFileThroughTheFileManager) {
    startPeer({fileManagerName});
    const QString file = temp_.filePath(QStringLiteral("a b ä.txt"));
    writeText(file, "x");
    showInFolder(file);
    ASSERT_TRUE(waitFor([&] { return !callsOf(peerRecord(), "ShowItems").isEmpty(); }));
    const QStringList call = callsOf(peerRecord(), "ShowItems").constFirst();
    EXPECT_EQ(call.value(1), QString::fromLatin1(QUrl::fromLocalFile(file).toEncoded()));
    EXPECT_TRUE(call.value(1).endsWith(QStringLiteral("/a%20b%20%C3%A4.txt")));

    // A file that is gone: the folder that would hold it, through xdg-open.
    QFile::remove(file);
    showInFolder(file);
    ASSERT_TRUE(waitFor([&] { return !opened().isEmpty(); }));
    EXPECT_EQ(opened(), QStringList{QLatin1Char('[') + temp_.path() + QLatin1Char(']')});
    EXPECT_EQ(callsOf(peerRecord(), "ShowItems").size(), 1);
}

TEST_F(DesktopBus, AFileManagerThatRefusesLeavesItToXdgOpen) {
    startPeer({fileManagerName}, {QStringLiteral("--refuse")});
    const QString file = temp_.filePath(QStringLiteral("kept.zip"));
    writeText(file, "x");
    showInFolder(file);
    ASSERT_TRUE(waitFor([&] { return !opened().isEmpty(); }));
    EXPECT_EQ(opened(), QStringList{QLatin1Char('[') + temp_.path() + QLatin1Char(']')});
    EXPECT_EQ(callsOf(peerRecord(), "ShowItems").size(), 1);
}

TEST_F(DesktopBus, WithoutAFileManagerServiceTheFolderAndTheFileOpenThroughXdgOpen) {
    startPeer({notificationsName});
    const QString file = temp_.filePath(QStringLiteral("notes -x.txt"));
    writeText(file, "x");
    showInFolder(file);
    ASSERT_TRUE(waitFor([&] { return opened().size() == 1; }));
    openFile(file);
    ASSERT_TRUE(waitFor([&] { return opened().size() == 2; }));
    // One argument each, passed as they are (no shell between).
    EXPECT_EQ(opened(), (QStringList{QLatin1Char('[') + temp_.path() + QLatin1Char(']'),
                                     QLatin1Char('[') + file + QLatin1Char(']')}));
    EXPECT_TRUE(recordLines(peerRecord()).isEmpty());
}

}  // namespace
}  // namespace quillmar::ui
