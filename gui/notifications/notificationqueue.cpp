#include "notifications/notificationqueue.h"

#include <QTimer>

NotificationQueue::NotificationQueue(QSystemTrayIcon* trayIcon, QObject* parent)
    : QObject(parent)
    , tray(trayIcon)
{
}

void NotificationQueue::enqueue(const QString& title, const QString& text, QSystemTrayIcon::MessageIcon icon)
{
    for (Message& message : messages) {
        if (message.title == title && message.icon == icon) {
            message.text = text;
            return;
        }
    }
    messages.append({title, text, icon});
    showNext();
}

void NotificationQueue::showNext()
{
    if (onScreen) {
        QTimer::singleShot(shownMs, Qt::PreciseTimer, this, &NotificationQueue::showNext);
        return;
    }
    if (messages.isEmpty())
        return;
    const Message next = messages.takeFirst();
    show(next.title, next.text, next.icon);
    onScreen = true;
    // Precise timers keep the order of equal deadlines: the screen is freed before a retry runs.
    QTimer::singleShot(shownMs, Qt::PreciseTimer, this, [this] { onScreen = false; });
}

void NotificationQueue::show(const QString& title, const QString& text, QSystemTrayIcon::MessageIcon icon)
{
    tray->showMessage(title, text, icon, shownMs);
    emit shown(title, text);
}
