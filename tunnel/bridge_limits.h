#pragma once

// The time bounds of every bridge of a process: fixed before the first accept and handed by the
// listener to each bridge it creates. Tests shorten them through the listener's construction.
#include <chrono>

struct bridge_limits
{
    using duration = std::chrono::steady_clock::duration;

    // A local client must send its first bytes and finish its TLS handshake within this time.
    duration downstream_handshake = std::chrono::seconds(60);
    // After the local client's end of stream the server's data still goes to it, until the server
    // is quiet for reply_idle when the client's last bytes are unanswered (a request whose sender
    // shut down its sending side), or for reply_pause when the server has answered them already
    // (a client that is done and has closed).
    duration reply_idle = std::chrono::seconds(60);
    duration reply_pause = std::chrono::seconds(2);
    // The local TLS client has this long to take the close-notify.
    duration downstream_close = std::chrono::seconds(5);
};
