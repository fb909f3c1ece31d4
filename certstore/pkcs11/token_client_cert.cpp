// Boost.Log first: the PKCS#11 header's compatibility macros rename some of its members.
#include <boost/log/trivial.hpp>

#include "token_client_cert.h"

#include "token_engine.h"
#include "token_key.h"

#include "cert_folders.h"
#include "clipped_text.h"

#include <openssl/err.h>
#include <unistd.h>

namespace veltrak::pkcs11 {

namespace {

// State for the whole process: what the caller set before the first open, and the result of the
// last successful one. `chosen` is the entry made in `store`, so the two have to be replaced
// together.
struct token_options
{
    std::string module_path;
    int pin_descriptor = -1;
    platform::cert_store* store = nullptr; // holds the one token certificate, for the process
    platform::cert_object* chosen = nullptr;
};

token_options& options()
{
    static token_options o;
    return o;
}

// The certificate in MY whose public key is the token key's.
platform::x509_ptr certificate_from_my_store(const std::string& public_value)
{
    // Walks the store and stops at the first match. The certificate gets a reference of its own
    // before the store is released, because the result outlives the store.
    platform::cert_store* my = platform::open_folder_store(platform::store_folder("MY"));
    if (!my)
        return nullptr;
    platform::x509_ptr found;
    for (platform::cert_object* cert : my->certificates)
        if (same_public_key(cert->x509, public_value)) {
            X509_up_ref(cert->x509);
            found.reset(cert->x509);
            break;
        }
    platform::store_release(my);
    return found;
}

} // namespace

void set_token_options(const std::string& module_path, int pin_descriptor)
{
    options().module_path = module_path;
    options().pin_descriptor = pin_descriptor;
}

const std::string& token_module_option()
{
    return options().module_path;
}

// The order is URI, token key, certificate, binding, then store. Every failure returns before
// `store` and `chosen` are touched, so an earlier certificate stays in place when a later open
// fails.
std::string open_token_client_cert(const std::string& uri_text)
{
    pkcs11_uri uri;
    std::string problem;
    if (!parse_pkcs11_uri(uri_text, uri, problem))
        return "client-cert \"" + clipped(uri_text) + "\": " + problem;
    // A module-path in the URI wins over the option set for the process.
    const std::string module_path = uri.module_path.empty() ? options().module_path : uri.module_path;
    pin_sources sources;
    sources.terminal = ::isatty(STDIN_FILENO) == 1;
    sources.descriptor = options().pin_descriptor;
    std::shared_ptr<token_key> key = token_key::open(uri, module_path, sources, problem);
    // Cleared ahead of the check for failure, so that another attempt after an error does not use
    // the old descriptor number either.
    options().pin_descriptor = -1; // read (and closed) once
    if (!key)
        return problem;

    platform::x509_ptr certificate;
    // The token's own certificate is tried first. d2i_X509 moves the pointer it is given, hence
    // the separate `p`. Bytes that do not parse give null, which leads to the search in MY just as
    // a missing certificate does.
    const std::string& der = key->key().certificate_der;
    if (!der.empty()) {
        const auto* p = reinterpret_cast<const unsigned char*>(der.data());
        certificate.reset(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
        ERR_clear_error();
    }
    if (!certificate)
        certificate = certificate_from_my_store(key->key().public_value);
    if (!certificate)
        return "the token \"" + key->token_label() +
               "\" holds no certificate for its key, and no certificate in the store MY has its public key;"
               " import the certificate with: veltrak-certs import CERT.pem";
    // The bound key shares ownership of `key`, so the token key lives on after this function
    // returns, for as long as the EVP_PKEY does.
    EVP_PKEY* bound = bind_token_key(certificate.get(), key, problem);
    if (!bound)
        return "token \"" + key->token_label() + "\": " + problem;

    if (options().store)
        platform::store_release(options().store);
    options().store = platform::new_memory_store("token " + key->token_label());
    options().chosen = platform::store_add(options().store, std::move(certificate), platform::evp_pkey_ptr(bound));
    BOOST_LOG_TRIVIAL(info) << "Client certificate on the token \"" << key->token_label()
                            << "\": " << platform::subject_text(options().chosen);
    return {};
}

platform::cert_object* token_client_cert()
{
    return options().chosen;
}

} // namespace veltrak::pkcs11
