/*
 * Decides which client certificate a connection presents. set_client_cert_choice stores the
 * profile's value and checks the one in force; CryptUIDlgSelectCertificateFromStore then returns
 * the named, token or only certificate, or reports CRYPTUI_E_LEFT_TO_REQUEST so that the choice
 * can be made by choose_by_request from the issuers a server accepts. The profile's value and the
 * terminal's answer are kept for the whole process, the text of a failed choice per thread. The
 * selection functions return pointers borrowed from the store, which must stay open while they are
 * used.
 */
#include "cert_selection.h"

#include "cert_description.h"
#include "cert_folders.h"
#include "chain_builder.h"
#include "clipped_text.h"
#include "platform/sspi.h"

#include "pkcs11/pkcs11_uri.h"
#include "pkcs11/token_client_cert.h"

#include <boost/log/trivial.hpp>

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <sstream>
#include <vector>

namespace veltrak::platform {

namespace {

std::string expiry_text(const cert_object* cert)
{
    std::tm tm{};
    // The date is in UTC, as certificates carry it; a time that cannot be converted shows as a
    // question mark.
    if (ASN1_TIME_to_tm(X509_get0_notAfter(cert->x509), &tm) != 1)
        return "?";
    char buffer[32];
    std::strftime(buffer, sizeof(buffer), "%Y-%m-%d", &tm);
    return buffer;
}

// Lists the candidates from 1 and reads up to three answers. A blank line or the end of input
// cancels at once, and a third wrong number gives null as well.
cert_object* ask_user(const std::vector<cert_object*>& candidates, std::istream& answer, std::ostream& prompt)
{
    prompt << "Client certificates:\n";
    for (std::size_t i = 0; i < candidates.size(); ++i)
        prompt << "  " << i + 1 << ") " << common_name(X509_get_subject_name(candidates[i]->x509)) << " (issued by "
               << common_name(X509_get_issuer_name(candidates[i]->x509)) << ", valid until "
               << expiry_text(candidates[i]) << ")\n";
    for (int attempt = 0; attempt < 3; ++attempt) {
        prompt << "Certificate number (empty to cancel): " << std::flush;
        std::string line;
        if (!std::getline(answer, line))
            return nullptr;
        // Inner blanks go too, so " 2 " selects 2 and "1 2" is read as 12.
        line.erase(std::remove_if(line.begin(), line.end(), [](unsigned char c) { return std::isspace(c); }),
                   line.end());
        if (line.empty())
            return nullptr;
        char* end = nullptr;
        const long number = std::strtol(line.c_str(), &end, 10);
        // Text after the digits, as in "2x", leaves end short of the terminator and is refused.
        // The lower bound is tested before the cast, since a negative number would turn into a
        // huge one; an overflowing number is clamped by strtol and fails the upper bound. Answer 2
        // gives candidates[1].
        if (*end == '\0' && number >= 1 && static_cast<std::size_t>(number) <= candidates.size())
            return candidates[number - 1];
        prompt << "No certificate " << line << ".\n";
    }
    return nullptr;
}

} // namespace

std::vector<cert_object*> matching_certificates(cert_store* store, const std::string& wanted)
{
    std::vector<cert_object*> found;
    for (cert_object* cert : store->certificates)
        if (cert->key && names_certificate(wanted, thumbprint_hex(cert), subject_text(cert)))
            found.push_back(cert);
    return found;
}

cert_object* select_certificate(cert_store* store, const std::string& wanted, bool ask, std::istream& answer,
                                std::ostream& prompt)
{
    std::vector<cert_object*> with_key;
    for (cert_object* cert : store->certificates)
        if (cert->key)
            with_key.push_back(cert);

    // A wanted value is final: when it matches nothing, the result is null even if the store has a
    // single certificate with a key, so no other identity is sent in its place.
    if (!wanted.empty()) {
        const std::vector<cert_object*> found = matching_certificates(store, wanted);
        if (found.size() == 1)
            return found.front();
        BOOST_LOG_TRIVIAL(error) << "Client certificate \"" << wanted << "\" names "
                                 << (found.empty() ? "no certificate" : std::to_string(found.size()) + " certificates")
                                 << " with a private key in " << store->name;
        return nullptr;
    }
    if (with_key.size() == 1)
        return with_key.front();
    if (ask && !with_key.empty())
        return ask_user(with_key, answer, prompt);
    return nullptr;
}

namespace {

std::string& profile_choice()
{
    // No lock guards this string, so set_client_cert_choice has to finish before other threads
    // call client_cert_choice.
    static std::string value;
    return value;
}

std::string candidate_text(const cert_object* cert)
{
    return clipped(common_name(X509_get_subject_name(cert->x509))) + ", issued by " +
           clipped(common_name(X509_get_issuer_name(cert->x509))) + ", thumbprint " + thumbprint_hex(cert) + ", valid to " +
           expiry_text(cert);
}

// True when the certificate's chain reaches one of the names (an issuer of any element, or the
// subject of the top); any certificate when no names are given.
bool chains_to(cert_object* cert, const STACK_OF(X509_NAME) * accepted)
{
    // OpenSSL reports -1 for a null stack, so a null list counts as no names, just like an empty
    // one.
    if (sk_X509_NAME_num(accepted) <= 0)
        return true;
    chain_object* chain = build_chain(cert, nullptr, {}, true, 0);
    if (!chain)
        return false;
    bool found = false;
    // For a chain of leaf, intermediate and self-signed root, the issuer test compares the names
    // of the intermediate, the root and the root again, so a server that names either one is
    // satisfied. The subject test adds the name of the last element, which matters when the chain
    // stops below a root.
    for (DWORD e = 0; !found && e < chain->simple.cElement; ++e) {
        X509* x = cert_from_context(chain->simple.rgpElement[e]->pCertContext)->x509;
        for (int i = 0; !found && i < sk_X509_NAME_num(accepted); ++i) {
            const X509_NAME* name = sk_X509_NAME_value(accepted, i);
            found = X509_NAME_cmp(X509_get_issuer_name(x), name) == 0 ||
                    (e + 1 == chain->simple.cElement && X509_NAME_cmp(X509_get_subject_name(x), name) == 0);
        }
    }
    // The certificates compared above belong to the chain, so it is freed only after the search.
    CertFreeCertificateChain(&chain->context);
    return found;
}

// Kept per thread because handshakes on different I/O threads can fail at the same time.
// note_choice_problem and take_choice_problem must therefore run on the same thread for one
// connection.
thread_local std::string last_choice_problem;

} // namespace

std::string client_cert_choice(std::string* source)
{
    if (!profile_choice().empty()) {
        if (source)
            *source = "client-cert";
        return profile_choice();
    }
    const char* variable = std::getenv("VELTRAK_CLIENT_CERT");
    // Set even when the variable is missing, so an empty result also comes with this name.
    if (source)
        *source = "VELTRAK_CLIENT_CERT";
    return variable ? variable : "";
}

std::string set_client_cert_choice(const std::string& profile_value)
{
    // Stored before it is checked, and it stays in force when a problem is returned. An empty
    // value hands the choice back to VELTRAK_CLIENT_CERT.
    profile_choice() = profile_value;
    std::string source;
    const std::string wanted = client_cert_choice(&source);
    if (wanted.empty())
        return {};
    // A token URI bypasses the MY folder; whatever opening the token returns becomes this
    // function's result.
    if (pkcs11::is_pkcs11_uri(wanted))
        return pkcs11::open_token_client_cert(wanted);
    cert_store* store = open_folder_store(store_folder("MY"));
    if (!store)
        return "the certificate store " + store_folder("MY") + " is not a readable folder";
    const std::vector<cert_object*> found = matching_certificates(store, wanted);
    std::string problem;
    if (found.empty()) {
        problem = source + " \"" + clipped(wanted) + "\" names no certificate with a private key in " + store->name;
    } else if (found.size() > 1) {
        problem = source + " \"" + clipped(wanted) + "\" names " + std::to_string(found.size()) +
                  " certificates; give the thumbprint of one:";
        for (const cert_object* cert : found)
            problem += " " + candidate_text(cert) + ";";
        problem.pop_back();
    }
    // The text is complete by now: it was built from the store's name and certificates, which must
    // not be read after the release.
    store_release(store);
    return problem;
}

std::string client_store_problem()
{
    const std::string folder = store_folder("MY");
    const std::string advice = "; import one with veltrak-certs import";
    cert_store* store = open_folder_store(folder);
    if (!store)
        return "no client certificate in " + folder + advice + " (the folder cannot be read)";
    bool usable = false;
    // Only the presence of a key counts here; usage, expiry and issuer are judged later, against a
    // server's request.
    for (const cert_object* cert : store->certificates)
        usable = usable || cert->key;
    store_release(store);
    return usable ? std::string() : "no client certificate in " + folder + advice;
}

request_choice choose_by_request(cert_store* store, const STACK_OF(X509_NAME) * accepted, bool ask,
                                 std::istream& answer, std::ostream& prompt)
{
    // The terminal's answer, kept so that the user is asked once per process. Handshakes on several
    // I/O threads may ask at once: one question at a time, and the others take its answer.
    static std::mutex asking;
    static std::string answered;
    // The lock covers the whole function, so even a request with a single candidate waits while a
    // question is open on the terminal.
    std::lock_guard<std::mutex> lock(asking);
    std::vector<cert_object*> candidates;
    // The chain is built last, only for certificates that have a key and allow client
    // authentication.
    for (cert_object* cert : store->certificates)
        if (cert->key && allows_usage(cert->x509, szOID_PKIX_KP_CLIENT_AUTH) && chains_to(cert, accepted))
            candidates.push_back(cert);
    // An expired certificate is no choice beside one still valid; alone it is sent, and the
    // server's refusal says why.
    std::vector<cert_object*> valid;
    for (cert_object* cert : candidates)
        if (X509_cmp_current_time(X509_get0_notAfter(cert->x509)) > 0)
            valid.push_back(cert);
    // With two candidates of which one has expired, the other is chosen without a question. If all
    // have expired, the list stays as it was and may still lead to the prompt.
    if (!valid.empty())
        candidates = valid;
    request_choice choice;
    if (candidates.size() == 1) {
        choice.chosen = candidates.front();
        return choice;
    }
    if (candidates.size() > 1 && ask) {
        // The earlier answer holds only if that certificate is among this request's candidates. A
        // server that accepts a different set leads to a new question, whose answer replaces the
        // old one.
        for (cert_object* cert : candidates)
            if (thumbprint_hex(cert) == answered)
                choice.chosen = cert;
        if (!choice.chosen)
            choice.chosen = ask_user(candidates, answer, prompt);
        // A cancelled question leaves answered untouched and goes on to the problem text, so the
        // next ambiguous request asks again.
        if (choice.chosen) {
            answered = thumbprint_hex(choice.chosen);
            return choice;
        }
    }
    if (candidates.size() > 1) {
        choice.problem = "The server accepts " + std::to_string(candidates.size()) +
                         " of your client certificates; choose one with the profile key client-cert"
                         " (its thumbprint) or the control panel's certificate picker:";
        for (std::size_t i = 0; i < candidates.size(); ++i)
            choice.problem += " " + std::to_string(i + 1) + ") " + candidate_text(candidates[i]) + ";";
        choice.problem.pop_back();
    }
    return choice;
}

std::string no_usable_certificate_text(const std::string& folder, const STACK_OF(X509_NAME) * accepted)
{
    const std::string lead = "the server asks for a client certificate and the store " + folder;
    // The tests go from the folder down to its files, and the first obstacle met is the one
    // reported.
    std::error_code error;
    if (!std::filesystem::exists(folder, error))
        return lead + " does not exist (import one with: veltrak-certs import FILE)";
    if (const std::string unsafe = unsafe_store_folder(folder); !unsafe.empty())
        return lead + " is refused: " + unsafe;
    std::vector<store_file> files;
    if (!read_store_folder(folder, files))
        return lead + " is not a readable folder";
    if (files.empty())
        return lead + " holds no file (import one with: veltrak-certs import FILE)";
    std::string text = lead + " holds none it accepts:";
    for (store_file& file : files) {
        const std::string name = std::filesystem::path(file.path).filename().string();
        std::string reason;
        // The first reason that applies wins, so a file without a key is not also judged by its
        // usage, and the chain check runs only for files that passed the rest.
        if (!file.content.usable()) {
            reason = "skipped: " + file.content.problem;
        } else if (!file.content.key || !file.content.owner) {
            reason = "no private key";
        } else if (!allows_usage(file.content.owner.get(), szOID_PKIX_KP_CLIENT_AUTH)) {
            reason = "not for client authentication";
        } else {
            // chains_to needs a cert_object, so the file is loaded once more into a store of its
            // own, which keeps its certificates apart from those of other files.
            cert_store* single = new_memory_store(file.path);
            load_file_into(single, file.path);
            bool fits = false;
            for (cert_object* cert : single->certificates)
                fits = fits || (cert->key && chains_to(cert, accepted));
            store_release(single);
            reason = fits ? "usable" : "issued by none of the CAs the server names";
        }
        text += " " + name + ": " + reason + ";";
    }
    // files is not empty here, so the text is sure to end in the semicolon of the last entry.
    text.pop_back();
    return text;
}

void note_choice_problem(const std::string& problem)
{
    // Replaces a text that was not collected yet; an empty one clears it.
    last_choice_problem = problem;
}

std::string take_choice_problem()
{
    std::string problem;
    // The swap empties the stored text, so a later connection on this thread does not report the
    // same problem again.
    problem.swap(last_choice_problem);
    return problem;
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
    const std::string wanted = client_cert_choice();
    if (veltrak::pkcs11::is_pkcs11_uri(wanted)) {
        // Opened (logged in) at start; the token's certificate is the one.
        if (cert_object* on_token = veltrak::pkcs11::token_client_cert())
            return reference(on_token);
        SetLastError(ERROR_CANCELLED);
        return nullptr;
    }
    // Only standard input is tested, since the answer is read from it; the prompt goes to standard
    // error and leaves standard output alone.
    const bool terminal = ::isatty(STDIN_FILENO) == 1;
    if (wanted.empty()) {
        std::size_t with_key = 0;
        for (const cert_object* cert : store->certificates)
            with_key += cert->key ? 1 : 0;
        // Zero and two or more both go to the request, so select_certificate below runs with
        // either a name or exactly one certificate to return.
        if (with_key != 1) {
            // The server's certificate request narrows the choice during the handshake; only what
            // it leaves open goes to the terminal. With none at all a server that asks for none
            // is still reached, and one that asks is told why there is none.
            SetLastError(CRYPTUI_E_LEFT_TO_REQUEST);
            return nullptr;
        }
    }
    cert_object* chosen = select_certificate(store, wanted, terminal, std::cin, std::cerr);
    if (!chosen) {
        SetLastError(ERROR_CANCELLED);
        return nullptr;
    }
    return reference(chosen);
}
