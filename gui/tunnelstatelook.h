#pragma once

#include "tunnels/profiletunnel.h"

#include <QColor>
#include <QIcon>
#include <QString>

// How a tunnel's state looks on screen: the list entry's colour and dot, the state line, the tray icon.
QColor tunnelStateColor(ProfileTunnel::State state);
QIcon tunnelStateIcon(ProfileTunnel::State state);
// The state line: `text` (the state text unless given) in the state's colour.
QString tunnelStateHtml(const ProfileTunnel* tunnel, const QString& text = QString());
// The program's icon, with the error picture over its corner while a tunnel is in error.
QIcon trayIconFor(bool error);
