// bus_peer: a stand-in for the desktop's notification server and file manager on a session bus,
// for tests. It owns the bus names given on its command line, answers the calls of those
// services and writes each call as one line into the record file:
//   Notify<TAB>app name<TAB>icon<TAB>summary<TAB>body<TAB>actions joined by ","<TAB>desktop-entry
//   ShowItems<TAB>uris joined by " "<TAB>startup id
//   ShowFolders<TAB>uris joined by " "<TAB>startup id
// Through com.tolvex.QuillmarTest.Peer (a name it always owns), object /, a test clicks a
// notification (Click(id, action) emits ActionInvoked) or ends the peer (Quit). With --refuse the
// services answer every call with an error. It takes its bus from DBUS_STARTER_ADDRESS when the bus
// started it, else from DBUS_SESSION_BUS_ADDRESS.
//   bus_peer --record FILE [--refuse] NAME...

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusMessage>
#include <QFile>
#include <QStringList>
#include <QVariantMap>

#include <cstdio>

namespace {

QString recordFile;
bool refuseCalls = false;

void record(const QStringList& fields) {
    QFile file(recordFile);
    if (file.open(QIODevice::Append)) {
        file.write(fields.join(QLatin1Char('\t')).toUtf8() + '\n');
    }
}

class Notifications : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

  public slots:
    uint Notify(const QString& appName, uint replacesId, const QString& icon,
                const QString& summary, const QString& body, const QStringList& actions,
                const QVariantMap& hints, int timeout) {
        Q_UNUSED(replacesId);
        Q_UNUSED(timeout);
        record({QStringLiteral("Notify"), appName, icon, summary, body,
                actions.join(QLatin1Char(',')),
                hints.value(QStringLiteral("desktop-entry")).toString()});
        if (refuseCalls) {
            sendErrorReply(QDBusError::Failed, QStringLiteral("refused"));
            return 0;
        }
        return ++lastId_;
    }
    QStringList GetCapabilities() { return {QStringLiteral("actions"), QStringLiteral("body")}; }
    void CloseNotification(uint id) { emit NotificationClosed(id, 3); }

  signals:
    void ActionInvoked(uint id, const QString& actionKey);
    void NotificationClosed(uint id, uint reason);

  private:
    uint lastId_ = 0;
};

class FileManager : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.FileManager1")

  public slots:
    void ShowItems(const QStringList& uris, const QString& startupId) {
        answer(QStringLiteral("ShowItems"), uris, startupId);
    }
    void ShowFolders(const QStringList& uris, const QString& startupId) {
        answer(QStringLiteral("ShowFolders"), uris, startupId);
    }

  private:
    void answer(const QString& method, const QStringList& uris, const QString& startupId) {
        record({method, uris.join(QLatin1Char(' ')), startupId});
        if (refuseCalls) {
            sendErrorReply(QDBusError::Failed, QStringLiteral("refused"));
        }
    }
};

class Control : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "com.tolvex.QuillmarTest.Peer")

  public:
    explicit Control(Notifications* notifications) : notifications_(notifications) {}

  public slots:
    void Click(uint id, const QString& action) { emit notifications_->ActionInvoked(id, action); }
    void Quit() { QCoreApplication::quit(); }

  private:
    Notifications* notifications_;
};

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QStringList names;
    const QStringList arguments = app.arguments().mid(1);
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        if (arguments[i] == QLatin1String("--record") && i + 1 < arguments.size()) {
            recordFile = arguments[++i];
        } else if (arguments[i] == QLatin1String("--refuse")) {
            refuseCalls = true;
        } else {
            names << arguments[i];
        }
    }
    const bool started = !qEnvironmentVariableIsEmpty("DBUS_STARTER_ADDRESS");
    QDBusConnection bus = QDBusConnection::connectToBus(
        started ? QDBusConnection::ActivationBus : QDBusConnection::SessionBus,
        QStringLiteral("peer"));
    if (!bus.isConnected() || recordFile.isEmpty()) {
        std::fprintf(stderr, "bus_peer: no bus or no record file\n");
        return 2;
    }
    Notifications notifications;
    FileManager fileManager;
    Control control(&notifications);
    const auto exported = QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals;
    bus.registerObject(QStringLiteral("/org/freedesktop/Notifications"), &notifications, exported);
    bus.registerObject(QStringLiteral("/org/freedesktop/FileManager1"), &fileManager, exported);
    bus.registerObject(QStringLiteral("/"), &control, exported);
    names << QStringLiteral("com.tolvex.QuillmarTest.Peer");
    for (const QString& name : names) {
        if (!bus.registerService(name)) {
            std::fprintf(stderr, "bus_peer: cannot own %s\n", qPrintable(name));
            return 2;
        }
    }
    return QCoreApplication::exec();
}

#include "bus_peer.moc"
