#pragma once

#include <QString>

// Where the control panel keeps its own settings store "config.txt": beside the program, unless
// that folder cannot be written and holds no store yet, or is a system folder (/usr/..., also when
// the panel runs as root); then in the user's configuration folder, so that the settings dialog can
// always save.
QString appSettingsFilePath();

// The same choice for a given program folder and per-user configuration folder.
QString appSettingsFilePathFor(const QString& programDir, const QString& userConfigDir);
