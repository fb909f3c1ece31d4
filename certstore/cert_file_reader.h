#pragma once

// Reads one certificate file of any form the store takes: PEM (certificates, a private key, CRLs,
// PKCS#7 bundles), DER (a certificate, a CRL, a PKCS#7 bundle) and PKCS#12 (empty or given
// password; AES, legacy RC2/3DES and GOST protection).

#include "openssl_handles.h"

#include <string>
#include <vector>

namespace veltrak::platform {

struct parsed_file
{
    x509_ptr owner; // the certificate that matches `key`; null without a key
    evp_pkey_ptr key;
    std::vector<x509_ptr> others; // the owner's chain, or every certificate when there is no owner
    std::vector<x509_crl_ptr> crls;
    bool needs_password = false; // an encrypted key or PKCS#12 that the given password does not open
    std::string problem;         // why nothing usable came out; empty on success

    bool usable() const { return problem.empty(); }
};

// `password` null: only an empty password is tried (a store never prompts).
parsed_file read_cert_bytes(const std::string& bytes, const std::string& file_name, const char* password);
// Reads the file first; a file that cannot be read, is no regular file or is larger than
// max_cert_file_size gives a problem, after reading at most that much.
parsed_file read_cert_file(const std::string& path, const char* password);

// Room for the largest CRL or PKCS#7 bundle a store holds; a larger file is refused unread.
constexpr std::size_t max_cert_file_size = 16 * 1024 * 1024;

enum class read_outcome { read, unreadable, not_regular, too_large };
// The whole of a regular file of at most `limit` bytes; never blocks on a FIFO or reads a device.
read_outcome read_bounded_file(const std::string& path, std::size_t limit, std::string& bytes);

// True for GOST R 34.10-2001 and 34.10-2012 keys.
bool is_gost_key(const EVP_PKEY* key);

} // namespace veltrak::platform
