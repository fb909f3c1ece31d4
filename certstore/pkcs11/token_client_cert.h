#pragma once

// The tunnel's client certificate when the profile names a key on a token: logged in at start,
// the certificate found beside the key (same CKA_ID) or in MY by its public key, and kept in a
// memory store with the key bound to sign on the token.

#include "cert_objects.h"

#include <string>

namespace veltrak::pkcs11 {

// Module (empty: p11-kit's proxy) and the panel's PIN pipe (-1: none), before the first open.
void set_token_options(const std::string& module_path, int pin_descriptor);
const std::string& token_module_option();

// Logs in to the token the URI names and finds its certificate. Returns the problem (naming the
// token and what to do), empty on success.
std::string open_token_client_cert(const std::string& uri_text);

// The certificate opened above (with its key bound to the token), or null.
platform::cert_object* token_client_cert();

} // namespace veltrak::pkcs11
