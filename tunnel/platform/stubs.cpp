// Placeholder bodies, replaced one by one by the real layer.
#include "platform/sspi.h"

SECURITY_STATUS AcquireCredentialsHandleA(SEC_CHAR* /*pszPrincipal*/, SEC_CHAR* /*pszPackage*/, ULONG /*fCredentialUse*/, void* /*pvLogonId*/, void* /*pAuthData*/, SEC_GET_KEY_FN /*pGetKeyFn*/, void* /*pvGetKeyArgument*/, PCredHandle /*phCredential*/, PTimeStamp /*ptsExpiry*/) { return SEC_E_UNSUPPORTED_FUNCTION; }
SECURITY_STATUS FreeCredentialsHandle(PCredHandle /*phCredential*/) { return SEC_E_UNSUPPORTED_FUNCTION; }
SECURITY_STATUS InitializeSecurityContextA(PCredHandle /*phCredential*/, PCtxtHandle /*phContext*/, SEC_CHAR* /*pszTargetName*/, ULONG /*fContextReq*/, ULONG /*Reserved1*/, ULONG /*TargetDataRep*/, PSecBufferDesc /*pInput*/, ULONG /*Reserved2*/, PCtxtHandle /*phNewContext*/, PSecBufferDesc /*pOutput*/, ULONG* /*pfContextAttr*/, PTimeStamp /*ptsExpiry*/) { return SEC_E_UNSUPPORTED_FUNCTION; }
SECURITY_STATUS ApplyControlToken(PCtxtHandle /*phContext*/, PSecBufferDesc /*pInput*/) { return SEC_E_UNSUPPORTED_FUNCTION; }
SECURITY_STATUS DeleteSecurityContext(PCtxtHandle /*phContext*/) { return SEC_E_UNSUPPORTED_FUNCTION; }
SECURITY_STATUS FreeContextBuffer(PVOID /*pvContextBuffer*/) { return SEC_E_UNSUPPORTED_FUNCTION; }
SECURITY_STATUS QueryContextAttributesA(PCtxtHandle /*phContext*/, ULONG /*ulAttribute*/, void* /*pBuffer*/) { return SEC_E_UNSUPPORTED_FUNCTION; }
SECURITY_STATUS EncryptMessage(PCtxtHandle /*phContext*/, ULONG /*fQOP*/, PSecBufferDesc /*pMessage*/, ULONG /*MessageSeqNo*/) { return SEC_E_UNSUPPORTED_FUNCTION; }
SECURITY_STATUS DecryptMessage(PCtxtHandle /*phContext*/, PSecBufferDesc /*pMessage*/, ULONG /*MessageSeqNo*/, ULONG* /*pfQOP*/) { return SEC_E_UNSUPPORTED_FUNCTION; }
HCERTSTORE CertOpenSystemStoreA(HCRYPTPROV_LEGACY /*hProv*/, LPCSTR /*szSubsystemProtocol*/) { return nullptr; }
BOOL CertCloseStore(HCERTSTORE /*hCertStore*/, DWORD /*dwFlags*/) { return FALSE; }
PCCERT_CONTEXT CertEnumCertificatesInStore(HCERTSTORE /*hCertStore*/, PCCERT_CONTEXT /*pPrevCertContext*/) { return nullptr; }
PCCERT_CONTEXT CertDuplicateCertificateContext(PCCERT_CONTEXT /*pCertContext*/) { return nullptr; }
BOOL CertFreeCertificateContext(PCCERT_CONTEXT /*pCertContext*/) { return FALSE; }
DWORD CertGetNameStringA(PCCERT_CONTEXT /*pCertContext*/, DWORD /*dwType*/, DWORD /*dwFlags*/, void* /*pvTypePara*/, LPSTR /*pszNameString*/, DWORD /*cchNameString*/) { return 0; }
PCCERT_CONTEXT CryptUIDlgSelectCertificateFromStore(HCERTSTORE /*hCertStore*/, HWND /*hwnd*/, LPCWSTR /*pwszTitle*/, LPCWSTR /*pwszDisplayString*/, DWORD /*dwDontUseColumn*/, DWORD /*dwFlags*/, void* /*pvReserved*/) { return nullptr; }
PCCERT_CHAIN_CONTEXT CertFindChainInStore(HCERTSTORE /*hCertStore*/, DWORD /*dwCertEncodingType*/, DWORD /*dwFindFlags*/, DWORD /*dwFindType*/, const void* /*pvFindPara*/, PCCERT_CHAIN_CONTEXT /*pPrevChainContext*/) { return nullptr; }
BOOL CertGetCertificateChain(HCERTCHAINENGINE /*hChainEngine*/, PCCERT_CONTEXT /*pCertContext*/, LPFILETIME /*pTime*/, HCERTSTORE /*hAdditionalStore*/, PCERT_CHAIN_PARA /*pChainPara*/, DWORD /*dwFlags*/, LPVOID /*pvReserved*/, PCCERT_CHAIN_CONTEXT* /*ppChainContext*/) { return FALSE; }
BOOL CertVerifyCertificateChainPolicy(LPCSTR /*pszPolicyOID*/, PCCERT_CHAIN_CONTEXT /*pChainContext*/, PCERT_CHAIN_POLICY_PARA /*pPolicyPara*/, PCERT_CHAIN_POLICY_STATUS /*pPolicyStatus*/) { return FALSE; }
void CertFreeCertificateChain(PCCERT_CHAIN_CONTEXT /*pChainContext*/) {  }
int MultiByteToWideChar(UINT /*CodePage*/, DWORD /*dwFlags*/, LPCCH /*lpMultiByteStr*/, int /*cbMultiByte*/, LPWSTR /*lpWideCharStr*/, int /*cchWideChar*/) { return 0; }
HLOCAL LocalAlloc(UINT /*uFlags*/, SIZE_T /*uBytes*/) { return nullptr; }
HLOCAL LocalFree(HLOCAL /*hMem*/) { return nullptr; }
DWORD GetLastError() { return 0; }
void SetLastError(DWORD /*dwErrCode*/) {  }
int WSAGetLastError() { return 0; }
