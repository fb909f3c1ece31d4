#pragma once

// What a user needs to know about one certificate of the store, for lists and pickers.

#include "cert_folders.h"

#include <ctime>
#include <string>
#include <vector>

namespace veltrak::platform {

struct cert_description
{
    std::string file;         // the store file it came from
    std::string subject;      // RFC 2253 one-liner
    std::string subject_name; // CN, else the one-liner
    std::string issuer;
    std::string issuer_name;
    std::time_t not_before = 0;
    std::time_t not_after = 0;
    std::string thumbprint;    // SHA-1, 40 lower-case hex digits
    std::string sha256;        // upper-case hex pairs joined by ':'
    std::string key_algorithm; // of the certificate's public key
    bool has_key = false;      // the store holds its private key
    bool is_ca = false;
    bool client_usable = false; // has its key, GOST, allowed for client authentication, no CA
    bool expired = false;
};

cert_description describe_certificate(X509* cert, const EVP_PKEY* key, std::time_t now);

// The certificates of one store ("MY", "ROOT") and the files it skips, read the way the tunnel reads it.
struct store_listing
{
    std::string folder;
    bool readable = true; // false: the path is there but no readable folder
    std::vector<cert_description> certificates;
    std::vector<store_file> skipped;
};
store_listing list_store(const std::string& name);

// Hex digits of a thumbprint written with or without ':' and blanks, lower-case; empty when the
// text is no SHA-1 thumbprint.
std::string normalized_thumbprint(const std::string& text);
// True when a client-cert value names the certificate: its SHA-1 thumbprint in hex (colons and
// blanks allowed), or a case-insensitive part of its subject one-liner.
bool names_certificate(const std::string& wanted, const std::string& thumbprint, const std::string& subject);
// The certificates with a private key of a listing that `wanted` names.
std::vector<cert_description> certificates_named(const store_listing& listing, const std::string& wanted);

// YYYY-MM-DD in UTC.
std::string date_text(std::time_t when);

} // namespace veltrak::platform
