#pragma once

#include <QList>
#include <QObject>
#include <QString>
#include <QSystemTrayIcon>

class DesktopNotifier;

// The panel's notifications, put on screen one after another, each for its time: through the
// desktop's notification service when there is one (the desktop keeps them in its list), else as a
// balloon of the notification-area icon.
class NotificationQueue : public QObject
{
    Q_OBJECT

public:
    // How long a notification stays on screen before the next one may replace it.
    static constexpr int shownMs = 3000;

    NotificationQueue(QSystemTrayIcon* trayIcon, QObject* parent = nullptr);

    // A warning of a title already waiting replaces that one's text: a burst of errors of one tunnel
    // is one notification with the newest text, not a queue of minutes. Other messages (a stop and
    // the start after it) are each shown, in order.
    void enqueue(const QString& title, const QString& text,
                 QSystemTrayIcon::MessageIcon icon = QSystemTrayIcon::Warning);
    int waiting() const { return messages.size(); }

signals:
    // Every notification put on screen.
    void shown(const QString& title, const QString& text);

private:
    void showNext();
    void show(const QString& title, const QString& text, QSystemTrayIcon::MessageIcon icon);

    struct Message
    {
        QString title;
        QString text;
        QSystemTrayIcon::MessageIcon icon;
    };
    QSystemTrayIcon* tray;
    DesktopNotifier* desktop;
    QList<Message> messages;
    bool onScreen = false;
};
