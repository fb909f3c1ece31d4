/*
 * Carries out the list, import, add-root and remove subcommands on top of the store and token
 * libraries, which do the parsing and writing. Results go to the console's output stream; prompts,
 * questions and refusals go to its error stream, so a script can capture the thumbprint of an
 * import by itself. An import reads the file, writes to MY and only then turns to the CA
 * certificates, while add-root shows its candidates and gets consent before it writes. In the
 * commands that write, a store_error becomes one line and status 1.
 */
#include "commands.h"

#include "password.h"

#include "cert_folders.h"
#include "cert_store_edit.h"
#include "pkcs11/pkcs11_module.h"
#include "pkcs11/token_listing.h"

#include <openssl/x509.h>

#include <ostream>

namespace certtool {

namespace vp = veltrak::platform;

namespace {

// The tests look for these labels with their exact spacing, such as two spaces after
// "thumbprint:", so a change of layout has to be made in both places.
void print_certificate(console& c, const vp::cert_description& d)
{
    c.out << "  " << d.subject_name << (d.expired ? "  [EXPIRED]" : "") << "\n"
          << "    subject:     " << d.subject << "\n"
          << "    issuer:      " << d.issuer << "\n"
          << "    valid:       " << vp::date_text(d.not_before) << " to " << vp::date_text(d.not_after)
          << (d.expired ? " (expired)" : "") << "\n"
          << "    thumbprint:  " << d.thumbprint << "\n"
          << "    key:         " << d.key_algorithm << "\n"
          << "    private key: " << (d.has_key ? "yes" : "no") << "\n"
          << "    client use:  " << (d.client_usable ? "yes" : "no") << "\n"
          << "    file:        " << d.file << "\n";
}

void print_store(console& c, const char* name)
{
    const vp::store_listing listing = vp::list_store(name);
    c.out << name << " (" << listing.folder << "):";
    if (!listing.readable) {
        // An unreadable store has two outcomes here: a non-empty reason means the folder was
        // refused and is shown as such, an empty one leaves the plain message.
        const std::string unsafe = vp::unsafe_store_folder(listing.folder);
        c.out << (unsafe.empty() ? " not a readable folder" : " refused: " + unsafe);
    } else if (listing.certificates.empty() && listing.skipped.empty())
        c.out << " empty";
    c.out << "\n";
    for (const auto& cert : listing.certificates)
        print_certificate(c, cert);
    // Files that could not be used are named with their problem. A store holding nothing else is
    // therefore not reported as empty.
    for (const auto& file : listing.skipped)
        c.out << "  skipped " << file.path << ": " << file.content.problem << "\n";
}

// Certificates on tokens, with the URI to put into a profile's client-cert.
int print_tokens(console& c, const std::string& module)
{
    // Used for the headings only; the lookup below gets the module as it was given, empty or not.
    const std::string path = module.empty() ? veltrak::pkcs11::default_module_path() : module;
    std::vector<veltrak::pkcs11::token_certificate> found;
    std::string problem;
    if (!veltrak::pkcs11::list_token_certificates(module, found, problem)) {
        // A module the user named must work, so its failure is the command's failure. Without a
        // name the tokens are an extra: the problem is noted in the listing and the status stays
        // 0.
        if (!module.empty()) {
            c.err << "veltrak-certs: " << problem << "\n";
            return 1;
        }
        c.out << "Tokens (" << path << "): not reachable: " << problem << "\n";
        return 0;
    }
    c.out << "Tokens (" << path << "):" << (found.empty() ? " no certificate on a plugged-in token" : "") << "\n";
    for (const auto& cert : found) {
        // d2i_X509 moves the pointer it is given past the bytes it has read, so it gets a variable
        // of its own.
        const auto* p = reinterpret_cast<const unsigned char*>(cert.der.data());
        X509* x509 = d2i_X509(nullptr, &p, static_cast<long>(cert.der.size()));
        if (!x509) {
            c.out << "  " << cert.label << " on token \"" << cert.token << "\": not a readable certificate\n";
            continue;
        }
        const vp::cert_description d = vp::describe_certificate(x509, nullptr, 0);
        // The description is still printed after this, so it must not point into the certificate.
        X509_free(x509);
        c.out << "  " << d.subject_name << (d.expired ? "  [EXPIRED]" : "") << "  [on token \"" << cert.token << "\"]\n"
              << "    subject:     " << d.subject << "\n"
              << "    issuer:      " << d.issuer << "\n"
              << "    valid to:    " << vp::date_text(d.not_after) << (d.expired ? " (expired)" : "") << "\n"
              << "    uri:         " << cert.uri << "\n";
    }
    return 0;
}

// Goes to the error stream because it belongs to the question that follows, not to the result. The
// SHA-256 lets the user compare the certificate with a published fingerprint before agreeing.
void print_root_candidate(console& c, X509* cert)
{
    const vp::cert_description d = vp::describe_certificate(cert, nullptr, 0);
    c.err << "  " << d.subject << "\n    SHA-256 " << d.sha256 << "\n";
}

// A file opens with the password from the file, or without one; asked for only when it needs one.
bool read_import_file(console& c, const import_options& options, vp::parsed_file& file)
{
    // Lives only in this function, so the password is wiped on every return, once the file has
    // been read with it.
    secret_text password;
    if (!options.password_file.empty()) {
        std::string problem;
        if (!read_password_file(options.password_file, password, problem)) {
            c.err << "veltrak-certs: " << problem << "\n";
            return false;
        }
        file = vp::read_cert_file(options.file, password.c_str());
        // True says that the reading was carried through, not that the file is usable. A wrong
        // password or a damaged file is reported later, when add_client_certificate throws.
        return true;
    }
    // The first try has no password at all, so an unprotected file never leads to a prompt.
    file = vp::read_cert_file(options.file, nullptr);
    if (!file.needs_password)
        return true;
    if (!read_password(c, "Password for " + options.file + ": ", password)) {
        c.err << "veltrak-certs: " << options.file << ": no password given; nothing written\n";
        return false;
    }
    file = vp::read_cert_file(options.file, password.c_str());
    return true;
}

} // namespace

// An unreadable MY or ROOT shows up in the text only; the exit status is that of the token
// listing.
int list_command(console& c, const std::string& pkcs11_module)
{
    print_store(c, "MY");
    print_store(c, "ROOT");
    return print_tokens(c, pkcs11_module);
}

int import_command(console& c, const import_options& options)
{
    vp::parsed_file file;
    if (!read_import_file(c, options, file))
        return 1;
    std::string thumbprint;
    try {
        thumbprint = vp::add_client_certificate(file);
    } catch (const vp::store_error& e) {
        c.err << "veltrak-certs: " << options.file << ": " << e.what() << "; nothing written\n";
        return 1;
    }
    // Printed as soon as the certificate is in MY, ahead of the question about ROOT, and alone on
    // the output stream.
    c.out << thumbprint << "\n";

    // Trusting a CA is a decision of its own, never a side effect of importing a key.
    const std::vector<X509*> authorities = vp::chain_authorities(file);
    if (authorities.empty())
        return 0;
    c.err << "The file also holds " << authorities.size() << " CA certificate(s):\n";
    for (X509* cert : authorities)
        print_root_candidate(c, cert);
    // With add_roots the question is skipped. Without it and without a terminal ask_yes answers
    // false, so a script never adds roots by accident. Declining still returns 0, because the
    // import itself has succeeded.
    if (!options.add_roots && !ask_yes(c, "Trust them as roots (ROOT)?")) {
        c.err << "Not added to ROOT (add them with --add-roots or veltrak-certs add-root).\n";
        return 0;
    }
    try {
        const int added = vp::add_root_certificates(authorities);
        c.err << added << " root certificate(s) added to ROOT.\n";
    } catch (const vp::store_error& e) {
        c.err << "veltrak-certs: " << e.what() << "\n";
        return 1;
    }
    return 0;
}

int add_root_command(console& c, const std::string& path, bool yes)
{
    // No password is offered here: this command takes certificates only, and there is no prompt
    // for one.
    const vp::parsed_file file = vp::read_cert_file(path, nullptr);
    std::vector<X509*> roots;
    try {
        roots = vp::root_candidates(file);
    } catch (const vp::store_error& e) {
        c.err << "veltrak-certs: " << path << ": " << e.what() << "; nothing written\n";
        return 1;
    }
    c.err << path << " holds " << roots.size() << " certificate(s):\n";
    for (X509* cert : roots)
        print_root_candidate(c, cert);
    if (!yes) {
        // ask_yes would also say no without a terminal, but this branch tells the user which
        // option gives consent. The candidates have been listed by then, so a run without --yes
        // doubles as a preview.
        if (!c.terminal) {
            c.err << "veltrak-certs: adding a root is a trust decision: confirm with --yes; nothing written\n";
            return 1;
        }
        if (!ask_yes(c, "Trust them as roots (ROOT)?")) {
            c.err << "Nothing written.\n";
            return 1;
        }
    }
    try {
        const int added = vp::add_root_certificates(roots);
        // Candidates that were not added count as already trusted: two candidates with two added
        // print 0, one candidate with none added prints 1. This relies on added never exceeding
        // the number of candidates.
        c.out << added << " root certificate(s) added, " << roots.size() - static_cast<std::size_t>(added)
              << " already trusted\n";
    } catch (const vp::store_error& e) {
        c.err << "veltrak-certs: " << e.what() << "\n";
        return 1;
    }
    return 0;
}

int remove_command(console& c, const std::string& thumbprint)
{
    try {
        // Nothing is printed before the removal is done.
        const std::string removed = vp::remove_certificate(thumbprint);
        c.out << "removed " << removed << "\n";
    } catch (const vp::store_error& e) {
        c.err << "veltrak-certs: " << e.what() << "\n";
        return 1;
    }
    return 0;
}

} // namespace certtool
