#pragma once

// Client credentials: one TLS client context with the chosen certificate and key, shared by every
// security context made from it, and a cache of resumable sessions per target name.

#include "platform/sspi.h"

#include "openssl_handles.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace veltrak::platform {

class credentials
{
public:
    credentials(ssl_ctx_ptr ctx, PCCERT_CONTEXT certificate, bool manual_validation, bool choose_by_request = false);
    ~credentials();
    credentials(const credentials&) = delete;
    credentials& operator=(const credentials&) = delete;

    SSL_CTX* ctx() const { return client_context.get(); }
    // The client certificate (a reference of the credentials' own), or null.
    PCCERT_CONTEXT certificate() const { return own_certificate; }
    bool manual_validation() const { return validate_manually; }
    // No certificate of its own: each server's certificate request picks one from the store.
    bool choose_by_request() const { return choose_for_each_request; }

    // Puts this credentials' certificate, key and chain on a connection made from other credentials.
    bool install_certificate(SSL* ssl) const;

    // The certificate's own chain, end certificate first, built on first use: a server's list of
    // accepted issuers is matched against it on every full handshake. Empty without a certificate.
    const std::vector<x509_ptr>& own_chain();

    // Session cache: the last resumable session with the target, handed out once for TLS 1.3.
    void remember(const std::string& target, SSL_SESSION* session);
    ssl_session_ptr recall(const std::string& target);
    // Puts `fresh` (a marked copy of `old`) in the place of `old`; nothing when the cache holds
    // another session for the target by now.
    void replace(const std::string& target, const SSL_SESSION* old, ssl_session_ptr fresh);
    // Drops the target's session if it is this one: it is not to be offered again.
    void forget(const std::string& target, const SSL_SESSION* session);
    // The target failed a resumed handshake (a server that verifies clients without a session id
    // context): no session is offered to it any more, by any credentials of the process.
    void refuse_resumption(const std::string& target);

private:
    ssl_ctx_ptr client_context;
    PCCERT_CONTEXT own_certificate;
    bool validate_manually;
    bool choose_for_each_request;
    std::mutex mutex;
    std::map<std::string, ssl_session_ptr> sessions;
    std::once_flag own_chain_built;
    std::vector<x509_ptr> own_chain_certificates;
};

using credentials_ptr = std::shared_ptr<credentials>;

// How many targets have refused resumption so far in this process: a handshake that failed while
// this grew is worth one more try, in full.
std::uint64_t resumption_refusals();

// The credentials behind a handle, or null.
credentials_ptr credentials_from_handle(const CredHandle* handle);

// A second handle to the credentials behind `from`, freed on its own: a connection keeps using
// its credentials while another thread replaces or frees the process's handle. SEC_E_OK, or
// SEC_E_INVALID_HANDLE when `from` holds none.
SECURITY_STATUS share_credentials(const CredHandle* from, PCredHandle to);

} // namespace veltrak::platform
