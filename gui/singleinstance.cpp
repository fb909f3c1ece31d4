#include "singleinstance.h"

#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>

#include <unistd.h>

namespace {
constexpr int answerMs = 1000;
const QByteArray showRequest = QByteArrayLiteral("show\n");
} // namespace

SingleInstance::SingleInstance(QObject* parent) : QObject(parent) {}

QString SingleInstance::socketPath()
{
    // The runtime folder is the user's own; the temporary folder is shared, so the name carries the uid.
    QString dir = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (dir.isEmpty() || !QDir(dir).exists())
        dir = QDir::tempPath();
    return dir + QStringLiteral("/veltrak-gui-") + QString::number(getuid()) + QStringLiteral(".socket");
}

bool SingleInstance::notifyRunningInstance()
{
    QLocalSocket socket;
    socket.connectToServer(socketPath());
    if (!socket.waitForConnected(answerMs))
        return false;
    socket.write(showRequest);
    socket.waitForBytesWritten(answerMs);
    socket.disconnectFromServer();
    return true;
}

bool SingleInstance::listen()
{
    server = new QLocalServer(this);
    server->setSocketOptions(QLocalServer::UserAccessOption);
    // Nobody answered: a socket file left there belongs to a panel that has ended.
    QLocalServer::removeServer(socketPath());
    if (!server->listen(socketPath()))
        return false;
    connect(server, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket* client = server->nextPendingConnection()) {
            connect(client, &QLocalSocket::disconnected, client, &QObject::deleteLater);
            emit activationRequested();
        }
    });
    return true;
}
