#pragma once

// The security layer the tunnel's TLS client runs on: the SSPI/Schannel operations it calls, under
// their usual names and with their usual parameter lists, implemented on OpenSSL 3 with the GOST
// engine. On Windows the system headers would be used instead of this one. The CryptoAPI half
// (types, status codes, stores, certificates) comes from the certificate store library.
//
// Handles (credentials, contexts) are owned by the layer and released with the matching release
// function. All functions may be called from any thread; one context must not be used by two threads
// at once.

#include "crypt_api.h"

// ---------------------------------------------------------------------------------------------------
// SSPI: handles, buffers, flags
// ---------------------------------------------------------------------------------------------------

typedef struct _SecHandle
{
    ULONG_PTR dwLower;
    ULONG_PTR dwUpper;
} SecHandle, *PSecHandle;

typedef SecHandle CredHandle;
typedef PSecHandle PCredHandle;
typedef SecHandle CtxtHandle;
typedef PSecHandle PCtxtHandle;

#define SecInvalidateHandle(x) ((PSecHandle)(x))->dwLower = ((PSecHandle)(x))->dwUpper = ((ULONG_PTR)((INT_PTR)-1))
#define SecIsValidHandle(x)                                                                                            \
    ((((PSecHandle)(x))->dwLower != ((ULONG_PTR)((INT_PTR)-1))) &&                                                     \
     (((PSecHandle)(x))->dwUpper != ((ULONG_PTR)((INT_PTR)-1))))
typedef struct _SecBuffer
{
    ULONG cbBuffer;   // size of the buffer, in bytes
    ULONG BufferType; // SECBUFFER_*
    void* pvBuffer;
} SecBuffer, *PSecBuffer;

typedef struct _SecBufferDesc
{
    ULONG ulVersion; // SECBUFFER_VERSION
    ULONG cBuffers;
    PSecBuffer pBuffers;
} SecBufferDesc, *PSecBufferDesc;

#define SECBUFFER_VERSION 0
#define SECBUFFER_EMPTY 0
#define SECBUFFER_DATA 1
#define SECBUFFER_TOKEN 2
#define SECBUFFER_PKG_PARAMS 3
#define SECBUFFER_MISSING 4
#define SECBUFFER_EXTRA 5
#define SECBUFFER_STREAM_TRAILER 6
#define SECBUFFER_STREAM_HEADER 7
#define SECBUFFER_ALERT 17

#define SECPKG_CRED_INBOUND 0x00000001
#define SECPKG_CRED_OUTBOUND 0x00000002
#define SECURITY_NATIVE_DREP 0x00000010
#define SECURITY_NETWORK_DREP 0x00000000

#define ISC_REQ_DELEGATE 0x00000001
#define ISC_REQ_MUTUAL_AUTH 0x00000002
#define ISC_REQ_REPLAY_DETECT 0x00000004
#define ISC_REQ_SEQUENCE_DETECT 0x00000008
#define ISC_REQ_CONFIDENTIALITY 0x00000010
#define ISC_REQ_USE_SESSION_KEY 0x00000020
#define ISC_REQ_PROMPT_FOR_CREDS 0x00000040
#define ISC_REQ_USE_SUPPLIED_CREDS 0x00000080
#define ISC_REQ_ALLOCATE_MEMORY 0x00000100
#define ISC_REQ_EXTENDED_ERROR 0x00004000
#define ISC_REQ_STREAM 0x00008000
#define ISC_REQ_INTEGRITY 0x00010000
#define ISC_REQ_MANUAL_CRED_VALIDATION 0x00080000

#define ISC_RET_DELEGATE 0x00000001
#define ISC_RET_MUTUAL_AUTH 0x00000002
#define ISC_RET_REPLAY_DETECT 0x00000004
#define ISC_RET_SEQUENCE_DETECT 0x00000008
#define ISC_RET_CONFIDENTIALITY 0x00000010
#define ISC_RET_USE_SESSION_KEY 0x00000020
#define ISC_RET_USED_COLLECTED_CREDS 0x00000040
#define ISC_RET_USED_SUPPLIED_CREDS 0x00000080
#define ISC_RET_ALLOCATED_MEMORY 0x00000100
#define ISC_RET_EXTENDED_ERROR 0x00004000
#define ISC_RET_STREAM 0x00008000
#define ISC_RET_INTEGRITY 0x00010000
#define ISC_RET_MANUAL_CRED_VALIDATION 0x00080000

// Context attributes (QueryContextAttributesA).
#define SECPKG_ATTR_STREAM_SIZES 4
#define SECPKG_ATTR_REMOTE_CERT_CONTEXT 0x53
#define SECPKG_ATTR_ISSUER_LIST_EX 0x59
#define SECPKG_ATTR_CONNECTION_INFO 0x5a
#define SECPKG_ATTR_SESSION_INFO 0x5d
#define SECPKG_ATTR_CIPHER_INFO 0x64

// Sizes for sealing. cbTrailer is the most EncryptMessage writes behind the data: the suite's
// worst-case record overhead (explicit IV, MAC or tag, padding) plus room for one short record
// (an alert or a TLS 1.3 KeyUpdate reply) that may have to travel ahead of the sealed one.
typedef struct _SecPkgContext_StreamSizes
{
    ULONG cbHeader;         // record bytes before the data: 5
    ULONG cbTrailer;        // most bytes after the data, see above
    ULONG cbMaximumMessage; // most plaintext bytes in one record: 16384
    ULONG cBuffers;
    ULONG cbBlockSize;
} SecPkgContext_StreamSizes, *PSecPkgContext_StreamSizes;

typedef struct _SecPkgContext_ConnectionInfo
{
    DWORD dwProtocol; // SP_PROT_*_CLIENT
    ALG_ID aiCipher;
    DWORD dwCipherStrength; // bits
    ALG_ID aiHash;
    DWORD dwHashStrength;
    ALG_ID aiExch;
    DWORD dwExchStrength;
} SecPkgContext_ConnectionInfo, *PSecPkgContext_ConnectionInfo;

#define SSL_SESSION_RECONNECT 1
typedef struct _SecPkgContext_SessionInfo
{
    DWORD dwFlags; // SSL_SESSION_RECONNECT when the session was resumed
    DWORD cbSessionID;
    BYTE rgbSessionID[32];
} SecPkgContext_SessionInfo, *PSecPkgContext_SessionInfo;

#define SECPKGCONTEXT_CIPHERINFO_V1 1
#define SZ_ALG_MAX_SIZE 64
typedef struct _SecPkgContext_CipherInfo
{
    DWORD dwVersion;
    DWORD dwProtocol;
    DWORD dwCipherSuite; // IANA number of the suite
    DWORD dwBaseCipherSuite;
    WCHAR szCipherSuite[SZ_ALG_MAX_SIZE]; // the suite's OpenSSL name, e.g. L"GOST2012-GOST8912-GOST8912"
    WCHAR szCipher[SZ_ALG_MAX_SIZE];
    DWORD dwCipherLen;
    DWORD dwCipherBlockLen;
    WCHAR szHash[SZ_ALG_MAX_SIZE];
    DWORD dwHashLen;
    WCHAR szExchange[SZ_ALG_MAX_SIZE];
    DWORD dwMinExchangeLen;
    DWORD dwMaxExchangeLen;
    WCHAR szCertificate[SZ_ALG_MAX_SIZE];
    DWORD dwKeyType;
} SecPkgContext_CipherInfo, *PSecPkgContext_CipherInfo;

// ---------------------------------------------------------------------------------------------------
// Schannel
// ---------------------------------------------------------------------------------------------------

#define UNISP_NAME_A "Microsoft Unified Security Protocol Provider"
#define UNISP_NAME UNISP_NAME_A

#define SCHANNEL_CRED_VERSION 0x00000004
#define SCHANNEL_SHUTDOWN 1

#define SP_PROT_TLS1_CLIENT 0x00000080
#define SP_PROT_TLS1_1_CLIENT 0x00000200
#define SP_PROT_TLS1_2_CLIENT 0x00000800
#define SP_PROT_TLS1_3_CLIENT 0x00002000

#define SCH_CRED_NO_SYSTEM_MAPPER 0x00000002
#define SCH_CRED_NO_SERVERNAME_CHECK 0x00000004
#define SCH_CRED_MANUAL_CRED_VALIDATION 0x00000008
#define SCH_CRED_NO_DEFAULT_CREDS 0x00000010
#define SCH_CRED_AUTO_CRED_VALIDATION 0x00000020
#define SCH_CRED_USE_DEFAULT_CREDS 0x00000040

struct _HMAPPER;

// Bulk ciphers for SCHANNEL_CRED::palgSupportedAlgs: the GOST block ciphers.
#define CALG_G28147 0x661e        // GOST 28147-89 (CNT with IMIT)
#define CALG_GR3412_2015_M 0x6630 // Magma (CTR-ACPKM with OMAC)
#define CALG_GR3412_2015_K 0x6631 // Kuznyechik (CTR-ACPKM with OMAC)

typedef struct _SCHANNEL_CRED
{
    DWORD dwVersion; // SCHANNEL_CRED_VERSION
    DWORD cCreds;    // 0 or 1 client certificate
    PCCERT_CONTEXT* paCred;
    HCERTSTORE hRootStore;
    DWORD cMappers;
    struct _HMAPPER** aphMappers;
    DWORD cSupportedAlgs;
    ALG_ID* palgSupportedAlgs;   // bulk ciphers (CALG_*) the suites may use; none: the default list
    DWORD grbitEnabledProtocols; // SP_PROT_*_CLIENT bits; 0: TLS 1.2 and 1.3
    DWORD dwMinimumCipherStrength;
    DWORD dwMaximumCipherStrength;
    DWORD dwSessionLifespan;
    DWORD dwFlags; // SCH_CRED_*
    DWORD dwCredFormat;
} SCHANNEL_CRED, *PSCHANNEL_CRED;

// aIssuers is one block with the names behind it; release it with FreeContextBuffer.
typedef struct _SecPkgContext_IssuerListInfoEx
{
    PCERT_NAME_BLOB aIssuers; // DER names of the issuers the server accepts
    DWORD cIssuers;
} SecPkgContext_IssuerListInfoEx, *PSecPkgContext_IssuerListInfoEx;

typedef void (*SEC_GET_KEY_FN)(void* Arg, void* Principal, ULONG KeyVer, void** Key, SECURITY_STATUS* Status);

// ---------------------------------------------------------------------------------------------------
// Functions
// ---------------------------------------------------------------------------------------------------

// ---------------------------------------------------------------------------------------------------
// Functions
// ---------------------------------------------------------------------------------------------------

// Credentials. The package name is UNISP_NAME_A; pAuthData is a SCHANNEL_CRED. The credentials keep
// their own reference to the certificate and are shared by any number of contexts and threads.
SECURITY_STATUS AcquireCredentialsHandleA(SEC_CHAR* pszPrincipal, SEC_CHAR* pszPackage, ULONG fCredentialUse,
                                          void* pvLogonId, void* pAuthData, SEC_GET_KEY_FN pGetKeyFn,
                                          void* pvGetKeyArgument, PCredHandle phCredential, PTimeStamp ptsExpiry);
SECURITY_STATUS FreeCredentialsHandle(PCredHandle phCredential);
// Not in the platform's API: true when the credentials' key signs on a token, where a signature
// may take long; callers then run handshake steps away from their I/O thread.
BOOL CredentialsSignOnToken(PCredHandle phCredential);

// Client handshake. First call: phContext null, pszTargetName the server name, pInput null; later
// calls: the context and pInput = { [0] SECBUFFER_TOKEN received bytes, [1] SECBUFFER_EMPTY }.
// pOutput = { [0] SECBUFFER_TOKEN } receives a token allocated by the layer (FreeContextBuffer).
SECURITY_STATUS InitializeSecurityContextA(PCredHandle phCredential, PCtxtHandle phContext, SEC_CHAR* pszTargetName,
                                           ULONG fContextReq, ULONG Reserved1, ULONG TargetDataRep,
                                           PSecBufferDesc pInput, ULONG Reserved2, PCtxtHandle phNewContext,
                                           PSecBufferDesc pOutput, ULONG* pfContextAttr, PTimeStamp ptsExpiry);
SECURITY_STATUS ApplyControlToken(PCtxtHandle phContext, PSecBufferDesc pInput);
SECURITY_STATUS DeleteSecurityContext(PCtxtHandle phContext);
SECURITY_STATUS FreeContextBuffer(PVOID pvContextBuffer);
// SECPKG_ATTR_REMOTE_CERT_CONTEXT gives a new reference (CertFreeCertificateContext) whose
// hCertStore holds the chain the server sent.
SECURITY_STATUS QueryContextAttributesA(PCtxtHandle phContext, ULONG ulAttribute, void* pBuffer);
// Not in the platform's API: the caller's verdict after checking the server of an established
// context (with SCH_CRED_MANUAL_CRED_VALIDATION). pAuthenticChain is the chain found valid
// (CertGetCertificateChain, no fault) for pszServerName, or null when the server is not to be
// trusted: its session is then dropped and never offered again. A session is resumed as
// authenticated only after this, and only by a context made for the same name: its chain's
// signatures are then not checked a second time while the trust anchors stay the same (names,
// times and usages always are).
SECURITY_STATUS NoteServerAuthentication(PCtxtHandle phContext, const char* pszServerName,
                                         PCCERT_CHAIN_CONTEXT pAuthenticChain);

// Records. EncryptMessage: { STREAM_HEADER, DATA, STREAM_TRAILER, EMPTY } lying back to back in
// one buffer; the output is written from the header's start and the three sizes come back adding up
// to its length. DecryptMessage: { DATA (received bytes), EMPTY, EMPTY, EMPTY }; one record is
// opened in place: { STREAM_HEADER, DATA (plaintext), STREAM_TRAILER, EXTRA (bytes behind the record)
// or EMPTY }. SEC_E_INCOMPLETE_MESSAGE: a SECBUFFER_MISSING buffer tells how many bytes are missing.
// SEC_I_CONTEXT_EXPIRED: the server's close-notify. A record that fails to open leaves the buffers
// as they were; the context is then failed. Neither call allocates.
SECURITY_STATUS EncryptMessage(PCtxtHandle phContext, ULONG fQOP, PSecBufferDesc pMessage, ULONG MessageSeqNo);
SECURITY_STATUS DecryptMessage(PCtxtHandle phContext, PSecBufferDesc pMessage, ULONG MessageSeqNo, ULONG* pfQOP);

// Without a dialog: the profile's client-cert, else VELTRAK_CLIENT_CERT (SHA-1 thumbprint in hex or
// a subject substring), else the only certificate with a key; with several, none and
// CRYPTUI_E_LEFT_TO_REQUEST; with none (and no name given), none and CRYPTUI_E_LEFT_TO_REQUEST too.
PCCERT_CONTEXT CryptUIDlgSelectCertificateFromStore(HCERTSTORE hCertStore, HWND hwnd, LPCWSTR pwszTitle,
                                                    LPCWSTR pwszDisplayString, DWORD dwDontUseColumn, DWORD dwFlags,
                                                    void* pvReserved);

// Chains
PCCERT_CHAIN_CONTEXT CertFindChainInStore(HCERTSTORE hCertStore, DWORD dwCertEncodingType, DWORD dwFindFlags,
                                          DWORD dwFindType, const void* pvFindPara,
                                          PCCERT_CHAIN_CONTEXT pPrevChainContext);
BOOL CertGetCertificateChain(HCERTCHAINENGINE hChainEngine, PCCERT_CONTEXT pCertContext, LPFILETIME pTime,
                             HCERTSTORE hAdditionalStore, PCERT_CHAIN_PARA pChainPara, DWORD dwFlags, LPVOID pvReserved,
                             PCCERT_CHAIN_CONTEXT* ppChainContext);
BOOL CertVerifyCertificateChainPolicy(LPCSTR pszPolicyOID, PCCERT_CHAIN_CONTEXT pChainContext,
                                      PCERT_CHAIN_POLICY_PARA pPolicyPara, PCERT_CHAIN_POLICY_STATUS pPolicyStatus);
void CertFreeCertificateChain(PCCERT_CHAIN_CONTEXT pChainContext);
