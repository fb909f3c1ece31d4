#pragma once

#include <QByteArray>
#include <QString>

class QWidget;

// A profile whose client-cert is a key on a token and gives no pin-source file needs its PIN from
// the panel: these find that out and hand the PIN to the tunnel through a pipe, never its command
// line or environment.

// The pkcs11: URI of the profile's client-cert when the tunnel needs the PIN from the panel; empty
// otherwise. Reads the profile file and the URI as the tunnel does (ProfileFile, the pkcs11 library).
QString tokenUriNeedingPin(const QString& configPath, const QString& section);
// The token's label from the URI (token=, %-decoded); empty when it names none or is malformed.
QString tokenLabelOf(const QString& uri);

// A pipe that holds the PIN and a line end, its writing end closed: the descriptor to read it from,
// inherited by the next child process; -1 when no pipe could be made. The caller closes it after
// the start. The PIN's bytes are wiped.
int pipeWithPin(QByteArray& pin);

// Wipes and empties.
void wipePin(QByteArray& pin);

// The panel's PIN dialog; false when the user cancels. The PIN is never shown or kept.
bool askTokenPin(QWidget* parent, const QString& tokenLabel, QByteArray& pin);
