#pragma once

// The stand-in for the certificate selection dialog, which a console process on Linux cannot show.

#include "cert_objects.h"

#include <iosfwd>
#include <string>

namespace veltrak::platform {

// Picks a certificate of the store, in this order: the one named by `wanted` (SHA-1 thumbprint in
// hex, colons and blanks allowed, or a case-insensitive subject substring) when it is not empty;
// else the only certificate with a private key; else, when `ask` is set, the one the user numbers
// on `prompt`/`answer` (an empty answer cancels). Null means nothing was chosen.
cert_object* select_certificate(cert_store* store, const std::string& wanted, bool ask, std::istream& answer,
                                std::ostream& prompt);

} // namespace veltrak::platform
