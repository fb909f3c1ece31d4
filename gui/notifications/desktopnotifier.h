#pragma once

#include <QObject>
#include <QString>
#include <QSystemTrayIcon>

// The desktop's notification service (org.freedesktop.Notifications on the session bus): messages
// sent there stay in the desktop's own notification list, unlike a tray balloon.
class DesktopNotifier : public QObject
{
    Q_OBJECT

public:
    explicit DesktopNotifier(QObject* parent = nullptr);

    // The service is running or can be started by the bus.
    bool isAvailable() const;
    // Sends one notification; false when the service did not take it.
    bool notify(const QString& title, const QString& text, QSystemTrayIcon::MessageIcon icon, int timeoutMs);
};
