/*
 * Ties each OpenSSL object type to its matching free function, so that a handle going out of scope
 * releases the object on every return path. One deleter type serves all the pointer aliases, and
 * overload resolution on the raw pointer picks the function.
 */
#pragma once

// Owning pointers for the OpenSSL objects the layer keeps.

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <memory>
#include <string>

namespace veltrak::platform {

// unique_ptr does not call its deleter for null, so a failed OpenSSL constructor can be wrapped
// first and tested afterwards. For reference-counted types such as SSL_CTX or X509, a handle gives
// up one reference.
struct openssl_free
{
    void operator()(SSL_CTX* p) const { SSL_CTX_free(p); }
    void operator()(SSL* p) const { SSL_free(p); }
    void operator()(SSL_SESSION* p) const { SSL_SESSION_free(p); }
    void operator()(X509* p) const { X509_free(p); }
    void operator()(X509_CRL* p) const { X509_CRL_free(p); }
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    // Frees a whole chain, so a filter BIO pushed onto another needs one handle for both.
    void operator()(BIO* p) const { BIO_free_all(p); }
    void operator()(X509_STORE* p) const { X509_STORE_free(p); }
    void operator()(X509_STORE_CTX* p) const { X509_STORE_CTX_free(p); }
    // Frees the certificates along with the stack, so the stack must own a reference to each.
    void operator()(STACK_OF(X509) * p) const { sk_X509_pop_free(p, X509_free); }
    void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
    void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
    void operator()(BIGNUM* p) const { BN_free(p); }
};

using ssl_ctx_ptr = std::unique_ptr<SSL_CTX, openssl_free>;
using ssl_ptr = std::unique_ptr<SSL, openssl_free>;
using ssl_session_ptr = std::unique_ptr<SSL_SESSION, openssl_free>;
using x509_ptr = std::unique_ptr<X509, openssl_free>;
using x509_crl_ptr = std::unique_ptr<X509_CRL, openssl_free>;
using evp_pkey_ptr = std::unique_ptr<EVP_PKEY, openssl_free>;
using bio_ptr = std::unique_ptr<BIO, openssl_free>;
using x509_store_ptr = std::unique_ptr<X509_STORE, openssl_free>;
using x509_store_ctx_ptr = std::unique_ptr<X509_STORE_CTX, openssl_free>;
using x509_stack_ptr = std::unique_ptr<STACK_OF(X509), openssl_free>;
using evp_pkey_ctx_ptr = std::unique_ptr<EVP_PKEY_CTX, openssl_free>;
using x509_extension_ptr = std::unique_ptr<X509_EXTENSION, openssl_free>;
using bignum_ptr = std::unique_ptr<BIGNUM, openssl_free>;

// The queued OpenSSL errors of this thread as one line (and the queue emptied).
std::string openssl_error_text();

} // namespace veltrak::platform
