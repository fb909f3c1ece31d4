/*
 * Static functions that reach straight into a MainWindow's members, so they break when those are
 * renamed. Two of them can change the window: tunnels() hands out the live table by reference, and
 * queueNotification() passes a notice on to the window. The settings accessor exists only in
 * builds that define VELTRAK_HAVE_SETTINGS_DIALOG.
 */
#pragma once

#include "mainwindow.h"
#include "tunnels/profiletunnel.h"

#ifdef VELTRAK_HAVE_SETTINGS_DIALOG
#include "settings/qmainsettings.h"
#endif

// Read access to the window's inner state where what the user sees cannot show it.
class MainWindowInspector
{
public:
    static QString configPath(const MainWindow& w) { return w.configPath; }
    static QString programPath(const MainWindow& w) { return w.programPath; }
    static int waitingTrayMessages(const MainWindow& w) { return w.trayMessages.size(); }
    static void queueNotification(MainWindow& w, const QString& title, const QString& text)
    {
        w.queueNotification(title, text);
    }
    static QHash<QString, ProfileTunnel*>& tunnels(MainWindow& w) { return w.tunnels; }
    static QMenu* trayIconMenu(const MainWindow& w) { return w.trayIconMenu; }
    static QSystemTrayIcon* trayIcon(const MainWindow& w) { return w.trayIcon; }
#ifdef VELTRAK_HAVE_SETTINGS_DIALOG
    static QMainSettings* mainSettings(const MainWindow& w) { return w.mainSettings; }
#endif
};
