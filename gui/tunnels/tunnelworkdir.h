#pragma once

#include <QString>

// The per-user folder the tunnels run in, so that a profile's relative paths (logs/…, certs/…)
// work when the programs are installed where the user cannot write: $XDG_STATE_HOME/veltrak,
// by default ~/.local/state/veltrak. Created with access for the owner only.
QString tunnelWorkDir();
// Creates the folder (and logs/ in it) when missing; false when that failed.
bool ensureTunnelWorkDir(QString* error = nullptr);
// The control panel's own error file in that folder.
QString panelErrorLogPath();
