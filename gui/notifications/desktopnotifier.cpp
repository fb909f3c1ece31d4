/*
 * Shows messages through the session bus's notification service. A caller checks isAvailable and
 * then calls notify; false from either tells it to show the message some other way. Both calls
 * wait for the bus's answer, and the class keeps no state between them.
 */
#include "notifications/desktopnotifier.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusReply>
#include <QStringList>
#include <QVariantMap>

namespace {

const QString service = QStringLiteral("org.freedesktop.Notifications");
const QString path = QStringLiteral("/org/freedesktop/Notifications");
// The bus answers at once when the service is there; a hung one must not hold up the window.
constexpr int callTimeoutMs = 2000;

QString iconName(QSystemTrayIcon::MessageIcon icon)
{
    switch (icon) {
    case QSystemTrayIcon::Warning:
        return QStringLiteral("dialog-warning");
    case QSystemTrayIcon::Critical:
        return QStringLiteral("dialog-error");
    case QSystemTrayIcon::Information:
        return QStringLiteral("dialog-information");
    case QSystemTrayIcon::NoIcon:
        break;
    }
    return QString();
}

} // namespace

DesktopNotifier::DesktopNotifier(QObject* parent) : QObject(parent) {}

bool DesktopNotifier::isAvailable() const
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected() || !bus.interface())
        return false;
    if (bus.interface()->isServiceRegistered(service))
        return true;
    // A service that is not running still counts when the bus can start it, which happens once a
    // message is sent to it. An error reply counts as unavailable.
    const QDBusReply<QStringList> activatable = bus.interface()->activatableServiceNames();
    return activatable.isValid() && activatable.value().contains(service);
}

bool DesktopNotifier::notify(const QString& title, const QString& text, QSystemTrayIcon::MessageIcon icon,
                             int timeoutMs)
{
    // The interface has the service's own name, hence the repeated argument. The types appended
    // below must match Notify's signature, so the replaced id is 0u, not 0.
    QDBusMessage call = QDBusMessage::createMethodCall(service, path, service, QStringLiteral("Notify"));
    QVariantMap hints;
    hints.insert(QStringLiteral("desktop-entry"), QStringLiteral("veltrak-gui"));
    // The service expects a byte here; a plain 1 would travel as a 32-bit integer.
    hints.insert(QStringLiteral("urgency"), QVariant::fromValue<uchar>(1)); // normal
    // The body may be read as markup by the service: the tunnel's texts are shown as they are.
    call << QStringLiteral("Veltrak") << 0u << iconName(icon) << title << text.toHtmlEscaped() << QStringList() << hints
         << timeoutMs;
    const QDBusMessage reply = QDBusConnection::sessionBus().call(call, QDBus::Block, callTimeoutMs);
    return reply.type() == QDBusMessage::ReplyMessage;
}
