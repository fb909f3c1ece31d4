/*
 * Turns one certificate into a CryptoAPI chain context by running OpenSSL's verifier with a
 * callback that records problems instead of stopping, then translating them into trust-status bits
 * for each element. CertGetCertificateChain and CertFindChainInStore both go through build_chain,
 * which gathers intermediates and looks for a chain already known valid, first on the end
 * certificate's store and then in a small process-wide cache. With such a candidate the verifier
 * runs without signatures; without one, or if another chain comes out, it runs in full. The
 * resulting chain_object owns its parts and has to be given back through CertFreeCertificateChain.
 */
#include "chain_builder.h"

#include "trust_anchors.h"

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <array>
#include <atomic>
#include <cstring>
#include <mutex>
#include <type_traits>

namespace veltrak::platform {

// The cast in chain_from_context depends on this: in a standard-layout type a pointer to the first
// member is also a pointer to the whole object. A virtual function or a member with other access
// would break it.
static_assert(std::is_standard_layout_v<chain_object>, "CERT_CHAIN_CONTEXT must start chain_object");

namespace {

// Written by build_chain and zeroed when the chain is freed; chain_from_context accepts a context
// only if it finds this value.
constexpr std::uint32_t chain_magic = 0x5643484e; // "VCHN"

// Trust-status bits of one verifier error.
DWORD status_of(int error)
{
    // Several verifier codes share one bit, because the chain policies judge by bits and not by
    // OpenSSL's codes.
    switch (error) {
    case X509_V_OK:
        return 0;
    case X509_V_ERR_CERT_NOT_YET_VALID:
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD:
    case X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD:
        return CERT_TRUST_IS_NOT_TIME_VALID;
    case X509_V_ERR_CERT_REVOKED:
        return CERT_TRUST_IS_REVOKED;
    case X509_V_ERR_CERT_SIGNATURE_FAILURE:
    case X509_V_ERR_UNABLE_TO_DECRYPT_CERT_SIGNATURE:
    case X509_V_ERR_UNABLE_TO_DECODE_ISSUER_PUBLIC_KEY:
        return CERT_TRUST_IS_NOT_SIGNATURE_VALID;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
        return CERT_TRUST_IS_PARTIAL_CHAIN;
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_UNTRUSTED:
    case X509_V_ERR_CERT_REJECTED:
        return CERT_TRUST_IS_UNTRUSTED_ROOT;
    case X509_V_ERR_INVALID_CA:
    case X509_V_ERR_PATH_LENGTH_EXCEEDED:
    case X509_V_ERR_INVALID_NON_CA:
        return CERT_TRUST_INVALID_BASIC_CONSTRAINTS;
    case X509_V_ERR_INVALID_PURPOSE:
        return CERT_TRUST_IS_NOT_VALID_FOR_USAGE;
    case X509_V_ERR_INVALID_POLICY_EXTENSION:
    case X509_V_ERR_NO_EXPLICIT_POLICY:
        return CERT_TRUST_INVALID_POLICY_CONSTRAINTS;
    case X509_V_ERR_PERMITTED_VIOLATION:
    case X509_V_ERR_EXCLUDED_VIOLATION:
    case X509_V_ERR_SUBTREE_MINMAX:
    case X509_V_ERR_UNSUPPORTED_CONSTRAINT_TYPE:
    case X509_V_ERR_UNSUPPORTED_CONSTRAINT_SYNTAX:
    case X509_V_ERR_UNSUPPORTED_NAME_SYNTAX:
        return CERT_TRUST_INVALID_NAME_CONSTRAINTS;
    // Revocation cannot be checked without a CRL from the issuer: not an error of the chain.
    case X509_V_ERR_UNABLE_TO_GET_CRL:
    case X509_V_ERR_UNABLE_TO_GET_CRL_ISSUER:
    case X509_V_ERR_DIFFERENT_CRL_SCOPE:
    case X509_V_ERR_CRL_NOT_YET_VALID:
    case X509_V_ERR_CRL_HAS_EXPIRED:
    case X509_V_ERR_CRL_SIGNATURE_FAILURE:
    case X509_V_ERR_UNABLE_TO_DECRYPT_CRL_SIGNATURE:
        return CERT_TRUST_REVOCATION_STATUS_UNKNOWN;
    // A code not listed above still gives a bit that counts as a fault, so an unfamiliar error
    // cannot pass for a valid chain.
    default:
        return CERT_TRUST_INVALID_EXTENSION;
    }
}

struct verify_record
{
    // Index 0 is the end certificate. The vector grows as errors arrive, so it can be shorter than
    // the built chain or, when an issuer is missing, longer.
    std::vector<DWORD> status_by_depth;
};

int keep_going(int /*ok*/, X509_STORE_CTX* ctx)
{
    const int error = X509_STORE_CTX_get_error(ctx);
    if (error != X509_V_OK) {
        auto* record = static_cast<verify_record*>(X509_STORE_CTX_get_app_data(ctx));
        // A negative depth would become a huge index in the cast below, so it counts as the end
        // certificate.
        const int depth = std::max(0, X509_STORE_CTX_get_error_depth(ctx));
        // New entries start at 0, meaning no problem: a first error at depth 2 gives three
        // entries, of which 0 and 1 stay clear.
        if (record->status_by_depth.size() <= static_cast<std::size_t>(depth))
            record->status_by_depth.resize(depth + 1, 0);
        // Bits are added, not assigned, so a certificate that is both expired and of a wrong
        // purpose keeps both marks.
        record->status_by_depth[depth] |= status_of(error);
    }
    return 1; // record every problem and let the verifier go on
}

// Reports a verifier error on one certificate to the callback, as OpenSSL's own checks do.
bool report(X509_STORE_CTX* ctx, int depth, X509* cert, int error)
{
    // The callback takes nothing but the context, so depth, certificate and error have to be in
    // place before it is called; keep_going reads the depth and the error back from there.
    X509_STORE_CTX_set_error_depth(ctx, depth);
    X509_STORE_CTX_set_current_cert(ctx, cert);
    X509_STORE_CTX_set_error(ctx, error);
    return X509_STORE_CTX_get_verify_cb(ctx)(0, ctx) != 0;
}

// The verifier's last step for a chain known valid: its validity times, without the signatures.
// Everything before it (issuers, trust, constraints, purposes, revocation) runs as always.
int check_times_only(X509_STORE_CTX* ctx)
{
    // Installed by run_verifier in place of OpenSSL's own final step, which checks signatures and
    // times together. It walks from the top of the chain down to the end certificate.
    STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(ctx);
    const X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx);
    for (int depth = sk_X509_num(chain) - 1; depth >= 0; --depth) {
        X509* cert = sk_X509_value(chain, depth);
        // The context's parameters carry the time set by run_verifier, or none for the current
        // time. A negative result means that time is before notBefore, a positive one that it is
        // after notAfter.
        const int when = X509_cmp_timeframe(param, X509_get0_notBefore(cert), X509_get0_notAfter(cert));
        if (when < 0 && !report(ctx, depth, cert, X509_V_ERR_CERT_NOT_YET_VALID))
            return 0;
        if (when > 0 && !report(ctx, depth, cert, X509_V_ERR_CERT_HAS_EXPIRED))
            return 0;
    }
    return 1;
}

bool same_chain(STACK_OF(X509) * built, const verified_chain& known)
{
    // The null test has to come first: the size of a null stack is -1, which the cast would turn
    // into a huge number. No chain means no match, and the caller then verifies in full.
    if (!built || static_cast<std::size_t>(sk_X509_num(built)) != known.certificates.size())
        return false;
    // Order counts as well as content, since the earlier signatures vouch for each certificate
    // under its own issuer. If the server now sends another intermediate, depth 1 differs and the
    // signatures are checked again.
    for (int i = 0; i < sk_X509_num(built); ++i)
        if (X509_cmp(sk_X509_value(built, i), known.certificates[i].get()) != 0)
            return false;
    return true;
}

// Atomic because chains may be built on several threads at once; run_verifier raises it for full
// runs and not for runs that skip the signatures.
std::atomic<std::uint64_t> signature_checks{0};

// What one run leaves behind. build_chain replaces the whole object before a second run, so
// nothing of the first is mixed in; `built` is null when the verifier made no chain.
struct verifier_run
{
    verify_record record;
    x509_stack_ptr built;
};

// One run of OpenSSL's verifier over `end`; `signatures` false skips them (check_times_only).
bool run_verifier(X509_STORE* trust, bool has_crls, X509* end, STACK_OF(X509) * untrusted, std::time_t at,
                  bool signatures, verifier_run& run)
{
    // False means that the verifier could not be set up. A chain full of faults still returns
    // true, with the faults in run.record.
    x509_store_ctx_ptr ctx(X509_STORE_CTX_new());
    if (!ctx || X509_STORE_CTX_init(ctx.get(), trust, end, untrusted) != 1) {
        ERR_clear_error();
        return false;
    }
    // Has to be set before the verification starts, because keep_going uses this pointer without
    // testing it.
    X509_STORE_CTX_set_app_data(ctx.get(), &run.record);
    X509_STORE_CTX_set_verify_cb(ctx.get(), keep_going);
    if (!signatures)
        X509_STORE_CTX_set_verify(ctx.get(), check_times_only);
    // With 0 no time is set and the verifier uses the current one.
    if (at != 0)
        X509_STORE_CTX_set_time(ctx.get(), 0, at);
    // Asked for only when there are CRLs, since otherwise each certificate would be reported as
    // lacking one. CHECK_ALL extends the check from the end certificate to the whole chain.
    if (has_crls)
        X509_STORE_CTX_set_flags(ctx.get(), X509_V_FLAG_CRL_CHECK | X509_V_FLAG_CRL_CHECK_ALL);
    if (signatures)
        ++signature_checks;
    // keep_going answers 1 to every problem, so the return value does not tell whether the chain
    // is valid; the recorded bits do.
    X509_verify_cert(ctx.get());
    // get1 hands over a chain with references of its own, which therefore outlives the context
    // freed on return.
    run.built.reset(X509_STORE_CTX_get1_chain(ctx.get()));
    // Errors left in the thread's queue could be taken for those of a later TLS call on the same
    // thread.
    ERR_clear_error();
    return true;
}

// Chains verified in full lately, for the next full handshake with the same server: a tunnel
// serves one profile and meets the same few chains on every connection. A chain found here is
// only a candidate, checked as a resumed session's chain is: it spares the signatures only when
// the end certificate is byte for byte the one verified, with the same anchors, and the chain
// built now is the same chain.
class recent_chains
{
public:
    // The caller shares ownership of the result, so the chain stays usable even if its slot is
    // overwritten a moment later. Slots not filled yet are null and skipped.
    std::shared_ptr<const verified_chain> find(X509* end, std::uint64_t generation)
    {
        std::lock_guard<std::mutex> lock(guard);
        for (const auto& chain : entries)
            if (chain && chain->trust_generation == generation && same_end(*chain, end))
                return chain;
        return nullptr;
    }

    // The entry of the same end certificate is replaced, else the oldest.
    void remember(std::shared_ptr<const verified_chain> chain)
    {
        std::lock_guard<std::mutex> lock(guard);
        for (auto& entry : entries)
            if (entry && same_end(*entry, chain->certificates.front().get())) {
                // Replaced in place without moving `next`. The generation is not compared here, so
                // a chain verified with older anchors gives way to the new one instead of taking a
                // second slot.
                entry = std::move(chain);
                return;
            }
        entries[next] = std::move(chain);
        // The slots are used as a ring: after slot 7 comes slot 0, so a ninth different end
        // certificate overwrites the first.
        next = (next + 1) % entries.size();
    }

    void clear()
    {
        // Chains already handed out stay alive through their shared pointers; just the cache lets
        // go of them.
        std::lock_guard<std::mutex> lock(guard);
        entries = {};
        next = 0;
    }

private:
    // X509_cmp compares the whole encoding, signature included.
    static bool same_end(const verified_chain& chain, X509* end)
    {
        return X509_cmp(chain.certificates.front().get(), end) == 0;
    }

    // Guards both `entries` and `next`.
    std::mutex guard;
    std::array<std::shared_ptr<const verified_chain>, 8> entries;
    std::size_t next = 0;
};

recent_chains& recently_verified()
{
    static recent_chains* kept = new recent_chains; // its certificates may be used until the process ends
    return *kept;
}

// Faults that do not make a chain invalid: revocation that cannot be checked.
constexpr DWORD not_a_fault = CERT_TRUST_REVOCATION_STATUS_UNKNOWN;

bool usage_ok(X509* cert, const std::vector<std::string>& usages, bool match_any)
{
    // No request means no restriction. With two usages requested and one allowed, `matched` is 1:
    // enough for match_any, too few when all are required.
    if (usages.empty())
        return true;
    std::size_t matched = 0;
    for (const auto& usage : usages)
        if (allows_usage(cert, usage))
            ++matched;
    return match_any ? matched > 0 : matched == usages.size();
}

} // namespace

chain_object* chain_from_context(PCCERT_CHAIN_CONTEXT context)
{
    // The magic is read through the pointer, so a non-null context must still be alive when it is
    // passed in.
    if (!context)
        return nullptr;
    auto* chain = reinterpret_cast<chain_object*>(const_cast<CERT_CHAIN_CONTEXT*>(context));
    return chain->magic == chain_magic ? chain : nullptr;
}

std::uint64_t chain_signature_checks()
{
    return signature_checks;
}

void forget_verified_chains()
{
    // A chain carried by a certificate store as known_valid is not touched and can still spare the
    // signatures.
    recently_verified().clear();
}

chain_object* build_chain(cert_object* end, cert_store* extra, const std::vector<std::string>& usages, bool match_any,
                          std::time_t at)
{
    // Taken once for the whole call, so that both runs use the same anchors and the generation
    // stored with a valid chain is the one it was verified with.
    const trust_anchors anchors = current_trust_anchors();
    x509_stack_ptr untrusted(sk_X509_new_null());
    auto offer = [&](X509* cert) {
        X509_up_ref(cert);
        sk_X509_push(untrusted.get(), cert);
    };
    // Everything offered is only a candidate issuer: it can help to complete the path but adds no
    // trust. The end certificate itself is left out.
    for (cert_object* cert : end->store->certificates)
        if (cert != end)
            offer(cert->x509);
    // When the caller passes the end certificate's own store, its certificates have been offered
    // already.
    if (extra && extra != end->store)
        for (cert_object* cert : extra->certificates)
            offer(cert->x509);
    if (end->extra_chain)
        for (int i = 0; i < sk_X509_num(end->extra_chain); ++i)
            offer(sk_X509_value(end->extra_chain, i));

    // A chain known valid with these anchors needs its signatures checked only if it comes out
    // another chain: each signature is a property of the two certificates it joins.
    std::shared_ptr<const verified_chain> known = end->store->known_valid;
    // Validity under other anchors says nothing about the present ones, so a stale chain is
    // dropped and the recent chains get their turn.
    if (known && known->trust_generation != anchors.generation)
        known.reset();
    if (!known)
        known = recently_verified().find(end->x509, anchors.generation);
    verifier_run run;
    bool spared = false;
    if (known) {
        if (!run_verifier(anchors.store.get(), anchors.has_crls, end->x509, untrusted.get(), at, false, run))
            return nullptr;
        // Whether signatures may be skipped is decided after the fact, by comparing what was built
        // now with what was verified then.
        spared = same_chain(run.built.get(), *known);
    }
    if (!spared) {
        // The first run's bits and chain must go, or they would be merged with those of the full
        // run.
        run = verifier_run{};
        if (!run_verifier(anchors.store.get(), anchors.has_crls, end->x509, untrusted.get(), at, true, run))
            return nullptr;
    }
    verify_record& record = run.record;
    const x509_stack_ptr& built = run.built;

    auto* chain = new chain_object{};
    chain->magic = chain_magic;
    chain->store = new_memory_store("chain");
    chain->elements = new std::vector<CERT_CHAIN_ELEMENT>();
    chain->element_list = new std::vector<PCERT_CHAIN_ELEMENT>();

    const int count = built ? sk_X509_num(built.get()) : 0;
    // Even when the verifier built nothing there is one element, the end certificate, so readers
    // of the result can rely on element 0.
    const int elements = std::max(count, 1);
    // Lengthens the record to cover each element but never shortens it: entries beyond the chain
    // are still needed after the loop.
    record.status_by_depth.resize(std::max<std::size_t>(record.status_by_depth.size(), elements), 0);
    // Sized once here. The pointers collected in element_list later point into this vector, which
    // must not grow after that.
    chain->elements->resize(elements);
    DWORD all_errors = 0;
    for (int depth = 0; depth < elements; ++depth) {
        CERT_CHAIN_ELEMENT& element = (*chain->elements)[depth];
        element.cbSize = sizeof(CERT_CHAIN_ELEMENT);
        if (depth == 0) {
            // The caller's own object is used, with its key and store, and one more reference that
            // CertFreeCertificateChain gives back. The issuers become new objects held by
            // chain->store.
            element.pCertContext = reference(end);
        } else {
            X509* cert = sk_X509_value(built.get(), depth);
            X509_up_ref(cert);
            element.pCertContext = &store_add(chain->store, x509_ptr(cert))->context;
        }
        element.TrustStatus.dwErrorStatus = record.status_by_depth[depth];
        X509* cert = cert_from_context(element.pCertContext)->x509;
        // Compares names and key identifiers, without verifying a signature, to see whether the
        // certificate names itself as issuer.
        if (X509_check_issued(cert, cert) == X509_V_OK)
            element.TrustStatus.dwInfoStatus |= CERT_TRUST_IS_SELF_SIGNED;
        all_errors |= element.TrustStatus.dwErrorStatus;
    }
    // Errors reported beyond the built chain (a missing issuer) belong to its top.
    for (std::size_t depth = elements; depth < record.status_by_depth.size(); ++depth) {
        (*chain->elements)[elements - 1].TrustStatus.dwErrorStatus |= record.status_by_depth[depth];
        // With two elements and a bit recorded at depth 2, the bit goes to element 1 and into the
        // total.
        all_errors |= record.status_by_depth[depth];
    }
    // The verifier is not told about requested usages, so they are checked here. This comes before
    // the validity decision below, so a chain that fails the request is not remembered as valid.
    if (!usage_ok(end->x509, usages, match_any)) {
        (*chain->elements)[0].TrustStatus.dwErrorStatus |= CERT_TRUST_IS_NOT_VALID_FOR_USAGE;
        all_errors |= CERT_TRUST_IS_NOT_VALID_FOR_USAGE;
    }
    for (auto& element : *chain->elements)
        chain->element_list->push_back(&element);
    // Without the count test, an end certificate for which no chain was built could be recorded as
    // a verified chain.
    if ((all_errors & ~not_a_fault) == 0 && count > 0) {
        if (spared) {
            // The known chain is passed on as it is, with its generation, and is not entered in
            // the cache again.
            chain->valid = known;
        } else {
            auto valid = std::make_shared<verified_chain>();
            valid->trust_generation = anchors.generation;
            for (int depth = 0; depth < count; ++depth) {
                X509* cert = sk_X509_value(built.get(), depth);
                X509_up_ref(cert);
                valid->certificates.emplace_back(cert);
            }
            // Shared with the cache before the pointer is moved into the chain object.
            recently_verified().remember(valid);
            chain->valid = std::move(valid);
        }
    }

    chain->simple.cbSize = sizeof(CERT_SIMPLE_CHAIN);
    chain->simple.TrustStatus.dwErrorStatus = all_errors;
    chain->simple.cElement = static_cast<DWORD>(elements);
    // This and the pointers below refer to memory owned by or inside this same object, so a
    // chain_object must not be copied or moved.
    chain->simple.rgpElement = chain->element_list->data();
    chain->simple_list[0] = &chain->simple;
    chain->context.cbSize = sizeof(CERT_CHAIN_CONTEXT);
    chain->context.TrustStatus.dwErrorStatus = all_errors;
    chain->context.cChain = 1;
    chain->context.rgpChain = chain->simple_list;
    return chain;
}

} // namespace veltrak::platform

using namespace veltrak::platform;

namespace {

std::time_t time_of(const FILETIME* time)
{
    if (!time)
        return 0;
    // A FILETIME counts 100-nanosecond ticks since 1601, split into two 32-bit halves.
    const unsigned long long ticks =
        (static_cast<unsigned long long>(time->dwHighDateTime) << 32) | time->dwLowDateTime;
    // Ticks become seconds, then the seconds from 1601 to 1970 are taken off: 126444736000000000
    // ticks are 12644473600 seconds, which gives Unix time 1000000000.
    return static_cast<std::time_t>(ticks / 10000000ULL) - 11644473600LL;
}

std::vector<std::string> usages_of(const CERT_USAGE_MATCH& match)
{
    std::vector<std::string> usages;
    // A null array yields no usages and null entries are skipped, whatever the count says.
    for (DWORD i = 0; i < match.Usage.cUsageIdentifier && match.Usage.rgpszUsageIdentifier; ++i)
        if (match.Usage.rgpszUsageIdentifier[i])
            usages.emplace_back(match.Usage.rgpszUsageIdentifier[i]);
    return usages;
}

// True when one of the chain's issuers (or its top's subject) is in the list.
bool issued_by_any(const chain_object* chain, const CERT_NAME_BLOB* issuers, DWORD count)
{
    // An empty issuer list means that any issuer will do.
    if (count == 0)
        return true;
    for (DWORD e = 0; e < chain->simple.cElement; ++e) {
        const CERT_INFO* info = chain->simple.rgpElement[e]->pCertContext->pCertInfo;
        for (const CERT_NAME_BLOB* name : {&info->Issuer, &info->Subject}) {
            // Subjects below the top are skipped. For three elements the names compared are the
            // three issuers and the subject of the third.
            if (name == &info->Subject && e + 1 != chain->simple.cElement)
                continue;
            // Names match as encoded bytes, not as text. The lengths are compared first, so memcmp
            // stays inside both blobs.
            for (DWORD i = 0; i < count; ++i)
                if (issuers[i].cbData == name->cbData && issuers[i].pbData &&
                    std::memcmp(issuers[i].pbData, name->pbData, name->cbData) == 0)
                    return true;
        }
    }
    return false;
}

} // namespace

BOOL CertGetCertificateChain(HCERTCHAINENGINE /*hChainEngine*/, PCCERT_CONTEXT pCertContext, LPFILETIME pTime,
                             HCERTSTORE hAdditionalStore, PCERT_CHAIN_PARA pChainPara, DWORD /*dwFlags*/,
                             LPVOID /*pvReserved*/, PCCERT_CHAIN_CONTEXT* ppChainContext)
{
    cert_object* cert = cert_from_context(pCertContext);
    if (!cert || !ppChainContext) {
        SetLastError(static_cast<DWORD>(E_INVALIDARG));
        return FALSE;
    }
    std::vector<std::string> usages;
    bool match_any = false;
    // A caller that declares a smaller structure is treated as requesting no usage, and fields
    // beyond its size are not read.
    if (pChainPara && pChainPara->cbSize >= sizeof(CERT_CHAIN_PARA)) {
        usages = usages_of(pChainPara->RequestedUsage);
        match_any = pChainPara->RequestedUsage.dwType == USAGE_MATCH_TYPE_OR;
    }
    chain_object* chain = build_chain(cert, store_from_handle(hAdditionalStore), usages, match_any, time_of(pTime));
    if (!chain) {
        // build_chain returns null just when the verifier could not be set up; a faulty chain is a
        // success here, with its faults in the trust status.
        SetLastError(static_cast<DWORD>(E_OUTOFMEMORY));
        return FALSE;
    }
    *ppChainContext = &chain->context;
    return TRUE;
}

void CertFreeCertificateChain(PCCERT_CHAIN_CONTEXT pChainContext)
{
    chain_object* chain = chain_from_context(pChainContext);
    if (!chain)
        return;
    // Gives back the reference build_chain took on the end certificate; the certificates above it
    // belong to chain->store, released next.
    CertFreeCertificateContext((*chain->elements)[0].pCertContext);
    store_release(chain->store);
    delete chain->elements;
    delete chain->element_list;
    chain->magic = 0;
    chain->valid.reset();
    delete chain;
}

PCCERT_CHAIN_CONTEXT CertFindChainInStore(HCERTSTORE hCertStore, DWORD /*dwCertEncodingType*/, DWORD /*dwFindFlags*/,
                                          DWORD dwFindType, const void* pvFindPara,
                                          PCCERT_CHAIN_CONTEXT pPrevChainContext)
{
    cert_store* store = store_from_handle(hCertStore);
    const auto* para = static_cast<const CERT_CHAIN_FIND_BY_ISSUER_PARA*>(pvFindPara);
    std::size_t start = 0;
    if (chain_object* previous = chain_from_context(pPrevChainContext)) {
        // The position has to be read before the chain is freed. A previous match at index 2
        // resumes the search at 3. The previous chain is consumed even if the arguments turn out
        // to be invalid, so the caller must not use it again.
        start = previous->found_at + 1;
        CertFreeCertificateChain(pPrevChainContext);
    }
    if (!store || dwFindType != CERT_CHAIN_FIND_BY_ISSUER || !para) {
        SetLastError(static_cast<DWORD>(E_INVALIDARG));
        return nullptr;
    }
    std::vector<std::string> usages;
    if (para->pszUsageIdentifier && *para->pszUsageIdentifier)
        usages.emplace_back(para->pszUsageIdentifier);
    for (std::size_t i = start; i < store->certificates.size(); ++i) {
        cert_object* cert = store->certificates[i];
        // A certificate without a private key cannot be used to authenticate, and both tests are
        // cheap compared with building a chain.
        if (!cert->key || (!usages.empty() && !allows_usage(cert->x509, usages.front())))
            continue;
        // Faults do not exclude a certificate: the chain is returned with its trust status, and
        // judging it is left to the caller.
        chain_object* chain = build_chain(cert, nullptr, usages, true, 0);
        if (!chain)
            continue;
        // The caller's callback comes last, so it sees just the certificates whose chain leads to
        // a listed issuer.
        if (issued_by_any(chain, para->rgIssuer, para->cIssuer) &&
            (!para->pfnFindCallback || para->pfnFindCallback(&cert->context, para->pvFindArg))) {
            chain->found_at = i;
            return &chain->context;
        }
        CertFreeCertificateChain(&chain->context);
    }
    // This is also how a caller that passes each result back in learns that the search is over.
    SetLastError(static_cast<DWORD>(CRYPT_E_NOT_FOUND));
    return nullptr;
}
