/*
 * Implements the SSPI credentials handle on top of an OpenSSL client context and keeps the TLS
 * sessions that let later connections resume. AcquireCredentialsHandleA sets protocols, suites,
 * certificate and session callback, then puts a shared credentials object behind a tagged handle;
 * handles made by share_credentials lead to the same object and cache. New sessions arrive in
 * on_new_session, which marks those of an authenticated server and stores them by target, and
 * recall hands them out again. Targets refused resumption are held for the whole process and
 * checked both when storing and when recalling, under a lock separate from that of each session
 * cache.
 */
#include "credentials.h"

#include "cert_objects.h"
#include "chain_builder.h"
#include "gost_engine.h"
#include "security_context.h"
#include "session_mark.h"

#include "pkcs11/token_engine.h"

#include <boost/log/trivial.hpp>
#include <openssl/err.h>
#include <openssl/obj_mac.h>

#include <atomic>
#include <cstring>
#include <set>
#include <string>

namespace veltrak::platform {

namespace {

// Stored in the upper half of a handle to tell it from a foreign or freed one; the lower half is
// the address of a credentials_box.
constexpr ULONG_PTR credentials_tag = 0x5643524544ULL; // "VCRED"

// Lets a plain integer handle own a share of the credentials. Each handle has its own box, so
// freeing one leaves the others working.
struct credentials_box
{
    credentials_ptr credentials;
};

// The lowest listed protocol is the lower bound, and max_version_of finds the upper one the same
// way: TLS 1.1 and 1.2 together give the range 1.1 to 1.2. Zero is handled by the caller, which
// then uses its own defaults.
int min_version_of(DWORD protocols)
{
    if (protocols & SP_PROT_TLS1_CLIENT)
        return TLS1_VERSION;
    if (protocols & SP_PROT_TLS1_1_CLIENT)
        return TLS1_1_VERSION;
    if (protocols & SP_PROT_TLS1_2_CLIENT)
        return TLS1_2_VERSION;
    return TLS1_3_VERSION;
}

int max_version_of(DWORD protocols)
{
    if (protocols & SP_PROT_TLS1_3_CLIENT)
        return TLS1_3_VERSION;
    if (protocols & SP_PROT_TLS1_2_CLIENT)
        return TLS1_2_VERSION;
    if (protocols & SP_PROT_TLS1_1_CLIENT)
        return TLS1_1_VERSION;
    return TLS1_VERSION;
}

// True when one of the listed CALG_* bulk ciphers is the OpenSSL cipher `nid`.
bool cipher_allowed(int nid, const ALG_ID* algs, DWORD count)
{
    // An algorithm id not known here allows nothing, so a list made only of such ids leaves no
    // suite.
    for (DWORD i = 0; i < count; ++i) {
        switch (algs[i]) {
        case CALG_G28147:
            if (nid == NID_gost89_cnt || nid == NID_gost89_cnt_12)
                return true;
            break;
        case CALG_GR3412_2015_M:
            if (nid == NID_magma_ctr_acpkm)
                return true;
            break;
        case CALG_GR3412_2015_K:
            if (nid == NID_kuznyechik_ctr_acpkm)
                return true;
            break;
        default:
            break;
        }
    }
    return false;
}

// Narrows the context to the TLS 1.2 suites whose bulk cipher is listed, in the library's order of
// preference; false when none is available (the GOST engine is missing).
bool restrict_ciphers(SSL_CTX* ctx, const ALG_ID* algs, DWORD count)
{
    // SSL_CTX_get_ciphers returns just what is enabled, so everything is enabled first and the
    // wanted suites are picked from that.
    if (SSL_CTX_set_cipher_list(ctx, "ALL:COMPLEMENTOFALL") != 1)
        return false;
    std::string list;
    STACK_OF(SSL_CIPHER)* all = SSL_CTX_get_ciphers(ctx);
    for (int i = 0; i < sk_SSL_CIPHER_num(all); ++i) {
        const SSL_CIPHER* cipher = sk_SSL_CIPHER_value(all, i);
        if (SSL_CIPHER_get_kx_nid(cipher) == NID_kx_any // a TLS 1.3 suite
            || !cipher_allowed(SSL_CIPHER_get_cipher_nid(cipher), algs, count))
            continue;
        if (!list.empty())
            list += ':';
        // Names are joined with colons, the separator OpenSSL expects in a cipher list.
        list += SSL_CIPHER_get_name(cipher);
    }
    // No TLS 1.3 suite uses these ciphers.
    return !list.empty() && SSL_CTX_set_cipher_list(ctx, list.c_str()) == 1 && SSL_CTX_set_ciphersuites(ctx, "") == 1;
}

// New sessions (after a full handshake, or TLS 1.3 tickets) go to the credentials' cache.
int on_new_session(SSL* ssl, SSL_SESSION* session)
{
    security_context* context = context_of(ssl);
    // Returning 0 leaves the session to OpenSSL, which releases it. Without a target there is no
    // key to store it under.
    if (!context || !context->creds || context->target.empty())
        return 0;
    // The session is this connection's alone until it is remembered: the only time to mark it.
    if (context->authentic) {
        // A ticket after the caller found the server authentic (TLS 1.3): the same server.
        set_mark(session, *context->authentic);
    } else if (!context->creds->manual_validation() && !SSL_session_reused(ssl) &&
               SSL_get_verify_result(ssl) == X509_V_OK) {
        // libssl verified the server in this handshake with the anchors the connection was given.
        auto chain = std::make_shared<verified_chain>();
        // The generation the connection started with, not the current one: the anchors may have
        // changed during the handshake, and build_chain compares this number with those in use
        // later.
        chain->trust_generation = context->trust_generation;
        if (STACK_OF(X509)* verified = SSL_get0_verified_chain(ssl))
            for (int i = 0; i < sk_X509_num(verified); ++i) {
                X509* cert = sk_X509_value(verified, i);
                X509_up_ref(cert);
                chain->certificates.emplace_back(cert);
            }
        // The name goes into the mark so that a resumed session vouches for its chain only towards
        // the same target.
        set_mark(session, server_mark{context->target, std::move(chain)});
    }
    context->creds->remember(context->target, session);
    return 1; // the cache keeps the reference
}

} // namespace

credentials::credentials(ssl_ctx_ptr ctx, PCCERT_CONTEXT certificate, bool manual_validation, bool choose_by_request)
    : client_context(std::move(ctx)),
      own_certificate(certificate ? CertDuplicateCertificateContext(certificate) : nullptr),
      validate_manually(manual_validation), choose_for_each_request(choose_by_request)
{}

credentials::~credentials()
{
    CertFreeCertificateContext(own_certificate);
}

// Puts the certificate on a single connection and leaves the shared context alone. False means
// that there is no usable certificate or that OpenSSL rejected it.
bool credentials::install_certificate(SSL* ssl) const
{
    cert_object* cert = cert_from_context(own_certificate);
    if (!cert || !cert->key)
        return false;
    if (SSL_use_certificate(ssl, cert->x509) != 1 || SSL_use_PrivateKey(ssl, cert->key) != 1) {
        // The failure is reported by the return value, so the thread's error queue must not keep
        // it for the next TLS call.
        ERR_clear_error();
        return false;
    }
    if (cert->extra_chain)
        SSL_set1_chain(ssl, cert->extra_chain);
    return true;
}

const std::vector<x509_ptr>& credentials::own_chain()
{
    // Built at the first request and not changed afterwards, so the returned reference can be read
    // from several threads without a lock. A failed build also counts as done: the list then stays
    // empty for the life of these credentials.
    std::call_once(own_chain_built, [this] {
        cert_object* cert = cert_from_context(own_certificate);
        if (!cert)
            return;
        chain_object* chain = build_chain(cert, nullptr, {}, true, 0);
        if (!chain)
            return;
        for (DWORD e = 0; e < chain->simple.cElement; ++e) {
            X509* x = cert_from_context(chain->simple.rgpElement[e]->pCertContext)->x509;
            // The chain is freed below, so each certificate kept needs its own reference. The end
            // certificate comes first.
            X509_up_ref(x);
            own_chain_certificates.emplace_back(x);
        }
        CertFreeCertificateChain(&chain->context);
    });
    return own_chain_certificates;
}

namespace {

struct refused_targets
{
    std::mutex mutex;
    std::set<std::string> targets;
    // Counts calls, not targets: refusing the same target twice adds 2 here but one entry to the
    // set.
    std::atomic<std::uint64_t> count{0};
};

refused_targets& refused()
{
    static refused_targets* kept = new refused_targets; // used by bridges until the process ends
    return *kept;
}

bool resumption_refused(const std::string& target)
{
    // The answer holds for all credentials in the process, not just for those that made the
    // refusal.
    refused_targets& r = refused();
    std::lock_guard<std::mutex> lock(r.mutex);
    return r.targets.count(target) > 0;
}

} // namespace

std::uint64_t resumption_refusals()
{
    return refused().count;
}

void credentials::refuse_resumption(const std::string& target)
{
    {
        // The inner block releases this lock before the session lock is taken, so the two are not
        // held together and cannot deadlock.
        refused_targets& r = refused();
        std::lock_guard<std::mutex> lock(r.mutex);
        r.targets.insert(target);
        ++r.count;
    }
    std::lock_guard<std::mutex> lock(mutex);
    // Removes the session from this cache alone. Other credentials may still hold one for the
    // target, but their recall refuses to hand it out.
    sessions.erase(target);
}

void credentials::remember(const std::string& target, SSL_SESSION* session)
{
    if (resumption_refused(target)) {
        // The function owns the reference it is given, since on_new_session has told OpenSSL that
        // it was kept; here it has to be released by hand.
        SSL_SESSION_free(session);
        return;
    }
    std::lock_guard<std::mutex> lock(mutex);
    // One session is kept for each target; the newest replaces and releases the one before.
    sessions[target].reset(session);
}

void credentials::replace(const std::string& target, const SSL_SESSION* old, ssl_session_ptr fresh)
{
    std::lock_guard<std::mutex> lock(mutex);
    auto it = sessions.find(target);
    // If another connection has stored a newer session since `old` was taken, that one stays and
    // `fresh` is released on return.
    if (it != sessions.end() && it->second.get() == old)
        it->second = std::move(fresh);
}

void credentials::forget(const std::string& target, const SSL_SESSION* session)
{
    std::lock_guard<std::mutex> lock(mutex);
    auto it = sessions.find(target);
    // Compared by identity, so a newer session stored under the same target in the meantime is not
    // lost.
    if (it != sessions.end() && it->second.get() == session)
        sessions.erase(it);
}

ssl_session_ptr credentials::recall(const std::string& target)
{
    if (resumption_refused(target))
        return nullptr;
    std::lock_guard<std::mutex> lock(mutex);
    auto it = sessions.find(target);
    if (it == sessions.end() || !it->second)
        return nullptr;
    // A session that can no longer be resumed is dropped now, so that the next connection goes
    // straight to a full handshake.
    if (SSL_SESSION_is_resumable(it->second.get()) != 1) {
        sessions.erase(it);
        return nullptr;
    }
    if (SSL_SESSION_get_protocol_version(it->second.get()) >= TLS1_3_VERSION) {
        // Moved out before the entry is erased, as erasing would release it. A second connection
        // then finds nothing until a new ticket arrives.
        ssl_session_ptr once = std::move(it->second); // TLS 1.3 tickets are meant for one use
        sessions.erase(it);
        return once;
    }
    // An older protocol's session stays cached and may be used many times. The caller's pointer
    // releases a reference of its own, so one is added first.
    SSL_SESSION_up_ref(it->second.get());
    return ssl_session_ptr(it->second.get());
}

credentials_ptr credentials_from_handle(const CredHandle* handle)
{
    if (!handle || handle->dwUpper != credentials_tag || !handle->dwLower)
        return nullptr;
    // Returns a share of the credentials, which stay alive for the holder even after the handle
    // has been freed.
    return reinterpret_cast<credentials_box*>(handle->dwLower)->credentials;
}

SECURITY_STATUS share_credentials(const CredHandle* from, PCredHandle to)
{
    credentials_ptr shared = credentials_from_handle(from);
    if (!shared || !to)
        return SEC_E_INVALID_HANDLE;
    // The new handle gets its own box and must be freed separately; certificate, context and
    // session cache are shared with the first.
    to->dwLower = reinterpret_cast<ULONG_PTR>(new credentials_box{std::move(shared)});
    to->dwUpper = credentials_tag;
    return SEC_E_OK;
}

} // namespace veltrak::platform

using namespace veltrak::platform;

SECURITY_STATUS AcquireCredentialsHandleA(SEC_CHAR* /*pszPrincipal*/, SEC_CHAR* pszPackage, ULONG fCredentialUse,
                                          void* /*pvLogonId*/, void* pAuthData, SEC_GET_KEY_FN /*pGetKeyFn*/,
                                          void* /*pvGetKeyArgument*/, PCredHandle phCredential, PTimeStamp ptsExpiry)
{
    if (!phCredential)
        return SEC_E_INVALID_PARAMETER;
    if (!pszPackage || std::strcmp(pszPackage, UNISP_NAME_A) != 0)
        return SEC_E_SECPKG_NOT_FOUND;
    if (!(fCredentialUse & SECPKG_CRED_OUTBOUND))
        return SEC_E_UNSUPPORTED_FUNCTION; // only the client side is offered
    // Null authentication data is accepted: the defaults apply, with no client certificate and
    // with validation left to the caller.
    const auto* cred = static_cast<const SCHANNEL_CRED*>(pAuthData);
    if (cred && cred->dwVersion != SCHANNEL_CRED_VERSION)
        return SEC_E_INVALID_PARAMETER;

    // Has to come before the context is created, because the suites a context can offer depend on
    // the ciphers available at that moment.
    ensure_gost_engine();
    ssl_ctx_ptr ctx(SSL_CTX_new(TLS_client_method()));
    if (!ctx) {
        BOOST_LOG_TRIVIAL(error) << "Cannot create a TLS client context: " << openssl_error_text();
        return SEC_E_INTERNAL_ERROR;
    }
    const DWORD protocols = cred ? cred->grbitEnabledProtocols : 0;
    // With no protocols named, the range is TLS 1.2 to TLS 1.3.
    SSL_CTX_set_min_proto_version(ctx.get(), protocols ? min_version_of(protocols) : TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx.get(), protocols ? max_version_of(protocols) : TLS1_3_VERSION);
    if (cred && cred->cSupportedAlgs > 0) {
        // If none of the requested algorithms is available the call fails, rather than falling
        // back to suites the caller did not list.
        if (!cred->palgSupportedAlgs || !restrict_ciphers(ctx.get(), cred->palgSupportedAlgs, cred->cSupportedAlgs)) {
            ERR_clear_error();
            BOOST_LOG_TRIVIAL(error) << "No TLS cipher suite with the requested algorithms is available";
            return SEC_E_ALGORITHM_MISMATCH;
        }
    }
    SSL_CTX_set_options(ctx.get(), SSL_OP_NO_RENEGOTIATION | SSL_OP_DONT_INSERT_EMPTY_FRAGMENTS);
    // With this mode on, a read could go on waiting after a record that carries no application
    // data, such as a session ticket. Cleared, it returns to the caller.
    SSL_CTX_clear_mode(ctx.get(), SSL_MODE_AUTO_RETRY);
    // Client caching has to be on for on_new_session to be called. The internal store is off, so
    // sessions are kept in the credentials' own cache, by target.
    SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(ctx.get(), on_new_session);

    PCCERT_CONTEXT certificate = nullptr;
    if (cred && cred->cCreds > 0) {
        // Exactly one certificate is supported; several are refused instead of one being picked
        // silently.
        if (cred->cCreds != 1 || !cred->paCred || !cred->paCred[0])
            return SEC_E_UNKNOWN_CREDENTIALS;
        cert_object* cert = cert_from_context(cred->paCred[0]);
        if (!cert || !cert->key) {
            BOOST_LOG_TRIVIAL(error) << "The client certificate has no private key";
            return SEC_E_NO_CREDENTIALS;
        }
        if (SSL_CTX_use_certificate(ctx.get(), cert->x509) != 1 || SSL_CTX_use_PrivateKey(ctx.get(), cert->key) != 1 ||
            SSL_CTX_check_private_key(ctx.get()) != 1) {
            BOOST_LOG_TRIVIAL(error) << "The client certificate cannot be used: " << openssl_error_text();
            return SEC_E_NO_CREDENTIALS;
        }
        if (cert->extra_chain)
            SSL_CTX_set1_chain(ctx.get(), cert->extra_chain);
        // Still the caller's pointer; the credentials constructor takes its own duplicate, so the
        // caller may free the certificate after this call.
        certificate = cred->paCred[0];
    }
    // With manual validation on_new_session does not rely on OpenSSL's verdict; a session is
    // marked only once the context has been found authentic.
    const bool manual = !cred || (cred->dwFlags & SCH_CRED_MANUAL_CRED_VALIDATION);
    // As the platform's package does: without a certificate and without SCH_CRED_NO_DEFAULT_CREDS it
    // picks one itself when a server asks.
    const bool by_request = cred && !certificate && !(cred->dwFlags & SCH_CRED_NO_DEFAULT_CREDS);

    auto* box = new credentials_box{std::make_shared<credentials>(std::move(ctx), certificate, manual, by_request)};
    phCredential->dwLower = reinterpret_cast<ULONG_PTR>(box);
    phCredential->dwUpper = credentials_tag;
    if (ptsExpiry) {
        // The largest positive 64-bit time, 0x7FFFFFFFFFFFFFFF, stands for credentials that do not
        // expire.
        ptsExpiry->LowPart = 0xFFFFFFFFu;
        ptsExpiry->HighPart = 0x7FFFFFFF;
    }
    return SEC_E_OK;
}

BOOL CredentialsSignOnToken(PCredHandle phCredential)
{
    // An invalid handle, credentials without a certificate and a key held outside a token all give
    // FALSE.
    const credentials_ptr creds = credentials_from_handle(phCredential);
    cert_object* cert = creds ? cert_from_context(creds->certificate()) : nullptr;
    return cert && cert->key && veltrak::pkcs11::token_key_of(cert->key) ? TRUE : FALSE;
}

SECURITY_STATUS FreeCredentialsHandle(PCredHandle phCredential)
{
    if (!credentials_from_handle(phCredential))
        return SEC_E_INVALID_HANDLE;
    // Deletes this handle's box, not necessarily the credentials: connections and other handles
    // that share them keep them alive.
    delete reinterpret_cast<credentials_box*>(phCredential->dwLower);
    // Clearing the handle makes a second call with it return SEC_E_INVALID_HANDLE instead of
    // deleting the box twice.
    phCredential->dwLower = 0;
    phCredential->dwUpper = 0;
    return SEC_E_OK;
}
