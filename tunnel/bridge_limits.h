#pragma once

// The time bounds of every bridge of a process, and what its local side speaks: fixed before the
// first accept and handed by the listener to each bridge it creates. Tests shorten them through the listener's construction. The
// bounds of the upstream handshake (tunnel/upstream/) and of an HTTP proxy's answer
// (http_proxy_connect.h) live with their steps.
#include <chrono>
#include <cstddef>

// How a bridge tells what its local client speaks: by the client's first byte (probe), or as the
// profile's local-mode fixes it.
enum class local_side
{
    probe,
    plain,
    tls,
};

struct bridge_limits
{
    using duration = std::chrono::steady_clock::duration;

    local_side local = local_side::probe;
    // A probed client that sends nothing this long waits for the server to speak first (SMTP, POP3,
    // IMAP, FTP): it is served as plain TCP, so that the server's greeting reaches it within 2 s.
    duration greeting_wait = std::chrono::milliseconds(500);

    // Each TCP connect upstream, to every address of the server (or of the proxy) in turn: the
    // profile's connect-timeout. A server that drops SYNs would otherwise hold the client for the
    // kernel's whole retry time.
    duration upstream_connect = std::chrono::seconds(10);

    // A local client must send its first bytes and finish its TLS handshake within this time.
    duration downstream_handshake = std::chrono::seconds(60);
    // After the local client's end of stream the server's data still goes to it until the server
    // ends its session or is quiet for this long: as long as the server's first answer is waited
    // for, since a server may pause mid-reply and a closed client cannot be told from a half-closed one.
    duration reply_idle = std::chrono::seconds(60);
    // Connections that wait so after the local end, at most; beyond it the oldest is cut. 0: a
    // quarter of the descriptor limit (each holds two).
    std::size_t max_lingering = 0;
    // The local TLS client has this long to take the close-notify.
    duration downstream_close = std::chrono::seconds(5);
};
