/*
 * Decides where config.txt lives. appSettingsFilePath supplies the real program and configuration
 * folders, and appSettingsFilePathFor makes the choice from those two arguments and the state of
 * the disk.
 */
#include "appsettingspath.h"

#include "appname.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

namespace {

// Folders of installed programs: root could write there, but a settings file has no place in them.
bool isSystemFolder(const QString& dir)
{
    // Cleaning first resolves ".." and doubled slashes, so "/usr/../opt/x" is compared as
    // "/opt/x".
    const QString path = QDir::cleanPath(dir);
    for (const char* system : {"/usr", "/bin", "/sbin"}) {
        const QString root = QLatin1String(system);
        // The added slash keeps the match to whole folder names: "/usr/bin" matches, "/usrlocal"
        // does not.
        if (path == root || path.startsWith(root + QLatin1Char('/')))
            return true;
    }
    return false;
}

} // namespace

QString appSettingsFilePathFor(const QString& programDir, const QString& userConfigDir)
{
    const QString besideProgram = programDir + QStringLiteral("/config.txt");
    // This must come before the writability test, which root would pass even for /usr/bin.
    if (isSystemFolder(programDir) && !userConfigDir.isEmpty())
        return userConfigDir + QLatin1Char('/') + appName + QStringLiteral("/config.txt");
    // A store already beside the program keeps being used even when its folder is read-only.
    // Without a user folder there is nowhere else to go, so this path is returned even if it
    // cannot be written.
    if (QFileInfo::exists(besideProgram) || QFileInfo(programDir).isWritable() || userConfigDir.isEmpty())
        return besideProgram;
    return userConfigDir + QLatin1Char('/') + appName + QStringLiteral("/config.txt");
}

QString appSettingsFilePath()
{
    return appSettingsFilePathFor(QCoreApplication::applicationDirPath(),
                                  QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation));
}
