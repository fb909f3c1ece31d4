#pragma once

#include <QObject>
#include <QString>

class QLocalServer;

// One control panel per user: the first start listens on a per-user local socket, a later start
// finds it there, asks it to show its window and ends.
class SingleInstance : public QObject
{
    Q_OBJECT

public:
    explicit SingleInstance(QObject* parent = nullptr);

    // True when another panel of this user answered (and was asked to show itself).
    bool notifyRunningInstance();
    // Becomes the instance later starts find; false when the socket cannot be made.
    bool listen();

    static QString socketPath();

signals:
    void activationRequested();

private:
    QLocalServer* server = nullptr;
};
