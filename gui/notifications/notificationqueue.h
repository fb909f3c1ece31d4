#pragma once

#include <QList>
#include <QObject>
#include <QString>
#include <QSystemTrayIcon>

// The panel's notifications, put on screen one after another through the notification-area icon,
// each for its time.
class NotificationQueue : public QObject
{
    Q_OBJECT

public:
    // How long a notification stays on screen before the next one may replace it.
    static constexpr int shownMs = 3000;

    NotificationQueue(QSystemTrayIcon* trayIcon, QObject* parent = nullptr);

    // A message of a title and icon already waiting replaces that one's text: a burst of errors of
    // one tunnel is one notification with the newest text, not a queue of minutes.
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
    QList<Message> messages;
    bool onScreen = false;
};
