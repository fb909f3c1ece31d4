#pragma once

// Certificates for tests and benchmarks, made by tools/make-test-certs.sh (its header lists every
// file). The script runs once per build tree, on first use, into <build>/test-certs; later calls and
// other test processes reuse the directory.

#include <openssl/types.h>

#include <string>

namespace veltrak::test {

struct test_certs
{
    std::string dir;       // the output directory, absolute
    std::string gost_conf; // OPENSSL_CONF for the openssl tool with the GOST engine

    std::string ca_gost;           // trusted GOST root (PEM certificate)
    std::string ca_gost_crl;       // its CRL (revokes server_revoked)
    std::string server_gost_chain; // GOST "localhost" server: certificate + CA
    std::string server_gost_key;
    std::string client_gost_pem; // GOST client certificate and key in one PEM file
    std::string client_gost_p12; // the same as PKCS#12, empty password
    std::string ca_foreign;      // second GOST root, issuer of client_foreign_pem
    std::string client_foreign_pem;

    std::string ca_rsa; // RSA root and its "localhost" server
    std::string server_rsa_chain;
    std::string server_rsa_key;

    std::string localhost_crt; // local TLS side: self-signed RSA "localhost", key, DH parameters
    std::string localhost_key;
    std::string dh_pem;

    std::string store;     // certificate store folder: MY = client_gost, ROOT = ca_gost + CRL
    std::string store_two; // MY = client_gost + client_foreign, ROOT = both GOST roots

    // Any file of the directory by name, e.g. file("server-expired.crt").
    std::string file(const std::string& name) const;
};

// Generates the directory on first call (throws std::runtime_error when the script fails).
const test_certs& generated_test_certs();

// The first certificate of a PEM file, or null; the caller frees it.
X509* read_pem_certificate(const std::string& path);

} // namespace veltrak::test
