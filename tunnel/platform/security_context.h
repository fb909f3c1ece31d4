#pragma once

// One TLS client connection of the layer. OpenSSL talks to it through a BIO that reads from the
// bytes the caller hands in and writes either straight into the caller's record buffer (sealing)
// or into the context's own `pending` buffer (handshake flights, alerts, post-handshake replies).

#include "platform/sspi.h"

#include "credentials.h"
#include "openssl_handles.h"
#include "session_mark.h"

#include <cstdint>
#include <string>
#include <vector>

namespace veltrak::platform {

enum class context_state {
    handshake,            // ClientHello sent, waiting for the server
    awaiting_credentials, // the server asked for a certificate the credentials cannot give
    established,
    remote_closed, // the server's close-notify was received
    failed,
};

struct security_context
{
    std::uint32_t magic;
    credentials_ptr creds;
    ssl_ptr ssl;
    std::string target;
    context_state state = context_state::handshake;
    bool shutdown_requested = false;
    // Input bytes already taken by the call that returned SEC_I_INCOMPLETE_CREDENTIALS; the caller
    // hands them in again.
    std::size_t replay_skip = 0;
    // The credentials whose certificate the server turned down (to go on without one if the caller
    // cannot find others).
    const credentials* refused_creds = nullptr;
    // The server's request left several of the store's certificates to choose from.
    bool choice_failed = false;
    // The server asked for a client certificate.
    bool certificate_requested = false;
    // The server asked for a certificate and the store had none to give: why, for a failed handshake.
    std::string no_certificate_reason;
    // A cached session was offered for resumption.
    bool offered_session = false;
    // Generation of the trust anchors libssl verifies the server with (without manual validation).
    std::uint64_t trust_generation = 0;
    // Set once the caller found the server authentic: sessions that arrive later carry it.
    std::shared_ptr<const server_mark> authentic;

    // BIO view of the caller's bytes
    const unsigned char* in = nullptr;
    std::size_t in_length = 0;
    std::size_t in_position = 0;
    unsigned char* out = nullptr; // sealing target, or null for `pending`
    std::size_t out_capacity = 0;
    std::size_t out_length = 0;
    std::vector<unsigned char> pending; // grows during the handshake, fixed capacity afterwards
    bool pending_fixed = false;
    std::vector<unsigned char> scratch; // sealing space used when a reply must go ahead of a record

    SecPkgContext_StreamSizes sizes{};
    ULONG record_overhead = 0; // worst-case bytes a record adds behind its data (without header)

    void feed(const unsigned char* data, std::size_t length);
    void write_to(unsigned char* destination, std::size_t capacity); // null: to `pending`
};

// Attaches a new context to a new connection made from the credentials; null on failure.
security_context* new_context(const credentials_ptr& creds, const std::string& target);
void delete_context(security_context* context);

security_context* context_from_handle(const CtxtHandle* handle);
void set_handle(CtxtHandle* handle, security_context* context);
security_context* context_of(SSL* ssl);

// Stream sizes of the negotiated suite; done once when the handshake completes.
void compute_stream_sizes(security_context* context);

// The failure status for the error queue of this thread (emptied), with a log line at error.
SECURITY_STATUS failure_status(const char* what, bool during_handshake);

// The caller's first buffer of `type`, or null.
SecBuffer* buffer_of_type(PSecBufferDesc description, ULONG type);

} // namespace veltrak::platform
