/*
 * Computes the default program and profile paths and creates the profile file on demand. The two
 * path functions only build strings and check nothing on disk. ensureProfileFile is the one that
 * touches the file system, and it takes the path as an argument instead of calling
 * defaultProfileFilePath itself.
 */
#include "appdefaults.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QStringList>

QString defaultProgramPath()
{
#ifdef Q_OS_WIN
    const QString name = QStringLiteral("/veltrak.exe");
#else
    const QString name = QStringLiteral("/veltrak");
#endif
    return QDir::toNativeSeparators(QCoreApplication::applicationDirPath() + name);
}

QString defaultProfileFilePath()
{
    return QDir::toNativeSeparators(QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
                                    QStringLiteral("/veltrak/veltrak.conf"));
}

bool ensureProfileFile(const QString& path)
{
    const QFileInfo file(path);
    // An existing file is accepted with its permissions untouched; a folder of that name gives
    // false.
    if (file.exists())
        return file.isFile();

    // Profiles hold server names and certificate choices: folders made here are the owner's only.
    QStringList missing;
    // Walks up to the nearest existing folder, prepending so that parents come first, because
    // mkdir creates one level at a time. With ~/.config missing, the list for
    // ~/.config/veltrak/veltrak.conf is ~/.config, then ~/.config/veltrak.
    for (QString dir = file.absolutePath(); !QFileInfo::exists(dir);) {
        missing.prepend(dir);
        const QString parent = QFileInfo(dir).absolutePath();
        // The root is its own parent, so without this test the walk could loop there forever.
        if (parent == dir)
            break;
        dir = parent;
    }
    const auto ownerOnlyFolder = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner;
    for (const QString& dir : qAsConst(missing)) {
        if (!QDir().mkdir(dir) || !QFile::setPermissions(dir, ownerOnlyFolder))
            return false;
    }

    QFile created(path);
    // NewOnly makes the open fail if the file has appeared since the check above, so its contents
    // are not truncated.
    if (!created.open(QIODevice::WriteOnly | QIODevice::NewOnly))
        return false;
    return created.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
}
