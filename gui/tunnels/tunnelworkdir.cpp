/*
 * Works out the folder the tunnels run in and creates it on demand; the panel's error log path is
 * built on the same folder.
 */
#include "tunnelworkdir.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

QString tunnelWorkDir()
{
    QString base = qEnvironmentVariable("XDG_STATE_HOME");
    // A relative value is invalid by the XDG rules and is ignored.
    if (base.isEmpty() || QFileInfo(base).isRelative())
        base = QDir::homePath() + QStringLiteral("/.local/state");
    return base + QStringLiteral("/veltrak");
}

bool ensureTunnelWorkDir(QString* error)
{
    const QString dir = tunnelWorkDir();
    const QFile::Permissions ownerOnly = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner;
    // The folder comes before logs/ in it. In the other order mkpath() would create the parent
    // with default access, and the next round would skip it as existing. Folders that already
    // exist keep their permissions.
    for (const QString& path : {dir, dir + QStringLiteral("/logs")}) {
        if (QFileInfo(path).isDir())
            continue;
        if (!QDir().mkpath(path) || !QFile::setPermissions(path, ownerOnly)) {
            if (error)
                *error = QStringLiteral("Не удалось создать папку ") + QDir::toNativeSeparators(path);
            return false;
        }
    }
    return true;
}

QString panelErrorLogPath()
{
    return tunnelWorkDir() + QStringLiteral("/veltrak-gui-errors.log");
}
