#pragma once

#include <QString>

// Who already serves a profile whose tunnel could not listen: the user's service of the same
// profile (it shares the working folder and the port), else another program.

// The user service's unit of a profile, escaped as systemd-escape does: veltrak@Bank.service.
QString userServiceUnit(const QString& profile);

// Text to put after a start error: empty unless the error is a busy local address; then names the
// active user service of the profile, or says that another program holds the address.
QString alreadyServedNote(const QString& errorText, const QString& profile);
