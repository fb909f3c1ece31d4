#include "guitestsupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

namespace {

// Every test program runs with a home and XDG folders of its own, removed at its end: the panel's
// state folder, the tunnels' files and the single-instance socket never touch the user's.
struct TemporaryHome
{
    QTemporaryDir dir;
    TemporaryHome()
    {
        for (const char* name : {"HOME", "XDG_STATE_HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_RUNTIME_DIR"}) {
            const QString path = dir.filePath(QString::fromLatin1(name).toLower());
            QDir().mkpath(path);
            QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
            qputenv(name, QFile::encodeName(path));
        }
    }
};
const TemporaryHome temporaryHome;

} // namespace

QString appStorePath()
{
    return QCoreApplication::applicationDirPath() + QStringLiteral("/config.txt");
}

void writeAppStore(const QByteArray& text)
{
    QFile::remove(appStorePath());
    if (!text.isEmpty())
        writeFile(appStorePath(), text);
}

void writeFile(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        qFatal("cannot write %s", qPrintable(path));
    file.write(bytes);
}

QByteArray readFile(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    return file.readAll();
}
