#pragma once

// The stand-in for the certificate selection dialog, which a console process on Linux cannot show,
// and the choice among several certificates by the server's certificate request.

#include "cert_objects.h"

#include <openssl/ssl.h>

#include <iosfwd>
#include <string>
#include <vector>

namespace veltrak::platform {

// The certificates with a private key that `wanted` names: a SHA-1 thumbprint in hex (colons and
// blanks allowed) or a case-insensitive subject substring.
std::vector<cert_object*> matching_certificates(cert_store* store, const std::string& wanted);

// Picks a certificate of the store, in this order: the one named by `wanted` when it is not empty
// (none when it names no certificate or several); else the only certificate with a private key;
// else, when `ask` is set, the one the user numbers on `prompt`/`answer` (an empty answer cancels).
// Null means nothing was chosen.
cert_object* select_certificate(cert_store* store, const std::string& wanted, bool ask, std::istream& answer,
                                std::ostream& prompt);

// The profile's client-cert value (empty: none) goes ahead of VELTRAK_CLIENT_CERT. Returns a
// problem that names the value in force when it names no certificate with a key in MY or several;
// empty when the value is fine or there is none.
std::string set_client_cert_choice(const std::string& profile_value);
// What keeps every connection from sending a client certificate, found at start: MY holds no
// certificate with a private key, or cannot be read. Empty when it holds one.
std::string client_store_problem();
// The value in force: the profile's, else VELTRAK_CLIENT_CERT, else empty; `source` names it.
std::string client_cert_choice(std::string* source = nullptr);

// The choice among the store's client certificates for a server's request that names `accepted`
// issuers (empty: any). One candidate that chains to them is chosen; none leaves `chosen` null and
// `problem` empty (no certificate is sent); several are numbered on `prompt` when `ask` is set (the
// answer holds for the rest of the process), else, or when the user cancels, give a problem that
// lists them and says how to choose.
struct request_choice
{
    cert_object* chosen = nullptr;
    std::string problem;
};
request_choice choose_by_request(cert_store* store, const STACK_OF(X509_NAME) * accepted, bool ask,
                                 std::istream& answer, std::ostream& prompt);

// Why no certificate of the store `folder` can answer a server's request that names `accepted`
// issuers: the folder missing or unreadable, or each file and what keeps it out.
std::string no_usable_certificate_text(const std::string& folder, const STACK_OF(X509_NAME) * accepted);

// The last problem of a choice by request on this thread, handed out once (for the connection's
// error text).
void note_choice_problem(const std::string& problem);
std::string take_choice_problem();

} // namespace veltrak::platform
