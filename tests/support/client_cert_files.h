#pragma once

// Files a user brings to the certificate store, made by the `openssl` tool (with the GOST engine)
// from the generated test certificates, once per test process into a temporary folder that is
// removed at exit.

#include <string>

namespace veltrak::test {

struct client_cert_files
{
    std::string dir;
    std::string password;      // of the protected files below
    std::string password_file; // holds `password` and a line end
    // "Veltrak Test Client" (GOST, by ca-gost) with ca-gost as its chain:
    std::string p12_aes;          // openssl pkcs12 -export defaults (AES-256, PBKDF2, SHA-256 MAC)
    std::string p12_legacy;       // -legacy (RC2 and 3DES, SHA-1 MAC)
    std::string p12_gost89;       // GOST 28147-89 PBE, Streebog-256 MAC
    std::string p12_kuznyechik;   // Kuznyechik PBE, Streebog-512 MAC
    std::string p12_legacy_empty; // -legacy with an empty password
    std::string p12_truncated;    // the first half of p12_aes
    std::string p12_rsa;          // an RSA key and certificate (not a GOST client certificate)
    std::string pem_foreign;      // "Veltrak Foreign Client": certificate and key, unencrypted PEM
    std::string cert_only;        // the client certificate without its key
    std::string roots_p7b;        // ca-gost and ca-foreign as a PEM PKCS#7 bundle
};

// Throws std::runtime_error when a command fails.
const client_cert_files& generated_client_cert_files();

} // namespace veltrak::test
