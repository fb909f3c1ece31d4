// The base and SSL chain policies: a built chain judged as a whole, the first failing check giving
// the CERT_E_* / TRUST_E_* code of the policy status.

#include "platform/sspi.h"

#include "chain_builder.h"
#include "text_convert.h"

#include <openssl/x509v3.h>

#include <arpa/inet.h>

#include <string>

using namespace veltrak::platform;

namespace {

struct policy_failure
{
    DWORD error = 0;
    LONG element = -1;
};

// The first element (from the end certificate up) with one of the bits.
LONG element_with(const chain_object* chain, DWORD bits)
{
    for (DWORD i = 0; i < chain->simple.cElement; ++i)
        if (chain->simple.rgpElement[i]->TrustStatus.dwErrorStatus & bits)
            return static_cast<LONG>(i);
    return 0;
}

bool is_address_literal(const std::string& name)
{
    unsigned char bytes[16];
    return inet_pton(AF_INET, name.c_str(), bytes) == 1 || inet_pton(AF_INET6, name.c_str(), bytes) == 1;
}

bool name_matches(X509* cert, const std::string& name)
{
    // An address literal is compared with the IP entries alone: a DNS entry or a common name that
    // spells an address (or a wildcard over its last bytes) vouches for no address.
    if (is_address_literal(name))
        return X509_check_ip_asc(cert, name.c_str(), 0) == 1;
    // Anything else with the DNS names (then the common name when there are none); a wildcard only
    // as the whole left-most label.
    return X509_check_host(cert, name.c_str(), name.size(), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS, nullptr) == 1;
}

policy_failure judge(const chain_object* chain, bool ssl, const HTTPSPolicyCallbackData* extra)
{
    const DWORD errors = chain->context.TrustStatus.dwErrorStatus;
    const DWORD ignore = extra ? extra->fdwChecks : 0;
    const bool server = !extra || extra->dwAuthType != AUTHTYPE_CLIENT;

    struct check
    {
        DWORD bits;
        DWORD error;
        DWORD ignored_by;
    };
    static const check checks[] = {
        {CERT_TRUST_IS_NOT_SIGNATURE_VALID, static_cast<DWORD>(TRUST_E_CERT_SIGNATURE), 0},
        {CERT_TRUST_INVALID_EXTENSION | CERT_TRUST_INVALID_BASIC_CONSTRAINTS | CERT_TRUST_INVALID_NAME_CONSTRAINTS |
             CERT_TRUST_INVALID_POLICY_CONSTRAINTS,
         static_cast<DWORD>(CERT_E_MALFORMED), 0},
        {CERT_TRUST_IS_PARTIAL_CHAIN, static_cast<DWORD>(CERT_E_CHAINING), SECURITY_FLAG_IGNORE_UNKNOWN_CA},
        {CERT_TRUST_IS_UNTRUSTED_ROOT, static_cast<DWORD>(CERT_E_UNTRUSTEDROOT), SECURITY_FLAG_IGNORE_UNKNOWN_CA},
        {CERT_TRUST_IS_REVOKED, static_cast<DWORD>(CERT_E_REVOKED), SECURITY_FLAG_IGNORE_REVOCATION},
        {CERT_TRUST_IS_NOT_TIME_VALID, static_cast<DWORD>(CERT_E_EXPIRED), SECURITY_FLAG_IGNORE_CERT_DATE_INVALID},
        {CERT_TRUST_IS_NOT_VALID_FOR_USAGE, static_cast<DWORD>(CERT_E_WRONG_USAGE), SECURITY_FLAG_IGNORE_WRONG_USAGE},
    };
    for (const check& c : checks)
        if ((errors & c.bits) && !(c.ignored_by && (ignore & c.ignored_by)))
            return {c.error, element_with(chain, c.bits)};
    if (!ssl)
        return {};

    X509* end = cert_from_context(chain->simple.rgpElement[0]->pCertContext)->x509;
    if (!(ignore & SECURITY_FLAG_IGNORE_WRONG_USAGE)) {
        const bool usable = server ? allows_usage(end, szOID_PKIX_KP_SERVER_AUTH) ||
                                         allows_usage(end, szOID_SERVER_GATED_CRYPTO) ||
                                         allows_usage(end, szOID_SGC_NETSCAPE)
                                   : allows_usage(end, szOID_PKIX_KP_CLIENT_AUTH);
        if (!usable)
            return {static_cast<DWORD>(CERT_E_WRONG_USAGE), 0};
    }
    if (extra && extra->pwszServerName && *extra->pwszServerName && !(ignore & SECURITY_FLAG_IGNORE_CERT_CN_INVALID)) {
        if (!name_matches(end, wide_to_utf8(extra->pwszServerName)))
            return {static_cast<DWORD>(CERT_E_CN_NO_MATCH), 0};
    }
    return {};
}

} // namespace

BOOL CertVerifyCertificateChainPolicy(LPCSTR pszPolicyOID, PCCERT_CHAIN_CONTEXT pChainContext,
                                      PCERT_CHAIN_POLICY_PARA pPolicyPara, PCERT_CHAIN_POLICY_STATUS pPolicyStatus)
{
    const chain_object* chain = chain_from_context(pChainContext);
    const bool ssl = pszPolicyOID == CERT_CHAIN_POLICY_SSL;
    if (!chain || !pPolicyStatus || (!ssl && pszPolicyOID != CERT_CHAIN_POLICY_BASE)) {
        SetLastError(static_cast<DWORD>(E_INVALIDARG));
        return FALSE;
    }
    const HTTPSPolicyCallbackData* extra = nullptr;
    if (ssl && pPolicyPara && pPolicyPara->pvExtraPolicyPara)
        extra = static_cast<const HTTPSPolicyCallbackData*>(pPolicyPara->pvExtraPolicyPara);

    const policy_failure failure = judge(chain, ssl, extra);
    pPolicyStatus->dwError = failure.error;
    pPolicyStatus->lChainIndex = failure.error ? 0 : -1;
    pPolicyStatus->lElementIndex = failure.error ? failure.element : -1;
    return TRUE;
}
