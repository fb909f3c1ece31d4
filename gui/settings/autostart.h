#ifndef VELTRAK_GUI_AUTOSTART_H
#define VELTRAK_GUI_AUTOSTART_H

#include <QString>

// Starting the control panel when the user logs on. On Windows this is the
// value `appName` under the current user's Run key, holding the quoted
// program path; elsewhere it is the XDG autostart entry
// $XDG_CONFIG_HOME/autostart/veltrak-gui.desktop (~/.config by default).
class Autostart
{
public:
    // Points the logon start at programPath (overwriting an earlier entry).
    static bool enable(const QString& programPath, QString* error = nullptr);
    // Removes the logon start; succeeds when there was none.
    static bool disable(QString* error = nullptr);

#ifndef Q_OS_WIN
    static QString entryPath();
    // The desktop entry's text for programPath.
    static QByteArray desktopEntry(const QString& programPath);
#endif
};

#endif
