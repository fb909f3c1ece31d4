#pragma once

// What a failed client handshake showed beyond its SECURITY_STATUS: the server's alert, whether the
// server asked for a client certificate and got one, whether time ran out. Noted under the
// caller's context handle where it is seen, taken once by the connection that reports the failure
// (for the kind of its error).

#include "platform/sspi.h"

namespace veltrak::platform {

struct handshake_failure
{
    int alert_received = -1; // TLS alert description the server sent, -1 for none
    bool certificate_requested = false;
    bool certificate_sent = false;
    int timed_out_after_seconds = 0; // the time limit that ran out, 0 when none did
    bool token_failed = false;       // the client key's token could not sign
    bool token_pin = false;          // ... because it wants a PIN it did not get or refused the one given
    bool closed_before_answer = false; // the connection ended before the server sent a single byte
};

void note_handshake_failure(PCtxtHandle handle, const handshake_failure& failure);
void note_handshake_timeout(PCtxtHandle handle, int seconds);
void note_handshake_closed_before_answer(PCtxtHandle handle);
// What was noted for the handle, and forgets it; all defaults when nothing was.
handshake_failure take_handshake_failure(PCtxtHandle handle);

} // namespace veltrak::platform
