#pragma once

// Throw-away server identities made in memory for the fuzz targets' TLS peers.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>

struct pkey_deleter
{
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct x509_deleter
{
    void operator()(X509* p) const { X509_free(p); }
};
using pkey_ptr = std::unique_ptr<EVP_PKEY, pkey_deleter>;
using x509_ptr = std::unique_ptr<X509, x509_deleter>;

struct identity
{
    pkey_ptr key;
    x509_ptr cert;
};

// Self-signed certificate for `name` with an ECDSA P-256 key.
identity make_ec_identity(const char* name);

// Self-signed certificate for `name` with a GOST R 34.10-2012 (256-bit) key; empty when the GOST
// engine is not loaded.
identity make_gost_identity(const char* name);
