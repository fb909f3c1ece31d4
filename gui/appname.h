#pragma once

#include <QString>

// The control panel's name: window title and the name of its logon-start entry.
extern const QString appName;
