/*
 * Registers or removes a program's start at logon, with the implementation picked at compile time:
 * a registry value on Windows, a desktop entry file elsewhere. Both variants return false on
 * failure and then, if the caller passed an error pointer, store the registry key or file path
 * concerned in it. Off Windows, enable() gets its location from entryPath() and its bytes from
 * desktopEntry(), which puts the program path through two layers of escaping. disable() asks the
 * same entryPath(), so the two must keep agreeing on it.
 */
#include "settings/autostart.h"

#include "appname.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QSettings>
#include <QStandardPaths>

#ifdef Q_OS_WIN

namespace {

const QString runKey = QStringLiteral("HKEY_CURRENT_USER\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run");

bool finish(QSettings& run, QString* error)
{
    // QSettings buffers changes, so the status says nothing about the write until sync() has
    // pushed it out.
    run.sync();
    if (run.status() == QSettings::NoError)
        return true;
    if (error)
        *error = runKey;
    return false;
}

} // namespace

bool Autostart::enable(const QString& programPath, QString* error)
{
    QSettings run(runKey, QSettings::NativeFormat);
    QString quoted = programPath;
    quoted.replace(QLatin1Char('/'), QLatin1Char('\\'));
    // The quotes keep a path with spaces together as one program name when the command line is
    // split.
    run.setValue(appName, QLatin1Char('"') + quoted + QLatin1Char('"'));
    return finish(run, error);
}

bool Autostart::disable(QString* error)
{
    QSettings run(runKey, QSettings::NativeFormat);
    run.remove(appName);
    return finish(run, error);
}

#else

namespace {

// One argument of an Exec line: quoted, with the characters that are special
// inside quotes escaped, and "%" doubled so it is no field code.
QString execArgument(const QString& argument)
{
    QString quoted;
    for (QChar c : argument) {
        if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$') || c == QLatin1Char('\\'))
            quoted += QLatin1Char('\\');
        if (c == QLatin1Char('%'))
            quoted += QLatin1Char('%');
        quoted += c;
    }
    return QLatin1Char('"') + quoted + QLatin1Char('"');
}

// The escapes of a desktop entry's string values, applied over the Exec quoting.
QString entryValue(const QString& value)
{
    QString escaped;
    for (QChar c : value) {
        switch (c.unicode()) {
        case '\\':
            escaped += QLatin1String("\\\\");
            break;
        case '\n':
            escaped += QLatin1String("\\n");
            break;
        case '\r':
            escaped += QLatin1String("\\r");
            break;
        case '\t':
            escaped += QLatin1String("\\t");
            break;
        default:
            escaped += c;
        }
    }
    return escaped;
}

} // namespace

QString Autostart::entryPath()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
           QStringLiteral("/autostart/veltrak-gui.desktop");
}

QByteArray Autostart::desktopEntry(const QString& programPath)
{
    // The order of the two escapes matters, as a reader undoes the entry's string escapes first
    // and the Exec quoting second. A "$" in the path becomes "\$" in execArgument() and "\\$" in
    // entryValue().
    const QString text = QStringLiteral("[Desktop Entry]\n"
                                        "Type=Application\n"
                                        "Name=") +
                         appName +
                         QStringLiteral("\n"
                                        "Comment=GUI for veltrak\n"
                                        "Comment[ru]=Панель управления туннелями Veltrak\n"
                                        "Exec=") +
                         entryValue(execArgument(programPath)) +
                         QStringLiteral("\n"
                                        "Icon=veltrak-gui\n"
                                        "Terminal=false\n"
                                        "X-GNOME-Autostart-enabled=true\n");
    return text.toUtf8();
}

bool Autostart::enable(const QString& programPath, QString* error)
{
    const QString path = entryPath();
    // QSaveFile writes to a temporary file and replaces the target in commit(), so a failure
    // before that leaves an earlier entry as it was.
    QSaveFile file(path);
    const QByteArray entry = desktopEntry(programPath);
    // The chain stops at the first failure: the folder has to exist before open(), and a short
    // write must not reach commit().
    if (QDir().mkpath(QFileInfo(path).absolutePath()) && file.open(QIODevice::WriteOnly) &&
        file.write(entry) == entry.size() && file.commit())
        return true;
    if (error)
        *error = path;
    return false;
}

bool Autostart::disable(QString* error)
{
    const QString path = entryPath();
    if (!QFileInfo::exists(path) || QFile::remove(path))
        return true;
    if (error)
        *error = path;
    return false;
}

#endif
