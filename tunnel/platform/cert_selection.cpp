#include "cert_selection.h"

#include <boost/log/trivial.hpp>

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <sstream>
#include <vector>

namespace veltrak::platform {

namespace {

std::string lowered(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// Hex digits only, lower-case, when the text is a thumbprint; empty otherwise.
std::string as_thumbprint(const std::string& text)
{
    std::string hex;
    for (unsigned char c : text) {
        if (std::isxdigit(c))
            hex.push_back(static_cast<char>(std::tolower(c)));
        else if (c != ':' && c != ' ')
            return {};
    }
    return hex.size() == 40 ? hex : std::string();
}

std::string expiry_text(const cert_object* cert)
{
    std::tm tm{};
    if (ASN1_TIME_to_tm(X509_get0_notAfter(cert->x509), &tm) != 1)
        return "?";
    char buffer[32];
    std::strftime(buffer, sizeof(buffer), "%Y-%m-%d", &tm);
    return buffer;
}

cert_object* ask_user(const std::vector<cert_object*>& candidates, std::istream& answer, std::ostream& prompt)
{
    prompt << "Client certificates:\n";
    for (std::size_t i = 0; i < candidates.size(); ++i)
        prompt << "  " << i + 1 << ") " << common_name(X509_get_subject_name(candidates[i]->x509))
               << " (issued by " << common_name(X509_get_issuer_name(candidates[i]->x509)) << ", valid until "
               << expiry_text(candidates[i]) << ")\n";
    for (int attempt = 0; attempt < 3; ++attempt) {
        prompt << "Certificate number (empty to cancel): " << std::flush;
        std::string line;
        if (!std::getline(answer, line))
            return nullptr;
        line.erase(std::remove_if(line.begin(), line.end(), [](unsigned char c) { return std::isspace(c); }), line.end());
        if (line.empty())
            return nullptr;
        char* end = nullptr;
        const long number = std::strtol(line.c_str(), &end, 10);
        if (*end == '\0' && number >= 1 && static_cast<std::size_t>(number) <= candidates.size())
            return candidates[number - 1];
        prompt << "No certificate " << line << ".\n";
    }
    return nullptr;
}

} // namespace

cert_object* select_certificate(cert_store* store, const std::string& wanted, bool ask, std::istream& answer,
                                std::ostream& prompt)
{
    std::vector<cert_object*> with_key;
    for (cert_object* cert : store->certificates)
        if (cert->key)
            with_key.push_back(cert);

    if (!wanted.empty()) {
        const std::string thumbprint = as_thumbprint(wanted);
        const std::string needle = lowered(wanted);
        for (cert_object* cert : with_key) {
            if (!thumbprint.empty() ? thumbprint_hex(cert) == thumbprint
                                    : lowered(subject_text(cert)).find(needle) != std::string::npos)
                return cert;
        }
        BOOST_LOG_TRIVIAL(error) << "VELTRAK_CLIENT_CERT \"" << wanted
                                 << "\" names no certificate with a private key in " << store->name;
        return nullptr;
    }
    if (with_key.size() == 1)
        return with_key.front();
    if (ask && !with_key.empty())
        return ask_user(with_key, answer, prompt);
    return nullptr;
}

} // namespace veltrak::platform

PCCERT_CONTEXT CryptUIDlgSelectCertificateFromStore(HCERTSTORE hCertStore, HWND /*hwnd*/, LPCWSTR /*pwszTitle*/,
                                                    LPCWSTR /*pwszDisplayString*/, DWORD /*dwDontUseColumn*/,
                                                    DWORD /*dwFlags*/, void* /*pvReserved*/)
{
    using namespace veltrak::platform;
    cert_store* store = store_from_handle(hCertStore);
    if (!store) {
        SetLastError(static_cast<DWORD>(E_INVALIDARG));
        return nullptr;
    }
    const char* wanted = std::getenv("VELTRAK_CLIENT_CERT");
    const bool terminal = ::isatty(STDIN_FILENO) == 1;
    cert_object* chosen = select_certificate(store, wanted ? wanted : "", terminal, std::cin, std::cerr);
    if (!chosen) {
        SetLastError(ERROR_CANCELLED);
        return nullptr;
    }
    return reference(chosen);
}
