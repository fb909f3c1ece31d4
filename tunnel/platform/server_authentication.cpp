// The caller's verdict on the server of a context: only a server found authentic has its session
// kept for resumption, marked with the chain found valid and the name it was found for.

#include "platform/sspi.h"

#include "chain_builder.h"
#include "security_context.h"
#include "session_mark.h"

using namespace veltrak::platform;

namespace {

bool same_mark(const server_mark* a, const server_mark& b)
{
    return a && a->name == b.name && a->chain == b.chain;
}

} // namespace

SECURITY_STATUS NoteServerAuthentication(PCtxtHandle phContext, const char* pszServerName,
                                         PCCERT_CHAIN_CONTEXT pAuthenticChain)
{
    security_context* context = context_from_handle(phContext);
    if (!context)
        return SEC_E_INVALID_HANDLE;
    SSL* ssl = context->ssl.get();
    SSL_SESSION* session = SSL_get_session(ssl);
    if (!pAuthenticChain) {
        context->authentic.reset();
        if (session)
            context->creds->forget(context->target, session);
        return SEC_E_OK;
    }
    // Only a chain the layer built without a fault, for the certificate this server presented.
    const chain_object* chain = chain_from_context(pAuthenticChain);
    X509* peer = SSL_get0_peer_certificate(ssl);
    if (!pszServerName || !chain || !chain->valid || chain->valid->certificates.empty() || !peer ||
        X509_cmp(peer, chain->valid->certificates.front().get()) != 0)
        return SEC_E_INVALID_PARAMETER;
    auto mark = std::make_shared<const server_mark>(server_mark{pszServerName, chain->valid});
    context->authentic = mark;
    if (!session || context->target.empty() || same_mark(mark_of(session), *mark))
        return SEC_E_OK;
    // The session may be in the cache and in other connections already: a marked copy replaces it.
    ssl_session_ptr marked(SSL_SESSION_dup(session));
    if (marked && set_mark(marked.get(), *mark))
        context->creds->replace(context->target, session, std::move(marked));
    return SEC_E_OK;
}
