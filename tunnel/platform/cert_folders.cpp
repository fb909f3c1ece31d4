/*
 * Reads certificate folders into in-memory stores and builds the process's shared trust store from
 * the ROOT folder and OpenSSL's default locations. A file goes through load_file_into, which picks
 * the PKCS#12, PEM or DER loader, and open_folder_store does this for the regular files of a
 * folder in sorted order. make_trust_store keeps one X509_STORE behind a mutex and rebuilds it
 * when the folder's signature changes. A shortage of descriptors travels through errno from
 * open_folder_store to build_trust_store, so that a store cut short by it is not cached.
 */
#include "cert_folders.h"

#include "gost_engine.h"

#include <boost/log/trivial.hpp>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <vector>

namespace veltrak::platform {

namespace fs = std::filesystem;

namespace {

std::string upper(std::string text)
{
    // The lambda takes unsigned char because toupper is undefined for the negative values a plain
    // char can hold.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
    return text;
}

std::string lower_extension(const fs::path& path)
{
    std::string extension = path.extension().string();
    std::transform(extension.begin(), extension.end(), extension.begin(), [](unsigned char c) { return std::tolower(c); });
    return extension;
}

bool read_whole(const std::string& path, std::string& bytes)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

// Encrypted keys are skipped, never prompted for.
int no_password(char*, int, int, void*)
{
    // Without a callback OpenSSL would prompt on the terminal; this one reports a password of
    // length zero instead.
    return 0;
}

bool load_pkcs12(cert_store* store, const std::string& bytes)
{
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    std::unique_ptr<PKCS12, decltype(&PKCS12_free)> p12(d2i_PKCS12(nullptr, &p, static_cast<long>(bytes.size())), &PKCS12_free);
    if (!p12)
        return false;
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    STACK_OF(X509)* chain = nullptr;
    // An absent password can be encoded in PKCS#12 as an empty string or as none at all, and the
    // derived keys differ, so both forms are tried.
    if (PKCS12_parse(p12.get(), "", &key, &cert, &chain) != 1
        && PKCS12_parse(p12.get(), nullptr, &key, &cert, &chain) != 1)
        return false;
    // A bundle can parse without yielding a certificate. Nothing is stored then, and the key and
    // chain handed out by the parser have to be freed here.
    if (!cert) {
        EVP_PKEY_free(key);
        if (chain)
            sk_X509_pop_free(chain, X509_free);
        return false;
    }
    store_add(store, x509_ptr(cert), evp_pkey_ptr(key), x509_stack_ptr(chain));
    return true;
}

// Makes two passes over the bytes: the first collects certificates and CRLs by block type, the
// second looks for a private key. CRLs go straight into the store, while certificates wait until
// it is known whether one belongs to the key. With certificates A, B, C and a key that matches B,
// one entry B is added with the chain A, C; without a match A, B and C become three entries
// without a key.
bool load_pem(cert_store* store, const std::string& bytes)
{
    std::vector<x509_ptr> certs;
    bool any = false;
    bio_ptr bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
    for (;;) {
        char* name = nullptr;
        char* header = nullptr;
        unsigned char* data = nullptr;
        long length = 0;
        // The end of the input is reported as a failure too, so this is the normal way out of the
        // loop; the error it leaves is cleared below.
        if (PEM_read_bio(bio.get(), &name, &header, &data, &length) != 1)
            break;
        const std::string type = name;
        // The d2i functions advance the pointer they are given, so they work on a copy and data
        // keeps the address that must be freed.
        const unsigned char* p = data;
        if (type == PEM_STRING_X509 || type == PEM_STRING_X509_OLD) {
            if (X509* cert = d2i_X509(nullptr, &p, length))
                certs.emplace_back(cert);
        } else if (type == PEM_STRING_X509_TRUSTED) {
            if (X509* cert = d2i_X509_AUX(nullptr, &p, length))
                certs.emplace_back(cert);
        } else if (type == PEM_STRING_X509_CRL) {
            if (X509_CRL* crl = d2i_X509_CRL(nullptr, &p, length)) {
                store_add_crl(store, x509_crl_ptr(crl));
                any = true;
            }
        }
        OPENSSL_free(name);
        OPENSSL_free(header);
        OPENSSL_free(data);
    }
    ERR_clear_error();
    bio_ptr key_bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
    evp_pkey_ptr key(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, no_password, nullptr));

    // The certificate that matches the key is the owner's; the others came as its chain.
    std::size_t owner = certs.size();
    // Without a key or a match, owner stays at certs.size(), which sends the certificates down the
    // keyless path below.
    for (std::size_t i = 0; key && i < certs.size(); ++i)
        if (X509_check_private_key(certs[i].get(), key.get()) == 1) {
            owner = i;
            break;
        }
    ERR_clear_error();
    if (owner < certs.size()) {
        x509_stack_ptr chain(sk_X509_new_null());
        for (std::size_t i = 0; i < certs.size(); ++i)
            if (i != owner)
                sk_X509_push(chain.get(), certs[i].release());
        store_add(store, std::move(certs[owner]), std::move(key), std::move(chain));
        return true;
    }
    for (auto& cert : certs)
        store_add(store, std::move(cert));
    // The loop moved the pointers out but left the elements in place, so certs.empty() still tells
    // whether a certificate was found.
    return any || !certs.empty();
}

bool load_der(cert_store* store, const std::string& bytes)
{
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    if (X509* cert = d2i_X509(nullptr, &p, static_cast<long>(bytes.size()))) {
        store_add(store, x509_ptr(cert));
        return true;
    }
    // The CRL attempt starts again at the first byte, wherever the certificate attempt left p.
    p = reinterpret_cast<const unsigned char*>(bytes.data());
    if (X509_CRL* crl = d2i_X509_CRL(nullptr, &p, static_cast<long>(bytes.size()))) {
        store_add_crl(store, x509_crl_ptr(crl));
        return true;
    }
    return false;
}

bool out_of_descriptors(int error)
{
    // EMFILE is the limit of the process, ENFILE that of the whole system.
    return error == EMFILE || error == ENFILE;
}

} // namespace

std::string store_folder(const std::string& name)
{
    std::string root;
    // A variable that is set but empty counts as unset; otherwise the store "MY" would resolve to
    // "/MY".
    if (const char* configured = std::getenv("VELTRAK_CERT_STORE"); configured && *configured) {
        root = configured;
    } else {
        const char* home = std::getenv("HOME");
        root = std::string(home && *home ? home : ".") + "/.local/share/veltrak/certstore";
    }
    return root + "/" + upper(name);
}

bool load_file_into(cert_store* store, const std::string& path)
{
    ensure_gost_engine();  // GOST keys and certificates parse only with the engine in place
    std::string bytes;
    if (!read_whole(path, bytes) || bytes.empty())
        return false;
    const std::string extension = lower_extension(path);
    bool loaded = false;
    // The extension settles only PKCS#12. Other files are told apart by content: a PEM marker may
    // stand after leading text, and binary data is tried as DER first and then as PKCS#12, so a
    // bundle under another extension can still load.
    if (extension == ".p12" || extension == ".pfx")
        loaded = load_pkcs12(store, bytes);
    else if (bytes.find("-----BEGIN") != std::string::npos)
        loaded = load_pem(store, bytes);
    else
        loaded = load_der(store, bytes) || load_pkcs12(store, bytes);
    // Failed parse attempts leave entries on this thread's OpenSSL error queue, which a later
    // SSL_get_error could take for a failure of its own connection.
    ERR_clear_error();
    return loaded;
}

cert_store* open_folder_store(const std::string& folder)
{
    std::error_code error;
    const fs::file_status status = fs::status(folder, error);
    if (!fs::exists(status))
        return new_memory_store(folder);
    if (!fs::is_directory(status))
        return nullptr;
    std::vector<fs::path> files;
    fs::directory_iterator it(folder, error);
    if (error)
        return nullptr;
    for (const auto& entry : it)
        if (entry.is_regular_file(error))
            files.push_back(entry.path());
    // Directory order is unspecified; sorting loads the same files in the same order each time.
    std::sort(files.begin(), files.end());

    cert_store* store = new_memory_store(folder);
    for (const auto& file : files) {
        // Cleared for each file, so that the check after a failure does not see a value left by an
        // earlier one.
        errno = 0;
        if (load_file_into(store, file.string()))
            continue;
        if (out_of_descriptors(errno)) {
            // Not the file's fault: the store would be incomplete.
            store_release(store);
            // Set again after the release, which may change errno, because build_trust_store reads
            // it to tell a shortage from an unreadable folder. ENFILE is folded into EMFILE here.
            errno = EMFILE;
            return nullptr;
        }
        BOOST_LOG_TRIVIAL(error) << "Certificate store: no usable certificate in " << file.string();
    }
    return store;
}

namespace {

// Null when the process ran out of descriptors on the way: a store built then would lack anchors.
x509_store_ptr build_trust_store(bool& has_crls)
{
    has_crls = false;
    x509_store_ptr trust(X509_STORE_new());
    // The default paths are judged by errno alone: a system without a CA bundle is accepted, a
    // shortage of descriptors ends the build.
    errno = 0;
    X509_STORE_set_default_paths(trust.get());
    if (out_of_descriptors(errno)) {
        ERR_clear_error();
        return nullptr;
    }
    errno = 0;
    cert_store* roots = open_folder_store(store_folder("ROOT"));
    if (out_of_descriptors(errno)) {
        if (roots)
            store_release(roots);
        ERR_clear_error();
        return nullptr;
    }
    if (roots) {
        // The X509_STORE takes its own reference to each certificate and CRL, so the folder store
        // can be released right after the loops.
        for (cert_object* cert : roots->certificates)
            X509_STORE_add_cert(trust.get(), cert->x509);
        for (X509_CRL* crl : roots->crls) {
            X509_STORE_add_crl(trust.get(), crl);
            has_crls = true;
        }
        store_release(roots);
    }
    ERR_clear_error();
    return trust;
}

// Names, sizes and modification times of the folder's entries: a root or CRL added, removed or
// rewritten gives another signature. Far cheaper than parsing the system bundle again.
std::string folder_signature(const std::string& folder, std::error_code& error)
{
    std::vector<std::string> entries;
    error.clear();
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        // Errors of a single entry go to a code of their own, so a file deleted during the listing
        // does not make the folder count as unreadable.
        std::error_code entry_error;
        const auto size = it->is_regular_file(entry_error) ? it->file_size(entry_error) : 0;
        const auto changed = it->last_write_time(entry_error).time_since_epoch().count();
        entries.push_back(it->path().filename().string() + '\0' + std::to_string(size) + '\0'
                          + std::to_string(changed));
    }
    // The listing order may vary without any change in the folder; sorted entries give the same
    // signature.
    std::sort(entries.begin(), entries.end());
    // The path is part of the signature, so a changed VELTRAK_CERT_STORE leads to a rebuild as
    // well.
    std::string signature = folder;
    for (const std::string& entry : entries)
        signature += '\n' + entry;
    return signature;
}

} // namespace

x509_store_ptr make_trust_store(bool& has_crls)
{
    // The store is read-only once built, so every chain check and handshake shares one: building it
    // means parsing the whole system CA bundle. The ROOT folder is looked at on every call.
    ensure_gost_engine();  // before the cache exists, so that OpenSSL outlives it at exit
    static std::mutex mutex;
    static std::string built_from;
    static x509_store_ptr shared;
    static bool shared_has_crls = false;

    std::error_code listing;
    const std::string folder = store_folder("ROOT");
    const std::string signature = folder_signature(folder, listing);
    // A folder that cannot be listed right now (no descriptors left, say) has not changed: the
    // last good store stays. Only a missing folder means that there are no roots of the user's.
    const bool readable = !listing || listing == std::errc::no_such_file_or_directory;
    // The folder is listed before the lock is taken. Comparison, rebuild and hand-out happen under
    // it, so concurrent callers wait for one build instead of each starting their own.
    std::lock_guard<std::mutex> lock(mutex);
    if (readable && (!shared || signature != built_from)) {
        bool crls = false;
        if (x509_store_ptr built = build_trust_store(crls)) {
            shared = std::move(built);
            shared_has_crls = crls;
            // This signature was taken before the files were read. A file changed during the build
            // therefore gives a different signature on the next call, which builds again.
            built_from = signature;
        } else {
            // Carries the reason to the messages below. built_from is left alone, so a later call
            // tries the build again.
            listing = std::make_error_code(std::errc::too_many_files_open);
        }
    }
    if (!shared) {
        BOOST_LOG_TRIVIAL(error) << "Certificate store " << folder << " cannot be read: " << listing.message();
        SetLastError(ERROR_TOO_MANY_OPEN_FILES);
        return nullptr;
    }
    if (listing)
        BOOST_LOG_TRIVIAL(warning) << "Certificate store " << folder << " cannot be read (" << listing.message()
                                   << "); its trust anchors read before stay in use";
    // The returned pointer drops one reference when it is destroyed, so one is added for it; the
    // static pointer keeps its own.
    X509_STORE_up_ref(shared.get());
    has_crls = shared_has_crls;
    return x509_store_ptr(shared.get());
}

} // namespace veltrak::platform

HCERTSTORE CertOpenSystemStoreA(HCRYPTPROV_LEGACY /*hProv*/, LPCSTR szSubsystemProtocol)
{
    if (!szSubsystemProtocol || !*szSubsystemProtocol) {
        SetLastError(static_cast<DWORD>(E_INVALIDARG));
        return nullptr;
    }
    // The name is upper-cased on the way, so "my" and "MY" open the same folder.
    const std::string folder = veltrak::platform::store_folder(szSubsystemProtocol);
    veltrak::platform::cert_store* store = veltrak::platform::open_folder_store(folder);
    if (!store) {
        BOOST_LOG_TRIVIAL(error) << "Certificate store " << folder << " is not a readable folder";
        SetLastError(ERROR_FILE_NOT_FOUND);
    }
    return store;
}
