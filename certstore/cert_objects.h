#pragma once

// The layer's certificate stores and the certificates in them.
//
// A store lives while it is open or while any certificate handed out from it is still referenced
// (as CryptoAPI stores do); its certificates are owned by the store. A PCCERT_CONTEXT points to
// the first member of a cert_object.

#include "crypt_api.h"

#include "openssl_handles.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace veltrak::platform {

struct cert_store;

// A chain found valid, signatures included, with the trust anchors of one generation
// (trust_anchors.h), end certificate first. Never changed once made: sessions and chains share it.
struct verified_chain
{
    std::uint64_t trust_generation = 0;
    std::vector<x509_ptr> certificates;
};

// The bytes behind the CERT_INFO and CERT_CONTEXT fields, and the CERT_INFO pointing into them.
// Never changed once made: the objects of one X509 share it (a resumed session's certificates are
// described once, not on every connection).
struct cert_data
{
    std::vector<BYTE> encoded; // DER of the certificate
    std::vector<BYTE> serial;  // little-endian
    std::vector<BYTE> issuer;  // DER name
    std::vector<BYTE> subject; // DER name
    std::string signature_oid;
    std::string key_oid;
    std::vector<BYTE> key_parameters;
    std::vector<BYTE> public_key;
    std::vector<std::string> extension_oids;
    std::vector<std::vector<BYTE>> extension_values;
    std::vector<CERT_EXTENSION> extensions;
    unsigned char sha1[20] = {};
    CERT_INFO info{};
};

struct cert_object
{
    CERT_CONTEXT context; // first: PCCERT_CONTEXT converts to cert_object*
    std::uint32_t magic;
    CERT_INFO info;
    cert_store* store;
    X509* x509;                   // owned
    EVP_PKEY* key;                // owned; null when the store has no private key for it
    STACK_OF(X509) * extra_chain; // owned; certificates that came with it (intermediates), may be null
    std::shared_ptr<const cert_data> data;
};

struct cert_store
{
    std::uint32_t magic;
    std::atomic<long> references{1};
    std::string name;                       // folder path, or a label for memory stores
    std::vector<cert_object*> certificates; // owned, in load order
    std::vector<X509_CRL*> crls;            // owned
    // A server's chain from a resumed session: the chain found valid when the session was new.
    std::shared_ptr<const verified_chain> known_valid;
};

// A new empty store with one reference (the opener's).
cert_store* new_memory_store(std::string name);
// Adds a certificate (taking ownership of everything passed); a certificate that is already in the
// store (same SHA-1) is not added twice, but gains the key when it had none. Returns the store's object.
cert_object* store_add(cert_store* store, x509_ptr cert, evp_pkey_ptr key = nullptr,
                       x509_stack_ptr extra_chain = nullptr);
void store_add_crl(cert_store* store, x509_crl_ptr crl);
void store_release(cert_store* store);

// A reference for the caller (released with CertFreeCertificateContext).
PCCERT_CONTEXT reference(cert_object* cert);
// The object behind a handle, or null when it is not one of ours.
cert_object* cert_from_context(PCCERT_CONTEXT context);
cert_store* store_from_handle(HCERTSTORE store);

// Text forms for logs and selection.
std::string subject_text(const cert_object* cert);   // RFC 2253 one-liner
std::string common_name(X509_NAME* name);            // CN, else the one-liner
std::string thumbprint_hex(const cert_object* cert); // 40 lower-case hex digits

// Usage identifiers of the certificate's extended key usage; false when it has no such extension.
bool extended_key_usages(X509* cert, std::vector<std::string>& oids);
// True when the certificate may be used for oid (no EKU extension, anyExtendedKeyUsage or oid listed).
bool allows_usage(X509* cert, const std::string& oid);

} // namespace veltrak::platform
