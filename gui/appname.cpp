/*
 * Defines one shared name string; appSettingsFilePathFor also uses it as a folder name, so
 * changing it moves the settings store.
 */
#include "appname.h"

const QString appName = QStringLiteral("Veltrak-gui");
