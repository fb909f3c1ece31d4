#include "guitestsupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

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
