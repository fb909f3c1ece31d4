#pragma once

// Changes to the user's certificate store: a client certificate with its key into MY, trust anchors
// into ROOT, a certificate out. Nothing is written unless the whole change is valid; files are the
// owner's alone (0600) and new store folders 0700.

#include "cert_description.h"

#include <stdexcept>
#include <string>
#include <vector>

namespace veltrak::platform {

struct store_error : std::runtime_error
{
    using std::runtime_error::runtime_error;
};

// Writes the file's certificate, key and chain as MY/<thumbprint>.pem and returns the thumbprint.
// Throws store_error for a file that is not usable, has no key, has a key other than GOST, or is
// in the store already.
std::string add_client_certificate(const parsed_file& file);

// The CA certificates that came with a client certificate (candidates for ROOT).
std::vector<X509*> chain_authorities(const parsed_file& file);
// Every certificate of a file meant for ROOT (PEM, DER, PKCS#7); throws store_error when none.
std::vector<X509*> root_candidates(const parsed_file& file);

// Adds each certificate as ROOT/<thumbprint>.crt; those already trusted are left alone. Returns
// the number added.
int add_root_certificates(const std::vector<X509*>& roots);

// Removes the file holding the certificate (from MY or ROOT) and returns its path. Throws
// store_error for an unknown thumbprint or a file that holds other certificates too.
std::string remove_certificate(const std::string& thumbprint);

} // namespace veltrak::platform
