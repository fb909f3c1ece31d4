// Client credentials, server authentication and the close-notify of the upstream TLS client.
#include "upstream/sspi_client.h"
#include "upstream/platform_handles.h"
#include "upstream/sspi_client_detail.h"

#include <boost/asio/write.hpp>
#include <boost/log/trivial.hpp>

#include <sstream>

namespace asio = boost::asio;

// The cast to an unsigned 32-bit value keeps a negative status to its eight digits:
// SEC_E_INTERNAL_ERROR comes out as 80090304. The text carries no 0x, so callers write it in front
// themselves.
std::string status_hex(SECURITY_STATUS status)
{
    std::ostringstream text;
    text << std::hex << static_cast<std::uint32_t>(status);
    return text.str();
}

namespace {

// A GOST key cannot sign for any other suite, and a TLS 1.3 session would sign its handshake with
// it: only the GOST suites are offered, at most TLS 1.2.
ALG_ID gost_ciphers[] = {CALG_GR3412_2015_K, CALG_GR3412_2015_M, CALG_G28147};

// Both functions that build credentials call this, so a certificate found during the handshake
// offers the same suites and protocol as the first one. The structure keeps a pointer to
// gost_ciphers, so that array must outlive the call that acquires the credentials.
void offer_gost_only(SCHANNEL_CRED& cred)
{
    cred.cSupportedAlgs = sizeof(gost_ciphers) / sizeof(gost_ciphers[0]);
    cred.palgSupportedAlgs = gost_ciphers;
    cred.grbitEnabledProtocols = SP_PROT_TLS1_2_CLIENT;
}

} // namespace

// A chosen certificate is fixed in the credentials, while a choice left to the request gives
// credentials that name none; any other selection result ends without credentials. On SEC_E_OK the
// caller owns the handle in phCreds and has to free it.
SECURITY_STATUS CreateCredentials(PCredHandle phCreds)
{
    cert_store_ptr hMyCertStore(CertOpenSystemStoreA(0, "MY"));
    if (!hMyCertStore)
        return SEC_E_CANNOT_INSTALL;

    cert_context_ptr pCertContext(CryptUIDlgSelectCertificateFromStore(hMyCertStore.get(), nullptr, nullptr, nullptr,
                                                                       CRYPTUI_SELECT_LOCATION_COLUMN, 0, nullptr));
    hMyCertStore.reset();
    // Several certificates and nobody to ask: the package picks the one each server's request
    // accepts (or none when no certificate is requested).
    const bool leftToRequest = !pCertContext && GetLastError() == CRYPTUI_E_LEFT_TO_REQUEST;
    if (!pCertContext && !leftToRequest)
        return SEC_E_UNSUPPORTED_FUNCTION;

    // paCred wants the address of a certificate pointer, which the owner does not give out, so a
    // plain copy is kept here until the credentials are acquired.
    PCCERT_CONTEXT chosen = pCertContext.get();
    SCHANNEL_CRED SchannelCred{};
    SchannelCred.dwVersion = SCHANNEL_CRED_VERSION;
    SchannelCred.cCreds = leftToRequest ? 0 : 1;
    SchannelCred.paCred = leftToRequest ? nullptr : &chosen;
    offer_gost_only(SchannelCred);
    // Never a certificate the package picks by itself unless it was left to the request; the server
    // is checked by the tunnel afterwards.
    SchannelCred.dwFlags =
        leftToRequest ? SCH_CRED_MANUAL_CRED_VALIDATION : SCH_CRED_NO_DEFAULT_CREDS | SCH_CRED_MANUAL_CRED_VALIDATION;
    if (leftToRequest)
        BOOST_LOG_TRIVIAL(info) << "Several client certificates and no choice made: each server's request decides";

    TimeStamp tsExpiry{};
    char package[] = UNISP_NAME_A;
    // The credentials keep their own reference to the certificate.
    SECURITY_STATUS Status = AcquireCredentialsHandleA(nullptr, package, SECPKG_CRED_OUTBOUND, nullptr, &SchannelCred,
                                                       nullptr, nullptr, phCreds, &tsExpiry);
    // Whatever the reason, a failed acquisition is reported as SEC_E_NO_CREDENTIALS; the package's
    // own code is neither logged nor returned.
    return Status == SEC_E_OK ? SEC_E_OK : SEC_E_NO_CREDENTIALS;
}

// Called when the handshake stops with SEC_I_INCOMPLETE_CREDENTIALS. It looks for a certificate
// from an issuer the server named and swaps new credentials into phCreds. Nothing is returned: on
// every failure phCreds stays as it was, and the handshake hands its held bytes in again with the
// old credentials.
void GetNewClientCredentials(PCredHandle phCreds, PCtxtHandle phContext)
{
    cert_store_ptr hMyCertStore(CertOpenSystemStoreA(0, "MY"));
    if (!hMyCertStore) {
        BOOST_LOG_TRIVIAL(error) << "Error SEC_E_NO_CREDENTIALS while opened store";
        return;
    }

    SecPkgContext_IssuerListInfoEx IssuerListInfo{};
    SECURITY_STATUS Status = QueryContextAttributesA(phContext, SECPKG_ATTR_ISSUER_LIST_EX, &IssuerListInfo);
    if (Status != SEC_E_OK) {
        BOOST_LOG_TRIVIAL(error) << "Error 0x" << status_hex(Status) << " querying issuer list info";
        return;
    }
    // The search parameters below point into this list, so its owner has to live until the last
    // search is done.
    context_buffer_ptr issuers(IssuerListInfo.aIssuers);

    CERT_CHAIN_FIND_BY_ISSUER_PARA FindByIssuerPara{};
    FindByIssuerPara.cbSize = sizeof(FindByIssuerPara);
    FindByIssuerPara.pszUsageIdentifier = szOID_PKIX_KP_CLIENT_AUTH;
    FindByIssuerPara.dwKeySpec = 0;
    FindByIssuerPara.cIssuer = IssuerListInfo.cIssuers;
    FindByIssuerPara.rgIssuer = IssuerListInfo.aIssuers;

    cert_chain_ptr pChainContext;
    // Each turn continues the search after the previous chain, so a certificate whose credentials
    // cannot be acquired only moves the search on. With two matching chains that both fail, the
    // third search finds nothing, and that ends the loop.
    for (;;) {
        // The search releases the previous chain itself.
        pChainContext.reset(CertFindChainInStore(hMyCertStore.get(), X509_ASN_ENCODING, 0, CERT_CHAIN_FIND_BY_ISSUER,
                                                 &FindByIssuerPara, pChainContext.release()));
        if (!pChainContext) {
            BOOST_LOG_TRIVIAL(error) << "Error 0x" << status_hex(static_cast<SECURITY_STATUS>(GetLastError()))
                                     << " finding cert chain";
            return;
        }
        BOOST_LOG_TRIVIAL(debug) << "Certificate chain found";

        // The first element of the first simple chain is the client's own certificate. The pointer
        // is borrowed from the chain and is valid only until the next search releases it.
        PCCERT_CONTEXT pCertContext = pChainContext->rgpChain[0]->rgpElement[0]->pCertContext;

        SCHANNEL_CRED SchannelCred{};
        SchannelCred.dwVersion = SCHANNEL_CRED_VERSION;
        SchannelCred.cCreds = 1;
        SchannelCred.paCred = &pCertContext;
        offer_gost_only(SchannelCred);
        // The same policy as the credentials chosen by the user: the tunnel checks the server itself.
        SchannelCred.dwFlags = SCH_CRED_NO_DEFAULT_CREDS | SCH_CRED_MANUAL_CRED_VALIDATION;

        // The new handle is acquired into a local, so the old credentials are freed only once a
        // replacement exists. The copy then goes into the caller's structure, and the handshake's
        // pointer to it stays good.
        CredHandle hCreds;
        TimeStamp tsExpiry{};
        char package[] = UNISP_NAME_A;
        Status = AcquireCredentialsHandleA(nullptr, package, SECPKG_CRED_OUTBOUND, nullptr, &SchannelCred, nullptr,
                                           nullptr, &hCreds, &tsExpiry);
        if (Status == SEC_E_OK) {
            BOOST_LOG_TRIVIAL(debug) << "New schannel credential created";
            FreeCredentialsHandle(phCreds);
            *phCreds = hCreds;
            return;
        }
        BOOST_LOG_TRIVIAL(error) << "Error 0x" << status_hex(Status) << " returned by AcquireCredentialsHandle";
    }
}

namespace {

// The table follows the numeric order of the codes from CERT_E_EXPIRED (0x800B0101) upwards, so
// entries must not be moved or left out. CERT_E_CN_NO_MATCH is 0x800B010F, which gives index 14.
void DisplayWinVerifyTrustError(DWORD Status)
{
    static const char* const names[] = {
        "CERT_E_EXPIRED",
        "CERT_E_VALIDITYPERIODNESTING",
        "CERT_E_ROLE",
        "CERT_E_PATHLENCONST",
        "CERT_E_CRITICAL",
        "CERT_E_PURPOSE",
        "CERT_E_ISSUERCHAINING",
        "CERT_E_MALFORMED",
        "CERT_E_UNTRUSTEDROOT",
        "CERT_E_CHAINING",
        "TRUST_E_FAIL",
        "CERT_E_REVOKED",
        "CERT_E_UNTRUSTEDTESTROOT",
        "CERT_E_REVOCATION_FAILURE",
        "CERT_E_CN_NO_MATCH",
        "CERT_E_WRONG_USAGE",
    };
    // The subtraction is unsigned: a code below CERT_E_EXPIRED wraps to a huge index, so the one
    // upper bound check covers both sides.
    DWORD index = Status - static_cast<DWORD>(CERT_E_EXPIRED);
    const char* name = index < sizeof(names) / sizeof(names[0]) ? names[index] : "(unknown)";
    // The two outside the CERT_E_ range that a chain check gives.
    if (Status == static_cast<DWORD>(TRUST_E_CERT_SIGNATURE))
        name = "TRUST_E_CERT_SIGNATURE";
    else if (Status == static_cast<DWORD>(CRYPT_E_REVOKED))
        name = "CRYPT_E_REVOKED";
    BOOST_LOG_TRIVIAL(error) << "Error 0x" << status_hex(static_cast<SECURITY_STATUS>(Status)) << " (" << name
                             << ") returned by CertVerifyCertificateChainPolicy!";
}

// On success `verified` holds the chain found valid.
SECURITY_STATUS VerifyServerCertificate(PCCERT_CONTEXT pServerCert, const char* pszServerName, DWORD dwCertFlags,
                                        cert_chain_ptr& verified)
{
    // The policy check needs a host name to compare with the certificate, so a missing or empty
    // one is refused before any chain is built.
    if (!pServerCert || !pszServerName || *pszServerName == '\0')
        return SEC_E_WRONG_PRINCIPAL;

    // A length of -1 makes the count include the terminating null: a name of 11 single-byte
    // characters needs 12 wide characters, or 24 bytes.
    int cchServerName = MultiByteToWideChar(CP_ACP, 0, pszServerName, -1, nullptr, 0);
    local_memory_ptr<WCHAR> pwszServerName(
        static_cast<WCHAR*>(LocalAlloc(LMEM_FIXED, static_cast<SIZE_T>(cchServerName) * sizeof(WCHAR))));
    if (!pwszServerName)
        return SEC_E_INSUFFICIENT_MEMORY;
    if (MultiByteToWideChar(CP_ACP, 0, pszServerName, -1, pwszServerName.get(), cchServerName) == 0)
        return SEC_E_WRONG_PRINCIPAL;

    LPSTR rgszUsages[] = {const_cast<LPSTR>(szOID_PKIX_KP_SERVER_AUTH), const_cast<LPSTR>(szOID_SERVER_GATED_CRYPTO),
                          const_cast<LPSTR>(szOID_SGC_NETSCAPE)};
    CERT_CHAIN_PARA ChainPara{};
    ChainPara.cbSize = sizeof(ChainPara);
    // With OR, one of the three usages in the certificate is enough; AND would demand all of them.
    ChainPara.RequestedUsage.dwType = USAGE_MATCH_TYPE_OR;
    ChainPara.RequestedUsage.Usage.cUsageIdentifier = sizeof(rgszUsages) / sizeof(rgszUsages[0]);
    ChainPara.RequestedUsage.Usage.rgpszUsageIdentifier = rgszUsages;

    PCCERT_CHAIN_CONTEXT chain = nullptr;
    // Success here means only that a chain was built, not that it is valid: its faults are
    // recorded in the chain and judged by the policy check below. The certificate's own store is
    // passed as a further source of issuer certificates.
    if (!CertGetCertificateChain(nullptr, pServerCert, nullptr, pServerCert->hCertStore, &ChainPara, 0, nullptr,
                                 &chain)) {
        auto Status = static_cast<SECURITY_STATUS>(GetLastError());
        BOOST_LOG_TRIVIAL(error) << "Error 0x" << status_hex(Status) << " returned by CertGetCertificateChain!";
        return Status;
    }
    cert_chain_ptr pChainContext(chain);

    HTTPSPolicyCallbackData polHttps{};
    polHttps.cbStruct = sizeof(polHttps);
    polHttps.dwAuthType = AUTHTYPE_SERVER;
    // These flags name faults to overlook. AuthenticateServerCertificate passes 0, so none is.
    polHttps.fdwChecks = dwCertFlags;
    polHttps.pwszServerName = pwszServerName.get();

    CERT_CHAIN_POLICY_PARA PolicyPara{};
    PolicyPara.cbSize = sizeof(PolicyPara);
    PolicyPara.pvExtraPolicyPara = &polHttps;

    CERT_CHAIN_POLICY_STATUS PolicyStatus{};
    PolicyStatus.cbSize = sizeof(PolicyStatus);

    // The return value tells only whether the policy could be applied. The verdict on the
    // certificate is in PolicyStatus.dwError, so both have to be tested.
    if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, pChainContext.get(), &PolicyPara, &PolicyStatus)) {
        auto Status = static_cast<SECURITY_STATUS>(GetLastError());
        BOOST_LOG_TRIVIAL(error) << "Error 0x" << status_hex(Status)
                                 << " returned by CertVerifyCertificateChainPolicy!";
        return Status;
    }
    if (PolicyStatus.dwError) {
        DisplayWinVerifyTrustError(PolicyStatus.dwError);
        return static_cast<SECURITY_STATUS>(PolicyStatus.dwError);
    }
    verified = std::move(pChainContext);
    return SEC_E_OK;
}

} // namespace

// The credentials ask for manual validation, so a finished handshake does not yet prove who the
// server is; this verdict does. Anything but SEC_E_OK means the server was not authenticated.
SECURITY_STATUS AuthenticateServerCertificate(PCtxtHandle phContext, const std::string& serverName)
{
    PCCERT_CONTEXT remote = nullptr;
    SECURITY_STATUS Status = QueryContextAttributesA(phContext, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &remote);
    if (Status != SEC_E_OK) {
        BOOST_LOG_TRIVIAL(error) << "Error 0x" << status_hex(Status) << " querying remote certificate";
        return Status;
    }
    cert_context_ptr pRemoteCertContext(remote);

    // A resumed session whose server was found authentic before spares the chain's signatures here;
    // the verdict decides whether the session is kept and known as authentic next time.
    cert_chain_ptr verified;
    Status = VerifyServerCertificate(pRemoteCertContext.get(), serverName.c_str(), 0, verified);
    // The verdict is noted for a failure too, with a null chain. The chain is still owned by this
    // function and is released when it returns.
    NoteServerAuthentication(phContext, serverName.c_str(), Status == SEC_E_OK ? verified.get() : nullptr);
    if (Status)
        BOOST_LOG_TRIVIAL(error) << "Error 0x" << status_hex(Status) << " authenticating server credentials!";
    return Status;
}

// The shutdown token tells the package to close the session, and the next package call then
// produces the message to send. Context, credentials and socket stay with the caller. A failed
// send returns a socket error code, which is positive, so FAILED does not detect it; compare with
// SEC_E_OK.
SECURITY_STATUS DisconnectFromServer(asio::ip::tcp::socket& socket, PCredHandle phCreds, PCtxtHandle phContext)
{
    DWORD dwType = SCHANNEL_SHUTDOWN;
    SecBuffer OutBuffers[1] = {{sizeof(dwType), SECBUFFER_TOKEN, &dwType}};
    SecBufferDesc OutBuffer{SECBUFFER_VERSION, 1, OutBuffers};

    SECURITY_STATUS Status = ApplyControlToken(phContext, &OutBuffer);
    if (FAILED(Status)) {
        BOOST_LOG_TRIVIAL(error) << "Error 0x" << status_hex(Status) << " returned by ApplyControlToken";
        return Status;
    }

    // The descriptor still points at this array, so the slot is reused for output. It must be
    // cleared first: otherwise it would hold the address of dwType, which the owner below could
    // try to free.
    OutBuffers[0] = SecBuffer{0, SECBUFFER_TOKEN, nullptr};
    ULONG dwSSPIOutFlags = 0;
    TimeStamp tsExpiry{};
    Status = InitializeSecurityContextA(phCreds, phContext, nullptr, client_request_flags, 0, SECURITY_NATIVE_DREP,
                                        nullptr, 0, phContext, &OutBuffer, &dwSSPIOutFlags, &tsExpiry);
    // No return here: a message the package produced despite the failure is still sent and freed,
    // and the status is returned at the end.
    if (FAILED(Status))
        BOOST_LOG_TRIVIAL(error) << "Error 0x" << status_hex(Status) << " returned by InitializeSecurityContext";

    context_buffer_ptr pbMessage(OutBuffers[0].pvBuffer);
    std::size_t cbMessage = OutBuffers[0].cbBuffer;
    if (pbMessage && cbMessage != 0) {
        // One attempt that never waits: a peer that stopped reading must not hold up the I/O thread.
        boost::system::error_code ec;
        // The earlier mode is restored before any return below, so the socket's other users find
        // it unchanged.
        bool wasNonBlocking = socket.non_blocking();
        socket.non_blocking(true, ec);
        // If the mode could not be switched, nothing is written, as a blocking write might wait.
        // With a full send buffer the write ends with a would-block error, even when part of the
        // message has gone out.
        std::size_t cbData = ec ? 0 : asio::write(socket, asio::buffer(pbMessage.get(), cbMessage), ec);
        // A separate variable keeps the result of the write in ec for the test below.
        boost::system::error_code ignored;
        socket.non_blocking(wasNonBlocking, ignored);
        if (ec || cbData == 0) {
            int code = ec ? ec.value() : WSAGetLastError();
            BOOST_LOG_TRIVIAL(error) << "Error " << code << " sending close notify";
            return code;
        }
        BOOST_LOG_TRIVIAL(debug) << "Sending Close Notify. " << cbData << " bytes of handshake data sent";
    }
    return Status;
}
