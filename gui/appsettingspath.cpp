#include "appsettingspath.h"

#include "appname.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QStandardPaths>

QString appSettingsFilePathFor(const QString& programDir, const QString& userConfigDir)
{
    const QString besideProgram = programDir + QStringLiteral("/config.txt");
    if (QFileInfo::exists(besideProgram) || QFileInfo(programDir).isWritable() || userConfigDir.isEmpty())
        return besideProgram;
    return userConfigDir + QLatin1Char('/') + appName + QStringLiteral("/config.txt");
}

QString appSettingsFilePath()
{
    return appSettingsFilePathFor(QCoreApplication::applicationDirPath(),
                                  QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation));
}
