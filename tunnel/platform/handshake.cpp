// The client handshake over caller-moved tokens, the close-notify, and the release of contexts and
// of buffers the layer allocated.

#include "platform/sspi.h"

#include "cert_objects.h"
#include "cert_folders.h"
#include "cert_selection.h"
#include "handshake_failure.h"
#include "security_context.h"
#include "tls_record_framing.h"
#include "trust_anchors.h"

#include "pkcs11/token_problem.h"

#include <boost/log/trivial.hpp>
#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <iostream>

using namespace veltrak::platform;

namespace {

// Parses the name as an IPv4 and then as an IPv6 literal. The first call below uses this to leave
// server name indication off for addresses, since that extension carries DNS names only.
bool is_address(const std::string& name)
{
    // Sized for an IPv6 address; an IPv4 one fills just 4 of the 16 bytes. The parsed value itself
    // is not used.
    unsigned char bytes[16];
    return inet_pton(AF_INET, name.c_str(), bytes) == 1 || inet_pton(AF_INET6, name.c_str(), bytes) == 1;
}

// True when the certificate's chain reaches one of the names the server accepts.
bool chains_to_any(credentials& creds, const STACK_OF(X509_NAME) * accepted)
{
    // Credentials without a certificate have an empty chain, so the loop does not run and the
    // answer is false.
    const std::vector<x509_ptr>& chain = creds.own_chain();
    for (std::size_t e = 0; e < chain.size(); ++e) {
        X509* x = chain[e].get();
        for (int i = 0; i < sk_X509_NAME_num(accepted); ++i) {
            const X509_NAME* name = sk_X509_NAME_value(accepted, i);
            if (X509_NAME_cmp(X509_get_issuer_name(x), name) == 0 ||
                (e + 1 == chain.size() && X509_NAME_cmp(X509_get_subject_name(x), name) == 0))
                return true;
        }
    }
    return false;
}

// Credentials without a certificate of their own: the store's client certificate that the
// server's request accepts goes on this connection; none when none fits; several fail it.
int choose_for_request(SSL* ssl, security_context* context)
{
    cert_store* store = open_folder_store(store_folder("MY"));
    if (!store) {
        // Not yet an error, because the server may accept a connection without a certificate. The
        // text stays in the context, and continue_handshake reports it only if the handshake fails
        // later.
        context->no_certificate_reason = no_usable_certificate_text(store_folder("MY"), SSL_get_client_CA_list(ssl));
        BOOST_LOG_TRIVIAL(warning) << "No client certificate sent: " << context->no_certificate_reason;
        SSL_certs_clear(ssl);
        return 1;
    }
    const request_choice choice =
        choose_by_request(store, SSL_get_client_CA_list(ssl), ::isatty(STDIN_FILENO) == 1, std::cin, std::cerr);
    int result = 1;
    if (choice.chosen) {
        cert_object* cert = choice.chosen;
        // The certificate goes first so that OpenSSL checks the key against it and refuses one
        // that does not belong. The connection takes its own references to certificate, key and
        // chain, which is why the store can be released at the end.
        if (SSL_use_certificate(ssl, cert->x509) == 1 && SSL_use_PrivateKey(ssl, cert->key) == 1) {
            if (cert->extra_chain)
                SSL_set1_chain(ssl, cert->extra_chain);
            BOOST_LOG_TRIVIAL(info) << "Client certificate chosen by the server's request: " << subject_text(cert)
                                    << " (" << thumbprint_hex(cert) << ")";
        } else {
            BOOST_LOG_TRIVIAL(error) << "The client certificate " << thumbprint_hex(cert)
                                     << " cannot be used: " << openssl_error_text();
            // A result of 0 from the certificate callback makes OpenSSL abort the handshake, while
            // 1 lets it go on with whatever certificate is set, or with none.
            result = 0;
        }
    } else if (!choice.problem.empty()) {
        // The bridge reports it with the connection's number.
        BOOST_LOG_TRIVIAL(debug) << choice.problem;
        note_choice_problem(choice.problem);
        // Lets continue_handshake tell this local failure from one caused by the server: it then
        // returns SEC_E_NO_CREDENTIALS whatever OpenSSL's error says.
        context->choice_failed = true;
        result = 0;
    } else {
        // The server may take a connection without one; if it does not, the reason is the error.
        context->no_certificate_reason = no_usable_certificate_text(store->name, SSL_get_client_CA_list(ssl));
        BOOST_LOG_TRIVIAL(warning) << "No client certificate sent: " << context->no_certificate_reason;
        SSL_certs_clear(ssl);
    }
    // Comes after the last use of the chosen certificate object and of the store's name, both of
    // which are read through the store above.
    store_release(store);
    return result;
}

// Asked by OpenSSL before it sends the client's Certificate message.
int check_client_certificate(SSL* ssl, void* /*argument*/)
{
    security_context* context = context_of(ssl);
    if (!context)
        return 1;
    // OpenSSL runs this callback on a client only once the server has requested a certificate.
    // note_failure passes the flag on with the failure record.
    context->certificate_requested = true;
    if (!context->creds->certificate() && context->creds->choose_by_request())
        return choose_for_request(ssl, context);
    // True on the second run after a suspension if the caller came back with the same credentials
    // or none. Without this test the callback would suspend again on each call and the handshake
    // could not end. Other credentials change context->creds, so they are matched against the
    // server's list afresh.
    if (context->refused_creds == context->creds.get()) {
        // The caller found no better credentials: go on without a certificate.
        SSL_certs_clear(ssl);
        return 1;
    }
    const STACK_OF(X509_NAME)* accepted = SSL_get_client_CA_list(ssl);
    // An empty list means that the server names no issuers, so the certificate is sent as it is.
    // Otherwise its chain has to reach a listed name.
    if (context->creds->certificate() && (sk_X509_NAME_num(accepted) == 0 || chains_to_any(*context->creds, accepted)))
        return 1;
    // A negative result makes SSL_do_handshake stop with SSL_ERROR_WANT_X509_LOOKUP, and the next
    // SSL_do_handshake runs this callback again.
    return -1; // suspend: the caller is to find other credentials
}

// Hands the bytes waiting in pending to the caller's token buffer. The status goes in and out: it
// is changed only when delivery fails, so an alert can be delivered along with the failure that
// caused it.
void emit_output(security_context* context, PSecBufferDesc output, ULONG request, ULONG* attributes,
                 SECURITY_STATUS& status)
{
    SecBuffer* token = buffer_of_type(output, SECBUFFER_TOKEN);
    if (!token) {
        // Error codes are negative and SEC_I_ codes are positive, so an earlier failure is kept
        // here and only a good status is replaced.
        if (!context->pending.empty() && status >= 0)
            status = SEC_E_INVALID_TOKEN;
        return;
    }
    const std::size_t size = context->pending.size();
    if (request & ISC_REQ_ALLOCATE_MEMORY) {
        // Cleared first, so that the caller finds a null pointer and not its own old value when
        // there is nothing to send or the allocation fails.
        token->pvBuffer = nullptr;
        token->cbBuffer = 0;
        if (size > 0) {
            // Has to come from malloc, because the caller gives it back through FreeContextBuffer,
            // which calls free.
            token->pvBuffer = std::malloc(size);
            if (!token->pvBuffer) {
                status = SEC_E_INSUFFICIENT_MEMORY;
                return;
            }
            std::memcpy(token->pvBuffer, context->pending.data(), size);
            token->cbBuffer = static_cast<ULONG>(size);
        }
        if (attributes)
            *attributes |= ISC_RET_ALLOCATED_MEMORY;
    } else {
        // On entry cbBuffer is the capacity of the caller's buffer, and on success it becomes the
        // length written. With 600 bytes pending and room for 512, nothing is copied and pending
        // stays whole.
        if (size > token->cbBuffer || (size > 0 && !token->pvBuffer)) {
            status = SEC_E_BUFFER_TOO_SMALL;
            return;
        }
        if (size > 0)
            std::memcpy(token->pvBuffer, context->pending.data(), size);
        token->cbBuffer = static_cast<ULONG>(size);
    }
    // Reached only after delivery, so that the same bytes are not handed out twice.
    context->pending.clear();
}

// Works as a plain mask because these request and return flags use the same bits.
// ISC_RET_ALLOCATED_MEMORY is left out: emit_output adds it once it has really filled in the token
// that way.
ULONG granted(ULONG request)
{
    return request & (ISC_RET_REPLAY_DETECT | ISC_RET_SEQUENCE_DETECT | ISC_RET_CONFIDENTIALITY | ISC_RET_STREAM |
                      ISC_RET_EXTENDED_ERROR | ISC_RET_INTEGRITY | ISC_RET_MANUAL_CRED_VALIDATION);
}

// Turns OpenSSL's verification result into a status the caller knows. Under manual validation the
// result is not looked at, since the caller checks the certificate. Results without a case of
// their own, such as an incomplete chain, count as an untrusted root.
SECURITY_STATUS verify_server(security_context* context)
{
    if (context->creds->manual_validation())
        return SEC_E_OK;
    const long result = SSL_get_verify_result(context->ssl.get());
    switch (result) {
    case X509_V_OK:
        return SEC_E_OK;
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
        return SEC_E_CERT_EXPIRED;
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
        return SEC_E_WRONG_PRINCIPAL;
    default:
        return SEC_E_UNTRUSTED_ROOT;
    }
}

// What the bridge needs to name the failure's kind; `error` is the last on OpenSSL's queue.
void note_failure(PCtxtHandle handle, security_context* context, unsigned long error)
{
    handshake_failure failure;
    const int reason = ERR_GET_REASON(error);
    // OpenSSL reports an alert from the peer as SSL_AD_REASON_OFFSET (1000) plus the alert's
    // number, which fits in one byte. Reason 1040 thus gives alert 40; reasons outside the 256
    // values are OpenSSL's own errors and leave alert_received at its default.
    if (ERR_GET_LIB(error) == ERR_LIB_SSL && reason >= SSL_AD_REASON_OFFSET && reason < SSL_AD_REASON_OFFSET + 256)
        failure.alert_received = reason - SSL_AD_REASON_OFFSET;
    failure.certificate_requested = context->certificate_requested;
    // SSL_certs_clear leaves the connection without a certificate, so a handshake that went on
    // without one is recorded as such.
    failure.certificate_sent = SSL_get_certificate(context->ssl.get()) != nullptr;
    note_handshake_failure(handle, failure);
}

// One step of the handshake with the bytes the caller hands in.
SECURITY_STATUS continue_handshake(PCtxtHandle handle, security_context* context, PSecBufferDesc input,
                                   PSecBufferDesc output, ULONG request, ULONG* attributes)
{
    // The first buffer is taken as the token whatever its type. The second, if present, is where
    // missing or left-over byte counts are reported.
    SecBuffer* token = input && input->cBuffers > 0 && input->pBuffers ? &input->pBuffers[0] : nullptr;
    const auto* data = token ? static_cast<const unsigned char*>(token->pvBuffer) : nullptr;
    const std::size_t length = data ? token->cbBuffer : 0;
    SecBuffer* extra = input && input->cBuffers > 1 ? &input->pBuffers[1] : nullptr;

    const bool resuming = context->state == context_state::awaiting_credentials;
    // After SEC_I_INCOMPLETE_CREDENTIALS the caller hands in the same bytes again. If 1500 of 2000
    // were consumed before the suspension, the first 1500 are skipped now and only 500 are looked
    // at. The minimum keeps the skip inside a shorter or empty input.
    const std::size_t skip = resuming ? std::min(context->replay_skip, length) : 0;
    bool malformed = false;
    // OpenSSL is fed whole records only; a partial one at the end stays with the caller until the
    // rest has arrived.
    const std::size_t whole = complete_records(data + skip, length - skip, malformed);
    if (malformed) {
        BOOST_LOG_TRIVIAL(error) << "TLS handshake: the server sent bytes that are no TLS record";
        context->state = context_state::failed;
        return SEC_E_ILLEGAL_MESSAGE;
    }
    // A resumed handshake may go on without new input, since OpenSSL still has its own certificate
    // message to send. In the ordinary case nothing is consumed and the state stays as it was, so
    // the caller reads more and calls again.
    if (whole == 0 && !resuming) {
        if (extra) {
            std::size_t needed = 0;
            frame_record(data, length, needed);
            extra->BufferType = SECBUFFER_MISSING;
            // With 40 bytes in hand and a record that needs 105, the caller is told that 65 are
            // missing. A needed size no larger than the input gives 0.
            extra->cbBuffer = static_cast<ULONG>(needed > length ? needed - length : 0);
        }
        return SEC_E_INCOMPLETE_MESSAGE;
    }
    // Leaves awaiting_credentials, so that replay_skip is not applied to the input of a later
    // call.
    context->state = context_state::handshake;

    context->feed(data + skip, whole);
    context->write_to(nullptr, 0);
    // Has to be read before SSL_do_handshake moves the state on. It tells below whether a failure
    // was the server's answer to the ClientHello or came later.
    const bool hello_unanswered = SSL_get_state(context->ssl.get()) == TLS_ST_CW_CLNT_HELLO;
    const int result = SSL_do_handshake(context->ssl.get());
    const int error = result == 1 ? SSL_ERROR_NONE : SSL_get_error(context->ssl.get(), result);
    // Counted from the start of the caller's buffer, skipped bytes included, so it also serves as
    // the next replay_skip if the handshake suspends twice. It is read before the input is
    // detached on the next line.
    const std::size_t consumed = skip + context->in_position;
    context->feed(nullptr, 0);

    SECURITY_STATUS status = SEC_I_CONTINUE_NEEDED;
    if (error == SSL_ERROR_NONE) {
        status = verify_server(context);
        if (status == SEC_E_OK) {
            context->state = context_state::established;
            compute_stream_sizes(context);
        } else {
            context->state = context_state::failed;
            BOOST_LOG_TRIVIAL(error) << "TLS handshake: the server's certificate is not trusted";
        }
    } else if (error == SSL_ERROR_WANT_READ) {
        status = SEC_I_CONTINUE_NEEDED;
    } else if (error == SSL_ERROR_WANT_X509_LOOKUP) {
        context->state = context_state::awaiting_credentials;
        context->replay_skip = consumed;
        context->refused_creds = context->creds.get();
        status = SEC_I_INCOMPLETE_CREDENTIALS;
    } else {
        context->state = context_state::failed;
        // A server that verifies clients without a session id context answers a resumption it
        // finds with an internal-error alert ("session id context uninitialized" on its side).
        const unsigned long last = ERR_peek_last_error();
        // Stored before the token check further down, which takes this record back, adds to it and
        // stores it again.
        note_failure(handle, context, last);
        // All the conditions are needed: a server that fails a hello without a session, or fails
        // later in the handshake, may send the same alert for other reasons and must not lose
        // resumption for that.
        const bool resumption_refused = context->offered_session && hello_unanswered &&
                                        ERR_GET_LIB(last) == ERR_LIB_SSL &&
                                        ERR_GET_REASON(last) == SSL_AD_REASON_OFFSET + SSL_AD_INTERNAL_ERROR;
        status = failure_status("TLS handshake failed", true);
        if (resumption_refused) {
            BOOST_LOG_TRIVIAL(warning) << "TLS handshake: the server refused to resume the session; "
                                          "it is offered none from now on";
            context->creds->refuse_resumption(context->target);
        }
        // Only a refused ClientHello means that no offered suite or version suits the server; a
        // handshake failure later on is about certificates or keys.
        if (status == SEC_E_ALGORITHM_MISMATCH && !hello_unanswered)
            status = SEC_E_ILLEGAL_MESSAGE;
        // A failed choice was already noted in choose_for_request, so only the status is set here.
        if (context->choice_failed)
            status = SEC_E_NO_CREDENTIALS;
        else if (!context->no_certificate_reason.empty())
            note_choice_problem(context->no_certificate_reason); // the likely reason the server gave up
        // The token could not sign (pulled out, PIN gone): the bridge names it to the user.
        if (std::string token_problem = veltrak::pkcs11::take_token_problem(); !token_problem.empty()) {
            BOOST_LOG_TRIVIAL(debug) << token_problem;
            note_choice_problem(token_problem);
            status = SEC_E_NO_CREDENTIALS;
            // Taking the record out and putting it back keeps the alert and the certificate flags
            // that note_failure filled in.
            handshake_failure failure = take_handshake_failure(handle);
            failure.token_failed = true;
            failure.token_pin = veltrak::pkcs11::take_pin_problem();
            note_handshake_failure(handle, failure);
        }
    }

    // Tested before emit_output, which empties pending on success.
    if (status < 0 && !context->pending.empty() && attributes)
        *attributes |= ISC_RET_EXTENDED_ERROR; // the alert for the server is the output token
    emit_output(context, output, request, attributes, status);

    // With 1000 bytes in hand and 800 consumed, the last 200 are reported as extra, to be put in
    // front of the next input. A suspended handshake reports none, because the caller has to
    // repeat the whole buffer and replay_skip accounts for the part already used.
    if (extra && status != SEC_I_INCOMPLETE_CREDENTIALS && consumed < length) {
        extra->BufferType = SECBUFFER_EXTRA;
        extra->cbBuffer = static_cast<ULONG>(length - consumed);
        extra->pvBuffer = const_cast<unsigned char*>(data + consumed);
    }
    return status;
}

SECURITY_STATUS close_notify(security_context* context, PSecBufferDesc output, ULONG request, ULONG* attributes)
{
    context->write_to(nullptr, 0);
    SECURITY_STATUS status = SEC_E_OK;
    // OpenSSL treats SSL_shutdown during a handshake as an error, so in the other states no
    // close-notify is produced and the output is whatever is still pending.
    if (context->state == context_state::established || context->state == context_state::remote_closed) {
        // The result is not needed: the peer's own close-notify is not waited for. The error queue
        // is emptied afterwards because a leftover entry would mislead the next SSL_get_error on
        // this thread.
        SSL_shutdown(context->ssl.get());
        ERR_clear_error();
        context->state = context_state::remote_closed;
    }
    emit_output(context, output, request, attributes, status);
    return status;
}

} // namespace

SECURITY_STATUS InitializeSecurityContextA(PCredHandle phCredential, PCtxtHandle phContext, SEC_CHAR* pszTargetName,
                                           ULONG fContextReq, ULONG /*Reserved1*/, ULONG /*TargetDataRep*/,
                                           PSecBufferDesc pInput, ULONG /*Reserved2*/, PCtxtHandle phNewContext,
                                           PSecBufferDesc pOutput, ULONG* pfContextAttr, PTimeStamp ptsExpiry)
{
    // Set before anything else, since the later steps only add flags to this value.
    if (pfContextAttr)
        *pfContextAttr = granted(fContextReq);
    if (ptsExpiry) {
        // Together the two halves form the largest signed 64-bit time, meaning no expiry.
        ptsExpiry->LowPart = 0xFFFFFFFFu;
        ptsExpiry->HighPart = 0x7FFFFFFF;
    }
    // May be null on later calls, where the context goes on with the credentials it already holds;
    // only the first call insists on a valid handle.
    credentials_ptr creds = credentials_from_handle(phCredential);

    if (!phContext) {
        // First call: a new connection and its ClientHello.
        if (!creds)
            return SEC_E_INVALID_HANDLE;
        if (!phNewContext)
            return SEC_E_INVALID_PARAMETER;
        const std::string target = pszTargetName ? pszTargetName : "";
        security_context* context = new_context(creds, target);
        if (!context)
            return SEC_E_INTERNAL_ERROR;
        SSL* ssl = context->ssl.get();
        if (!target.empty() && !is_address(target))
            SSL_set_tlsext_host_name(ssl, target.c_str());
        SSL_set_cert_cb(ssl, check_client_certificate, nullptr);
        if (!creds->manual_validation()) {
            trust_anchors anchors = current_trust_anchors();
            // Kept to judge cached sessions: one made under generation 3 is not offered once the
            // anchors are at generation 4.
            context->trust_generation = anchors.generation;
            // The connection takes over ownership of the store, hence the release.
            SSL_set0_verify_cert_store(ssl, anchors.store.release());
            SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
            if (!target.empty() && !SSL_set1_host(ssl, target.c_str()))
                ERR_clear_error();
        }
        if (ssl_session_ptr session = creds->recall(target)) {
            // libssl takes a resumed session's verification as it was: only one made with the
            // anchors in use now is offered. With manual validation the caller checks every time.
            const server_mark* mark = mark_of(session.get());
            // A session without a mark cannot show which server and anchors it was made with, so
            // it is dropped like an outdated one and a full handshake follows.
            if (creds->manual_validation() || (mark && mark->name == target && mark->chain &&
                                               mark->chain->trust_generation == context->trust_generation))
                context->offered_session = SSL_set_session(ssl, session.get()) == 1;
            else
                creds->forget(target, session.get());
        }

        context->write_to(nullptr, 0);
        const int result = SSL_do_handshake(ssl);
        // A healthy start always ends in waiting for the server with a ClientHello in pending. Any
        // other outcome is a failure, even a result of 1.
        if (result == 1 || SSL_get_error(ssl, result) != SSL_ERROR_WANT_READ || context->pending.empty()) {
            failure_status("TLS handshake cannot start", true);
            delete_context(context);
            return SEC_E_INTERNAL_ERROR;
        }
        SECURITY_STATUS status = SEC_I_CONTINUE_NEEDED;
        emit_output(context, pOutput, fContextReq, pfContextAttr, status);
        if (status < 0) {
            // The caller has no handle yet and could not free the context itself. From set_handle
            // on, it is the caller's to delete.
            delete_context(context);
            return status;
        }
        set_handle(phNewContext, context);
        return status;
    }

    security_context* context = context_from_handle(phContext);
    if (!context)
        return SEC_E_INVALID_HANDLE;
    // Both handles then name the same context, which is to be deleted only once.
    if (phNewContext && phNewContext != phContext)
        *phNewContext = *phContext;

    // Tested before the state, because an established context would otherwise return SEC_E_OK
    // without writing the close-notify.
    if (context->shutdown_requested)
        return close_notify(context, pOutput, fContextReq, pfContextAttr);

    switch (context->state) {
    case context_state::handshake:
        return continue_handshake(phContext, context, pInput, pOutput, fContextReq, pfContextAttr);
    case context_state::awaiting_credentials:
        // Other credentials replace the refused ones, and the certificate callback judges them
        // anew. If they cannot be installed, the old certificate is cleared so that it is not sent
        // in their name.
        if (creds && creds != context->creds) {
            if (!creds->install_certificate(context->ssl.get()))
                SSL_certs_clear(context->ssl.get());
            context->creds = creds;
        }
        return continue_handshake(phContext, context, pInput, pOutput, fContextReq, pfContextAttr);
    case context_state::established:
    case context_state::remote_closed:
        return SEC_E_OK;
    // Failure is final: apart from a requested shutdown, such a context can only be deleted.
    case context_state::failed:
        break;
    }
    return SEC_E_INTERNAL_ERROR;
}

SECURITY_STATUS ApplyControlToken(PCtxtHandle phContext, PSecBufferDesc pInput)
{
    security_context* context = context_from_handle(phContext);
    if (!context)
        return SEC_E_INVALID_HANDLE;
    SecBuffer* token = buffer_of_type(pInput, SECBUFFER_TOKEN);
    if (!token || !token->pvBuffer || token->cbBuffer < sizeof(std::uint32_t))
        return SEC_E_INVALID_TOKEN;
    std::uint32_t control = 0;
    // Copied because the caller's buffer need not be aligned for a 32-bit read.
    std::memcpy(&control, token->pvBuffer, sizeof(control));
    if (control != SCHANNEL_SHUTDOWN)
        return SEC_E_UNSUPPORTED_FUNCTION;
    // Only a request: the close-notify bytes come out of the next InitializeSecurityContextA call
    // on this context.
    context->shutdown_requested = true;
    return SEC_E_OK;
}

SECURITY_STATUS DeleteSecurityContext(PCtxtHandle phContext)
{
    security_context* context = context_from_handle(phContext);
    if (!context)
        return SEC_E_INVALID_HANDLE;
    delete_context(context);
    // Cleared so that the caller's handle does not go on naming the deleted context.
    phContext->dwLower = 0;
    phContext->dwUpper = 0;
    return SEC_E_OK;
}

SECURITY_STATUS FreeContextBuffer(PVOID pvContextBuffer)
{
    // The counterpart of the malloc in emit_output; a null pointer is allowed and does nothing.
    std::free(pvContextBuffer);
    return SEC_E_OK;
}
