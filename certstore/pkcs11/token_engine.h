#pragma once

// Routes libssl's signatures with a token key to the token: the public key from the certificate
// is bound to an engine whose GOST key methods are the GOST engine's, except that `sign` asks the
// token. Each bound key knows its own token key.

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

namespace veltrak::pkcs11 {

class token_key;

// A new reference to the certificate's public key, bound to sign on the token with `key`; null
// with `problem` set when the certificate's key is no GOST key or the GOST engine is missing.
EVP_PKEY* bind_token_key(X509* certificate, std::shared_ptr<token_key> key, std::string& problem);

// The token key behind a bound key, or null.
token_key* token_key_of(const EVP_PKEY* pkey);

// True when the certificate's public key is the token's (CKA_VALUE of its public key object).
bool same_public_key(X509* certificate, const std::string& token_public_value);

} // namespace veltrak::pkcs11
