/*
 * Turns the failures of each stage (resolving, connecting, proxy, handshake, authentication,
 * start) into a kind plus JSON fields for the status event. Each of_... function inspects a
 * status, an error category or what was noted during the handshake, and falls back to the default
 * kind "other" when nothing fits. The fields pile up in one string of ready-made JSON members, in
 * the order of the with() calls, and json_members() puts the kind before them. Code that already
 * knows the kind throws an error carrying its failure, which of_exception() gets back.
 */
#include "error_kind.h"

#include "choice_candidates.h"
#include "descriptor_headroom.h"
#include "platform/handshake_failure.h"
#include "status_reporter.h"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cctype>
#include <cstdio>
#include <memory>

namespace error_kind {

namespace {

struct x509_deleter
{
    void operator()(X509* x) const { X509_free(x); }
};
using x509_ptr = std::unique_ptr<X509, x509_deleter>;

// The server's certificate of an established context, decoded; null when there is none.
x509_ptr remote_certificate(PCtxtHandle context)
{
    PCCERT_CONTEXT remote = nullptr;
    if (!context || QueryContextAttributesA(context, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &remote) != SEC_E_OK || !remote)
        return nullptr;
    // d2i_X509 advances the pointer it is given, so it gets a local copy and not the context's
    // own.
    const unsigned char* der = remote->pbCertEncoded;
    x509_ptr cert(d2i_X509(nullptr, &der, static_cast<long>(remote->cbCertEncoded)));
    // The query handed over a reference that must be released; the decoded X509 has its own copy
    // of the data and outlives it.
    CertFreeCertificateContext(remote);
    return cert;
}

std::string name_text(const X509_NAME* name)
{
    // With a null buffer OpenSSL allocates the text itself, hence the OPENSSL_free below.
    char* text = X509_NAME_oneline(name, nullptr, 0);
    std::string result = text ? text : "";
    OPENSSL_free(text);
    return result;
}

std::string common_name(const X509_NAME* name)
{
    // Starting at -1 searches from the first entry, so the first common name wins. A name without
    // one is shown whole instead.
    const int at = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
    if (at < 0)
        return name_text(name);
    const ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, at));
    unsigned char* utf8 = nullptr;
    // A negative length means that the conversion failed: utf8 is then still null, the result is
    // empty, and freeing null does nothing.
    const int length = ASN1_STRING_to_UTF8(&utf8, value);
    std::string result = length >= 0 ? std::string(reinterpret_cast<char*>(utf8), std::size_t(length)) : "";
    OPENSSL_free(utf8);
    return result;
}

// The names a certificate is valid for: its DNS and IP subject alternative names, else its common name.
std::vector<std::string> certificate_names(X509* cert)
{
    std::vector<std::string> names;
    // Null when the certificate has no such extension; the stack's count is then -1, so the loop
    // is skipped, and freeing null is harmless.
    auto* alternatives = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
    for (int i = 0; i < sk_GENERAL_NAME_num(alternatives); ++i) {
        const GENERAL_NAME* entry = sk_GENERAL_NAME_value(alternatives, i);
        if (entry->type == GEN_DNS) {
            const ASN1_STRING* dns = entry->d.dNSName;
            // Built from pointer and length, as an ASN.1 string may contain zero bytes.
            names.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(dns)),
                               std::size_t(ASN1_STRING_length(dns)));
        } else if (entry->type == GEN_IPADD) {
            const ASN1_OCTET_STRING* ip = entry->d.iPAddress;
            const unsigned char* bytes = ASN1_STRING_get0_data(ip);
            if (ASN1_STRING_length(ip) == 4)
                names.push_back(std::to_string(bytes[0]) + "." + std::to_string(bytes[1]) + "." +
                                std::to_string(bytes[2]) + "." + std::to_string(bytes[3]));
        }
    }
    GENERAL_NAMES_free(alternatives);
    // Also reached when the extension exists but gave no DNS name or IPv4 address.
    if (names.empty())
        names.push_back(common_name(X509_get_subject_name(cert)));
    return names;
}

std::string iso_date(const ASN1_TIME* time)
{
    struct tm parts
    {
    };
    // The null check matters: ASN1_TIME_to_tm would convert the current time for a null pointer.
    if (!time || ASN1_TIME_to_tm(time, &parts) != 1)
        return {};
    char text[80];
    // tm counts years from 1900 and months from 0: tm_year 130 and tm_mon 0 give "2030-01". The Z
    // holds because the conversion yields UTC.
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02dZ", parts.tm_year + 1900, parts.tm_mon + 1,
                  parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
    return text;
}

// The candidates a choice problem lists, as the members of one JSON object each.
std::vector<std::string> candidates_of(const std::string& problem)
{
    std::vector<std::string> objects;
    // The braces are left out here, since with_objects() adds them around each entry.
    for (const choice_candidate& c : choice_candidates(problem))
        objects.push_back("\"subject\":" + json_string(c.subject) + ",\"issuer\":" + json_string(c.issuer) +
                          ",\"thumbprint\":" + json_string(c.thumbprint) + ",\"valid_to\":" + json_string(c.valid_to));
    return objects;
}

bool is_certificate_alert(int alert)
{
    // The alerts that, after a client certificate was sent, speak of that certificate. The general
    // handshake_failure is not among them; of_handshake() tests for it separately.
    switch (alert) {
    case SSL_AD_BAD_CERTIFICATE:
    case SSL_AD_UNSUPPORTED_CERTIFICATE:
    case SSL_AD_CERTIFICATE_REVOKED:
    case SSL_AD_CERTIFICATE_EXPIRED:
    case SSL_AD_CERTIFICATE_UNKNOWN:
    case SSL_AD_UNKNOWN_CA:
    case SSL_AD_ACCESS_DENIED:
    case SSL_AD_DECRYPT_ERROR:
    case SSL_AD_CERTIFICATE_REQUIRED:
        return true;
    default:
        return false;
    }
}

} // namespace

failure::failure(std::string kind) : name(std::move(kind)) {}

failure& failure::with(const std::string& field, const std::string& value)
{
    // Each member brings its own leading comma, so the string can follow the kind directly, and a
    // repeated field would appear twice.
    members += "," + json_string(field) + ":" + json_string(value);
    return *this;
}

failure& failure::with(const std::string& field, long long number)
{
    members += "," + json_string(field) + ":" + std::to_string(number);
    return *this;
}

failure& failure::with(const std::string& field, const std::vector<std::string>& values)
{
    std::string list;
    // The comma goes before every value but the first: a and b give "a","b", and an empty vector
    // gives an empty list.
    for (const std::string& value : values)
        list += (list.empty() ? "" : ",") + json_string(value);
    members += "," + json_string(field) + ":[" + list + "]";
    return *this;
}

failure& failure::with_objects(const std::string& field, const std::vector<std::string>& objects)
{
    std::string list;
    // The objects are inserted as they are, so the caller must have escaped their values already.
    for (const std::string& object : objects)
        list += (list.empty() ? "{" : ",{") + object + "}";
    members += "," + json_string(field) + ":[" + list + "]";
    return *this;
}

std::string failure::json_members() const
{
    return ",\"kind\":" + json_string(name) + members;
}

error::error(const std::string& text, failure why) : std::runtime_error(text), reason(std::move(why)) {}

failure of_exception(const std::exception& e)
{
    // The pointer form of the cast gives null for another exception type instead of throwing; such
    // an exception gets the kind "other".
    if (const auto* known = dynamic_cast<const error*>(&e))
        return known->why();
    return failure();
}

failure of_connect(const boost::system::error_code& error, const std::string& host, unsigned short port)
{
    // Resolver errors have categories of their own, so the category alone tells a failed lookup
    // from a failed connect.
    if (error.category() == boost::asio::error::get_netdb_category() ||
        error.category() == boost::asio::error::get_addrinfo_category())
        return failure("resolve_failed").with("host", host);
    // The tunnel's own shortage: no server is to blame.
    if (error.category() == boost::system::system_category() && descriptor_headroom::is_shortage(error.value()))
        return descriptor_limit();
    std::string reason = "other";
    if (error == boost::asio::error::connection_refused)
        reason = "refused";
    else if (error == boost::asio::error::timed_out)
        reason = "timed_out";
    else if (error == boost::asio::error::network_unreachable || error == boost::asio::error::host_unreachable)
        reason = "unreachable";
    return failure("connect_failed").with("address", host + ":" + std::to_string(port)).with("reason", reason);
}

// The order of the checks decides the kind, because several notes can be set at once. Timeout,
// missing suite and token trouble are settled before the alerts are looked at, so that an alert
// which only followed from them does not name the wrong cause.
failure of_handshake(SECURITY_STATUS status, PCtxtHandle context, const std::string& choice_problem)
{
    // Taken before any return, so that the notes are collected whichever kind is chosen.
    const veltrak::platform::handshake_failure noted = veltrak::platform::take_handshake_failure(context);
    if (noted.timed_out_after_seconds > 0)
        return failure("handshake_timeout").with("seconds", noted.timed_out_after_seconds);
    if (status == SEC_E_ALGORITHM_MISMATCH || status == SEC_E_UNSUPPORTED_FUNCTION)
        return failure("no_gost_suite");
    // The token's problem stands where a failed choice's text would: it is no choice among several.
    if (noted.token_pin)
        return failure("token_pin");
    // A token failure other than the PIN stays "other", and returning here keeps its text from
    // being read as a list of candidates.
    if (noted.token_failed)
        return failure();
    if (noted.closed_before_answer)
        return failure("server_closed");
    if (status == SEC_E_NO_CREDENTIALS && !choice_problem.empty())
        return failure("client_cert_ambiguous").with_objects("candidates", candidates_of(choice_problem));
    // A negative value means no alert, as 0 is itself a valid alert number (close_notify). The
    // server asked for a certificate, got none and then sent an alert: the missing certificate is
    // taken as the cause.
    if (noted.alert_received >= 0 && noted.certificate_requested && !noted.certificate_sent)
        return failure("no_client_cert").with("alert", alert_name(noted.alert_received));
    // Once a certificate was sent, the general handshake_failure counts as its rejection too,
    // since servers often send that instead of a certificate alert. Other alerts, such as
    // protocol_version, stay "other".
    if (noted.alert_received >= 0 && noted.certificate_sent &&
        (is_certificate_alert(noted.alert_received) || noted.alert_received == SSL_AD_HANDSHAKE_FAILURE))
        return failure("client_cert_rejected").with("alert", alert_name(noted.alert_received));
    return failure();
}

failure of_authentication(SECURITY_STATUS status, PCtxtHandle context, const std::string& expected_name)
{
    const x509_ptr cert = remote_certificate(context);
    // The cases mix certificate (CERT_E_*) and security-package (SEC_E_*) codes, so the status is
    // compared as an HRESULT, the type of the former.
    switch (static_cast<HRESULT>(status)) {
    case CERT_E_UNTRUSTEDROOT:
    case CERT_E_CHAINING:
    case CERT_E_UNTRUSTEDTESTROOT:
    case SEC_E_UNTRUSTED_ROOT: {
        failure why("untrusted_root");
        // Without a decoded certificate the kind is still reported, only without the fields taken
        // from it. The cases below do the same.
        if (cert)
            why.with("subject", common_name(X509_get_subject_name(cert.get())))
                .with("issuer", common_name(X509_get_issuer_name(cert.get())));
        return why;
    }
    case CERT_E_CN_NO_MATCH:
    case SEC_E_WRONG_PRINCIPAL: {
        failure why("name_mismatch");
        why.with("expected", expected_name);
        // The list is present even without a certificate, then empty.
        why.with("names", cert ? certificate_names(cert.get()) : std::vector<std::string>());
        return why;
    }
    case CERT_E_EXPIRED:
    case SEC_E_CERT_EXPIRED: {
        failure why("server_cert_expired");
        if (cert)
            why.with("not_before", iso_date(X509_get0_notBefore(cert.get())))
                .with("not_after", iso_date(X509_get0_notAfter(cert.get())));
        return why;
    }
    case CERT_E_REVOKED:
    case CRYPT_E_REVOKED: {
        failure why("server_cert_revoked");
        if (cert)
            why.with("subject", common_name(X509_get_subject_name(cert.get())))
                .with("issuer", common_name(X509_get_issuer_name(cert.get())));
        return why;
    }
    case TRUST_E_CERT_SIGNATURE: {
        failure why("server_cert_bad_signature");
        if (cert)
            why.with("subject", common_name(X509_get_subject_name(cert.get())))
                .with("issuer", common_name(X509_get_issuer_name(cert.get())));
        return why;
    }
    default:
        return failure();
    }
}

failure of_credentials(SECURITY_STATUS status)
{
    // Here this status stands for a missing client certificate, while of_handshake() reads the
    // same status as a missing suite: the stage decides.
    if (status == SEC_E_UNSUPPORTED_FUNCTION)
        return failure("no_client_cert");
    return failure();
}

failure of_client_cert_choice(const std::string& problem)
{
    const std::vector<std::string> candidates = candidates_of(problem);
    // Ambiguous only from two candidates on; a single one leaves nothing to choose between, and
    // the text is examined further.
    if (candidates.size() > 1)
        return failure("client_cert_ambiguous").with_objects("candidates", candidates);
    // Matched by wording, so changing this phrase where the problem is written also changes the
    // kind reported here.
    if (problem.find(" names no certificate") != std::string::npos)
        return failure("no_client_cert");
    return failure();
}

failure of_proxy(const std::string& kind, const std::string& proxy, const std::string& target, int code,
                 const std::string& reason, bool credentials_sent)
{
    // An empty kind would otherwise replace "other" with an empty name.
    if (kind.empty())
        return failure();
    failure why(kind);
    why.with("proxy", proxy).with("target", target);
    // Code 0 means the proxy gave no answer, so neither field would have a meaning.
    if (code != 0)
        why.with("status", code).with("reason", reason);
    // Tells wrong credentials from absent ones, which call for different remedies.
    if (kind == "proxy_auth")
        why.with("credentials", credentials_sent ? "refused" : "missing");
    return why;
}

failure connect_timeout(const std::string& address, long long seconds)
{
    return failure("connect_timeout").with("address", address).with("seconds", seconds);
}

failure port_in_use(const std::string& address)
{
    return failure("port_in_use").with("address", address);
}

failure log_path(const std::string& path)
{
    return failure("log_path").with("path", path);
}

failure descriptor_limit()
{
    return failure("descriptor_limit").with("limit", static_cast<long long>(descriptor_headroom::limit()));
}

failure token_pin()
{
    return failure("token_pin");
}

std::string alert_name(int description)
{
    // "bad certificate" becomes "bad_certificate". The cast to unsigned char is needed because
    // std::tolower is undefined for negative values.
    std::string name = SSL_alert_desc_string_long(description);
    for (char& c : name)
        c = c == ' ' ? '_' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return name;
}

} // namespace error_kind
