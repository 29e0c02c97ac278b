#include "app/src/desktop/desktop_bus.hpp"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusReply>
#include <QDBusServiceWatcher>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QUrl>
#include <QVariantMap>

#include "app/src/desktop/product_logo.hpp"

namespace quillmar::ui {

namespace {

const QString notificationsService = QStringLiteral("org.freedesktop.Notifications");
const QString notificationsPath = QStringLiteral("/org/freedesktop/Notifications");
const QString fileManagerService = QStringLiteral("org.freedesktop.FileManager1");
const QString fileManagerPath = QStringLiteral("/org/freedesktop/FileManager1");
// The action a notification server runs when the notification itself is clicked.
const QString defaultAction = QStringLiteral("default");

// The logo as a file URL, which notification servers accept as the icon; else the name of the
// installed desktop icon.
QString notificationIcon() {
    const QString file = QDir(assetsFolder()).filePath(QStringLiteral("icon.png"));
    if (QFileInfo::exists(file)) {
        return QUrl::fromLocalFile(file).toString();
    }
    return QGuiApplication::desktopFileName();
}

// Runs `done` with the answer to `call` once it has come.
void whenAnswered(const QDBusPendingCall& call, QObject* context,
                  std::function<void(const QDBusMessage&)> done) {
    auto* watcher = new QDBusPendingCallWatcher(call, context);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, context,
                     [watcher, done = std::move(done)] {
                         watcher->deleteLater();
                         done(watcher->reply());
                     });
}

// Only a session that names its bus has one to ask. Without an address libdbus would start a
// bus daemon of its own through X11, which no notification server or file manager listens on
// and which outlives the program.
bool sessionHasBus() {
    return !qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS");
}

}  // namespace

bool sessionServiceAvailable(const QString& name) {
    if (!sessionHasBus()) {
        return false;
    }
    const QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected() || bus.interface() == nullptr) {
        return false;
    }
    const QDBusReply<bool> running = bus.interface()->isServiceRegistered(name);
    if (running.isValid() && running.value()) {
        return true;
    }
    const QDBusReply<QStringList> startable = bus.interface()->activatableServiceNames();
    return startable.isValid() && startable.value().contains(name);
}

DesktopNotifications::DesktopNotifications(QObject* parent) : QObject(parent) {
    if (!sessionHasBus()) {
        return;
    }
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        return;
    }
    // Only from the service's owner: other clients may send signals of the same name. QtDBus
    // finds the slots by their signatures as written, without normalising them.
    // clang-format off
    bus.connect(notificationsService, notificationsPath, notificationsService,
                QStringLiteral("ActionInvoked"), this, SLOT(onActionInvoked(uint,QString)));
    bus.connect(notificationsService, notificationsPath, notificationsService,
                QStringLiteral("NotificationClosed"), this, SLOT(onClosed(uint,uint)));
    // clang-format on
    // Ids are the service's own: a service started anew counts from 1 again, and its id 1 is
    // then another program's notice.
    auto* watcher = new QDBusServiceWatcher(notificationsService, bus,
                                            QDBusServiceWatcher::WatchForOwnerChange, this);
    connect(watcher, &QDBusServiceWatcher::serviceOwnerChanged, this, [this] { shown_.clear(); });
}

bool DesktopNotifications::show(const QString& title, const QString& body) {
    if (!sessionServiceAvailable(notificationsService)) {
        return false;
    }
    QDBusMessage notify = QDBusMessage::createMethodCall(
        notificationsService, notificationsPath, notificationsService, QStringLiteral("Notify"));
    QVariantMap hints;
    if (!QGuiApplication::desktopFileName().isEmpty()) {
        hints.insert(QStringLiteral("desktop-entry"), QGuiApplication::desktopFileName());
    }
    notify << QStringLiteral("Quillmar") << uint(0) << notificationIcon() << title << body
           << QStringList{defaultAction, QStringLiteral("Open Quillmar")} << hints << int(-1);
    whenAnswered(
        QDBusConnection::sessionBus().asyncCall(notify), this,
        [this, title, body](const QDBusMessage& reply) {
            if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()) {
                shown_.insert(reply.arguments().constFirst().toUInt());
            } else {
                emit refused(title, body);
            }
        });
    return true;
}

void DesktopNotifications::onActionInvoked(uint id, const QString& actionKey) {
    if (shown_.contains(id) && actionKey == defaultAction) {
        emit activated();
    }
}

void DesktopNotifications::onClosed(uint id, uint) {
    shown_.remove(id);
}

bool showItemInFileManager(const QString& file, std::function<void()> refused) {
    if (!sessionServiceAvailable(fileManagerService)) {
        return false;
    }
    QDBusMessage showItems = QDBusMessage::createMethodCall(
        fileManagerService, fileManagerPath, fileManagerService, QStringLiteral("ShowItems"));
    showItems << QStringList{QString::fromLatin1(QUrl::fromLocalFile(file).toEncoded())}
              << QString();
    whenAnswered(QDBusConnection::sessionBus().asyncCall(showItems), qApp,
                 [refused = std::move(refused)](const QDBusMessage& reply) {
                     if (reply.type() != QDBusMessage::ReplyMessage && refused) {
                         refused();
                     }
                 });
    return true;
}

}  // namespace quillmar::ui
