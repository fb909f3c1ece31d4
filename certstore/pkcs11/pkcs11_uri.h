#pragma once

// RFC 7512 PKCS#11 URIs as the profile's client-cert names a token key:
// pkcs11:token=Bank%20Token;object=My%20Key;id=%01%02?pin-source=file:/path

#include <string>

namespace veltrak::pkcs11 {

struct pkcs11_uri
{
    std::string token;       // the token's label; empty: any token
    std::string object;      // CKA_LABEL of the key; empty: not named
    std::string id;          // CKA_ID bytes; empty: not named
    std::string pin_source;  // a file path (from pin-source=file:...); empty: none
    std::string module_path; // module-path query attribute; empty: none
};

// True when the text is meant as a PKCS#11 URI (the scheme is case-insensitive).
bool is_pkcs11_uri(const std::string& text);

// Parses the URI; false with `problem` set when it is malformed, has a pin-source that is no file
// or carries the PIN itself.
bool parse_pkcs11_uri(const std::string& text, pkcs11_uri& uri, std::string& problem);

// The URI for an object on a token (what veltrak-certs prints to paste into a profile).
std::string format_pkcs11_uri(const std::string& token, const std::string& object, const std::string& id);

} // namespace veltrak::pkcs11
