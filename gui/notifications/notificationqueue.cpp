#include "notifications/notificationqueue.h"

#include "notifications/desktopnotifier.h"

#include <QTimer>

NotificationQueue::NotificationQueue(QSystemTrayIcon* trayIcon, QObject* parent)
    : QObject(parent), tray(trayIcon), desktop(new DesktopNotifier(this))
{}

void NotificationQueue::enqueue(const QString& title, const QString& text, QSystemTrayIcon::MessageIcon icon)
{
    for (Message& message : messages) {
        if (icon == QSystemTrayIcon::Warning && message.title == title && message.icon == icon) {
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
    // The desktop's service decides how long its notification stays; it keeps it in its list.
    if (!desktop->isAvailable() || !desktop->notify(title, text, icon, -1))
        tray->showMessage(title, text, icon, shownMs);
    emit shown(title, text);
}
