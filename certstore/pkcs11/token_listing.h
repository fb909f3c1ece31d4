#pragma once

// The certificates on every token a module reaches, for veltrak-certs and the panel's picker.
// Certificates are public objects: no login is needed.

#include <string>
#include <vector>

namespace veltrak::pkcs11 {

struct token_certificate
{
    std::string token; // the token's label
    std::string label; // the certificate object's CKA_LABEL
    std::string der;   // the certificate
    std::string uri;   // pkcs11: URI of its key (token and CKA_ID) to paste into a profile
};

// Certificates on the tokens of the module (empty path: p11-kit's proxy). False with `problem`
// set when the module cannot be loaded; no tokens is no problem.
bool list_token_certificates(const std::string& module_path, std::vector<token_certificate>& found,
                             std::string& problem);

} // namespace veltrak::pkcs11
