/*
 * Turns store certificates into text and flags for display, and finds those that a user's text
 * names. list_store reads a folder and passes the certificates of usable files through
 * describe_certificate; certificates_named then filters that listing with names_certificate. A
 * file with an owner yields one description, any other usable file one for each certificate in it.
 * Thumbprints are made in lower-case hex, the same form that normalized_thumbprint returns, so the
 * two compare directly.
 */
#include "cert_description.h"

#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace veltrak::platform {

namespace {

std::string one_line(X509_NAME* name)
{
    bio_ptr bio(BIO_new(BIO_s_mem()));
    // Without the ESC_MSB flag, non-ASCII letters such as Cyrillic stay readable instead of
    // turning into backslash escapes.
    X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &data);
    // The BIO's data has no terminating NUL and is freed with the BIO, hence the copy by length.
    return std::string(data, static_cast<std::size_t>(length));
}

std::time_t as_time(const ASN1_TIME* time)
{
    std::tm tm{};
    // Zero stands for a missing or unreadable time; describe_certificate does not count such an
    // end date as expired.
    if (!time || ASN1_TIME_to_tm(time, &tm) != 1)
        return 0;
    // The broken-down time is in UTC; mktime would shift it by the local time zone.
    return timegm(&tm);
}

std::string hex(const unsigned char* bytes, unsigned length, bool colons)
{
    std::string text;
    char pair[3];
    for (unsigned i = 0; i < length; ++i) {
        // The flag also selects the case: bytes 0a ff become "0A:FF" with colons and "0aff"
        // without.
        std::snprintf(pair, sizeof(pair), colons ? "%02X" : "%02x", bytes[i]);
        if (colons && i)
            text += ':';
        text += pair;
    }
    return text;
}

std::string key_algorithm_of(X509* cert)
{
    EVP_PKEY* key = X509_get0_pubkey(cert);
    if (!key)
        return "?";
    const int id = EVP_PKEY_get_base_id(key);
    // Key types without a NID of their own are named by their type name instead.
    const char* name = id != NID_undef ? OBJ_nid2ln(id) : EVP_PKEY_get0_type_name(key);
    ERR_clear_error();
    return std::string(name ? name : "?") + " (" + std::to_string(EVP_PKEY_get_bits(key)) + " bit)";
}

} // namespace

cert_description describe_certificate(X509* cert, const EVP_PKEY* key, std::time_t now)
{
    cert_description d;
    d.subject = one_line(X509_get_subject_name(cert));
    d.subject_name = common_name(X509_get_subject_name(cert));
    d.issuer = one_line(X509_get_issuer_name(cert));
    d.issuer_name = common_name(X509_get_issuer_name(cert));
    d.not_before = as_time(X509_get0_notBefore(cert));
    d.not_after = as_time(X509_get0_notAfter(cert));
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    X509_digest(cert, EVP_sha1(), digest, &length);
    d.thumbprint = hex(digest, length, false);
    X509_digest(cert, EVP_sha256(), digest, &length);
    d.sha256 = hex(digest, length, true);
    d.key_algorithm = key_algorithm_of(cert);
    d.has_key = key != nullptr;
    // X509_check_ca has several nonzero results for different kinds of CA evidence, and each
    // counts as a CA here.
    d.is_ca = X509_check_ca(cert) != 0;
    d.expired = d.not_after != 0 && d.not_after < now;
    // Uses has_key and is_ca, so both must be set before this line. The OID is the extended key
    // usage for TLS client authentication.
    d.client_usable = d.has_key && is_gost_key(key) && !d.is_ca && allows_usage(cert, "1.3.6.1.5.5.7.3.2");
    ERR_clear_error();
    return d;
}

store_listing list_store(const std::string& name)
{
    store_listing listing;
    listing.folder = store_folder(name);
    std::vector<store_file> files;
    listing.readable = read_store_folder(listing.folder, files);
    // Taken once, so that the whole listing is judged against the same moment.
    const std::time_t now = std::time(nullptr);
    for (auto& file : files) {
        if (!file.content.usable()) {
            listing.skipped.push_back(std::move(file));
            continue;
        }
        if (file.content.owner) {
            listing.certificates.push_back(describe_certificate(file.content.owner.get(), file.content.key.get(), now));
            // The other certificates of a file with an owner are its chain and get no entry of
            // their own.
            listing.certificates.back().file = file.path;
            continue;
        }
        for (const auto& cert : file.content.others) {
            listing.certificates.push_back(describe_certificate(cert.get(), nullptr, now));
            listing.certificates.back().file = file.path;
        }
    }
    return listing;
}

std::string normalized_thumbprint(const std::string& text)
{
    std::string hex;
    for (unsigned char c : text) {
        if (std::isxdigit(c))
            hex.push_back(static_cast<char>(std::tolower(c)));
        else if (c != ':' && c != ' ')
            return {};
    }
    // A SHA-1 digest has 20 bytes, hence 40 digits; "ab cd" gives only 4 and so comes back empty.
    return hex.size() == 40 ? hex : std::string();
}

bool names_certificate(const std::string& wanted, const std::string& thumbprint, const std::string& subject)
{
    // An empty text would be found in every subject and so match everything.
    if (wanted.empty())
        return false;
    // Text that reads as a full thumbprint is compared only as one; the subject search is for
    // everything else.
    if (const std::string hex = normalized_thumbprint(wanted); !hex.empty())
        return hex == thumbprint;
    auto lowered = [](std::string text) {
        std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
        return text;
    };
    return lowered(subject).find(lowered(wanted)) != std::string::npos;
}

std::vector<cert_description> certificates_named(const store_listing& listing, const std::string& wanted)
{
    std::vector<cert_description> found;
    for (const auto& cert : listing.certificates)
        if (cert.has_key && names_certificate(wanted, cert.thumbprint, cert.subject))
            found.push_back(cert);
    return found;
}

std::string date_text(std::time_t when)
{
    std::tm tm{};
    gmtime_r(&when, &tm);
    char buffer[16];
    std::strftime(buffer, sizeof(buffer), "%Y-%m-%d", &tm);
    return buffer;
}

} // namespace veltrak::platform
