#pragma once

#include <QString>

// What the control panel uses before its settings store has been written (a first start).

// The tunnel program installed beside the panel's own program.
QString defaultProgramPath();

// The user's profile file, the one the per-user tunnel service reads:
// $XDG_CONFIG_HOME/veltrak/veltrak.conf.
QString defaultProfileFilePath();

// Creates a missing profile file empty, readable by the owner only, and its missing folders for
// the owner only, so that profiles can be added to it at once. False when it cannot be created.
bool ensureProfileFile(const QString& path);
