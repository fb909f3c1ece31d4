/*
 * Reads PKCS#12, PEM and DER files into one parsed_file holding a key, its owner certificate,
 * further certificates and CRLs. read_cert_file loads the content through read_bounded_file and
 * passes it to read_cert_bytes, which picks a format reader by extension and content. Expected
 * failures are reported through the problem and needs_password fields. The PKCS#12 and PEM readers
 * finish in pick_owner, which ties the key to its certificate. Trying formats and passwords leaves
 * errors in OpenSSL's queue, so the queue is cleared along the way.
 */
#include "cert_file_reader.h"

#include "gost_engine.h"

#include <openssl/err.h>
#include <openssl/obj_mac.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/pkcs7.h>
#include <openssl/provider.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <mutex>

namespace veltrak::platform {

namespace {

struct pkcs12_free
{
    void operator()(PKCS12* p) const { PKCS12_free(p); }
    void operator()(PKCS7* p) const { PKCS7_free(p); }
};

// RC2 and 3DES protected PKCS#12 files (openssl -legacy, older Windows exports) need the legacy
// provider; loading any provider explicitly stops the default one loading by itself, so both go in.
// The handles are released at exit, before OpenSSL's own clean-up (registered earlier, so it runs
// later), so that a leak checker sees nothing of them.
struct loaded_providers
{
    OSSL_PROVIDER* standard = nullptr;
    OSSL_PROVIDER* legacy = nullptr;
    ~loaded_providers()
    {
        if (legacy)
            OSSL_PROVIDER_unload(legacy);
        if (standard)
            OSSL_PROVIDER_unload(standard);
    }
};

void ensure_legacy_provider()
{
    ensure_gost_engine(); // initialises OpenSSL before the holder below exists
    static loaded_providers providers;
    static std::once_flag once;
    // Concurrent callers wait here until the first has finished loading.
    std::call_once(once, [] {
        providers.standard = OSSL_PROVIDER_load(nullptr, "default");
        providers.legacy = OSSL_PROVIDER_load(nullptr, "legacy");
        // A provider that cannot be loaded is no error at this point: its handle stays null, and a
        // file that needs it fails when it is parsed.
        ERR_clear_error();
    });
}

int password_callback(char* buffer, int size, int, void* user)
{
    const char* password = static_cast<const char*>(user);
    // Zero means no password, so reading the key fails. OpenSSL's default callback would prompt on
    // the terminal instead.
    if (!password)
        return 0;
    const int length = static_cast<int>(std::strlen(password));
    // A password that does not fit is refused; cutting it short would only make it a wrong one.
    if (length > size)
        return 0;
    std::memcpy(buffer, password, static_cast<std::size_t>(length));
    return length;
}

std::string lower_extension(const std::string& name)
{
    // The extension keeps its dot, so "Client.PFX" gives ".pfx".
    std::string extension = std::filesystem::path(name).extension().string();
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    return extension;
}

// The certificate that matches the key becomes the owner; the others stay as its chain.
void pick_owner(parsed_file& file, std::vector<x509_ptr>& certs)
{
    // Without a key the loop does not run, so there is no owner and all certificates end up in
    // others.
    for (auto it = certs.begin(); file.key && it != certs.end(); ++it)
        if (X509_check_private_key(it->get(), file.key.get()) == 1) {
            file.owner = std::move(*it);
            // The moved-from entry must go, or others would hold a null pointer. Erasing
            // invalidates the iterator, which is why the loop ends right after.
            certs.erase(it);
            break;
        }
    ERR_clear_error();
    file.others = std::move(certs);
}

void take_pkcs7(PKCS7* p7, std::vector<x509_ptr>& certs, parsed_file& file)
{
    // Only signed PKCS#7 data uses the d.sign member read below, so the type is checked first. A
    // null p7, left by a failed decode, is caught here as well.
    if (!p7 || OBJ_obj2nid(p7->type) != NID_pkcs7_signed || !p7->d.sign)
        return;
    STACK_OF(X509)* list = p7->d.sign->cert;
    // The count of a null stack is -1, so a structure without certificates skips the loop.
    for (int i = 0; i < sk_X509_num(list); ++i) {
        X509* cert = sk_X509_value(list, i);
        // The PKCS7 structure keeps its own reference and drops it when freed, so the new owner
        // needs one more.
        X509_up_ref(cert);
        certs.emplace_back(cert);
    }
    STACK_OF(X509_CRL)* crls = p7->d.sign->crl;
    for (int i = 0; i < sk_X509_CRL_num(crls); ++i) {
        X509_CRL* crl = sk_X509_CRL_value(crls, i);
        X509_CRL_up_ref(crl);
        file.crls.emplace_back(crl);
    }
}

// The result tells whether the bytes are PKCS#12 at all, not whether they could be opened. A wrong
// password returns true with the problem set, which keeps the caller from trying DER on the same
// bytes.
bool read_pkcs12(const std::string& bytes, const char* password, parsed_file& file)
{
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    std::unique_ptr<PKCS12, pkcs12_free> p12(d2i_PKCS12(nullptr, &p, static_cast<long>(bytes.size())));
    if (!p12)
        return false;
    ensure_legacy_provider();
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    STACK_OF(X509)* chain = nullptr;
    // A password given for a file that has none is no reason to refuse it.
    const bool parsed = (password && *password && PKCS12_parse(p12.get(), password, &key, &cert, &chain) == 1) ||
                        PKCS12_parse(p12.get(), "", &key, &cert, &chain) == 1 ||
                        PKCS12_parse(p12.get(), nullptr, &key, &cert, &chain) == 1;
    if (!parsed) {
        // A MAC that does not verify is a wrong password; anything else a damaged file.
        file.needs_password = PKCS12_verify_mac(p12.get(), password ? password : "", -1) != 1;
        file.problem = file.needs_password ? (password && *password ? "wrong password" : "protected by a password")
                                           : "damaged PKCS#12 file";
        ERR_clear_error();
        return true;
    }
    file.key.reset(key);
    std::vector<x509_ptr> certs;
    if (cert)
        certs.emplace_back(cert);
    for (int i = 0; chain && i < sk_X509_num(chain); ++i)
        certs.emplace_back(sk_X509_value(chain, i));
    // Frees the stack alone, because its certificates now belong to certs; freeing them along with
    // it would release them twice.
    if (chain)
        sk_X509_free(chain);
    pick_owner(file, certs);
    // A key without its certificate signs for nobody: the file is skipped, as a PEM file would be.
    if (file.key && !file.owner)
        file.problem = "the private key matches no certificate in the file";
    return true;
}

// Goes through the text twice. The first pass collects certificates and CRLs and only notes that a
// key block exists; the second starts from a fresh BIO and lets PEM_read_bio_PrivateKey find,
// decrypt and decode the key.
void read_pem(const std::string& bytes, const char* password, parsed_file& file)
{
    std::vector<x509_ptr> certs;
    bool key_seen = false;
    bio_ptr bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
    for (;;) {
        char* name = nullptr;
        char* header = nullptr;
        unsigned char* data = nullptr;
        long length = 0;
        if (PEM_read_bio(bio.get(), &name, &header, &data, &length) != 1)
            break;
        const std::string type = name;
        // The d2i functions advance the pointer they are given, so they get a copy and data still
        // points at the start of the block when it is freed.
        const unsigned char* p = data;
        if (type == PEM_STRING_X509 || type == PEM_STRING_X509_OLD) {
            // A block that does not decode is passed over, and the remaining blocks are still
            // read.
            if (X509* cert = d2i_X509(nullptr, &p, length))
                certs.emplace_back(cert);
        } else if (type == PEM_STRING_X509_TRUSTED) {
            // This block type carries trust settings after the certificate, which plain d2i_X509
            // does not read.
            if (X509* cert = d2i_X509_AUX(nullptr, &p, length))
                certs.emplace_back(cert);
        } else if (type == PEM_STRING_X509_CRL) {
            if (X509_CRL* crl = d2i_X509_CRL(nullptr, &p, length))
                file.crls.emplace_back(crl);
        } else if (type == PEM_STRING_PKCS7) {
            std::unique_ptr<PKCS7, pkcs12_free> p7(d2i_PKCS7(nullptr, &p, length));
            take_pkcs7(p7.get(), certs, file);
        } else if (type.find("PRIVATE KEY") != std::string::npos) {
            key_seen = true;
        }
        // PEM_read_bio allocates all three anew for each block.
        OPENSSL_free(name);
        OPENSSL_free(header);
        OPENSSL_free(data);
    }
    ERR_clear_error();
    if (key_seen) {
        bio_ptr key_bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
        file.key.reset(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, password_callback, const_cast<char*>(password)));
        ERR_clear_error();
        if (!file.key) {
            // The word appears both in the "ENCRYPTED PRIVATE KEY" label and in the Proc-Type
            // header of the older key format, so one search covers both.
            file.needs_password = bytes.find("ENCRYPTED") != std::string::npos;
            file.problem = file.needs_password ? (password && *password ? "wrong password" : "protected by a password")
                                               : "unreadable private key";
            // The certificates collected so far are dropped here, since they have not been moved
            // into file yet.
            return;
        }
    }
    pick_owner(file, certs);
    if (file.key && !file.owner)
        file.problem = "the private key matches no certificate in the file";
}

// Tries certificate, CRL and PKCS#7 in turn and stops at the first that decodes. No key is read in
// this form, so certificates go straight to others without a search for an owner.
void read_der(const std::string& bytes, parsed_file& file)
{
    const auto* begin = reinterpret_cast<const unsigned char*>(bytes.data());
    const long size = static_cast<long>(bytes.size());
    const unsigned char* p = begin;
    if (X509* cert = d2i_X509(nullptr, &p, size)) {
        file.others.emplace_back(cert);
        return;
    }
    // A failed decode may have moved the pointer, so each further attempt starts again from the
    // beginning.
    p = begin;
    if (X509_CRL* crl = d2i_X509_CRL(nullptr, &p, size)) {
        file.crls.emplace_back(crl);
        return;
    }
    p = begin;
    std::unique_ptr<PKCS7, pkcs12_free> p7(d2i_PKCS7(nullptr, &p, size));
    take_pkcs7(p7.get(), file.others, file);
}

} // namespace

bool is_gost_key(const EVP_PKEY* key)
{
    // A null key becomes NID_undef, which equals none of the GOST identifiers, so the answer is
    // false.
    const int id = key ? EVP_PKEY_get_base_id(key) : NID_undef;
    return id == NID_id_GostR3410_2001 || id == NID_id_GostR3410_2012_256 || id == NID_id_GostR3410_2012_512;
}

parsed_file read_cert_bytes(const std::string& bytes, const std::string& file_name, const char* password)
{
    ensure_gost_engine(); // GOST keys, certificates and PBE parse only with the engine in place
    parsed_file file;
    if (bytes.empty()) {
        file.problem = "empty file";
        return file;
    }
    const std::string extension = lower_extension(file_name);
    const bool pem = bytes.find("-----BEGIN") != std::string::npos;
    // The two extensions and the lack of a PEM marker both lead to PKCS#12 first. A binary .cer
    // file, for example, is no PKCS#12, so read_pkcs12 returns false and read_der takes over.
    if (extension == ".p12" || extension == ".pfx" || !pem) {
        if (!read_pkcs12(bytes, password, file) && !pem)
            read_der(bytes, file);
    } else {
        read_pem(bytes, password, file);
    }
    ERR_clear_error();
    // Set only if no reader has given a more exact reason. A file with nothing but CRLs passes as
    // valid.
    if (file.problem.empty() && !file.owner && file.others.empty() && file.crls.empty())
        file.problem = "no certificate in it (damaged or not a certificate file)";
    return file;
}

parsed_file read_cert_file(const std::string& path, const char* password)
{
    parsed_file file;
    std::string bytes;
    const read_outcome outcome = read_bounded_file(path, max_cert_file_size, bytes);
    if (outcome != read_outcome::read) {
        file.problem = outcome == read_outcome::not_regular ? "not a regular file"
                       : outcome == read_outcome::too_large ? "too large for a certificate file (over 16 MiB)"
                                                            : "cannot be read";
        return file;
    }
    // The path stands in for the file name, of which only the extension is used.
    file = read_cert_bytes(bytes, path, password);
    OPENSSL_cleanse(bytes.data(), bytes.size()); // may hold an unencrypted key
    return file;
}

read_outcome read_bounded_file(const std::string& path, std::size_t limit, std::string& bytes)
{
    bytes.clear();
    // Not blocking: a FIFO without a writer must not hang the open.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return read_outcome::unreadable; // errno stays for the caller (out of descriptors)
    struct stat status
    {
    };
    read_outcome outcome = read_outcome::read;
    // Asks about the open descriptor, not the path, so the file that is checked is the one that is
    // read even if the path is replaced meanwhile.
    if (::fstat(fd, &status) != 0) {
        outcome = read_outcome::unreadable;
    } else if (!S_ISREG(status.st_mode)) {
        outcome = read_outcome::not_regular;
    } else if (static_cast<std::uint64_t>(status.st_size) > limit) {
        outcome = read_outcome::too_large;
    } else {
        // For a file of 1000 bytes the buffer has 1001: the first read usually brings 1000, the
        // next returns 0 and the loop ends with a byte to spare.
        bytes.resize(static_cast<std::size_t>(status.st_size) + 1);
        std::size_t filled = 0;
        // One byte more than the size: a file that grew meanwhile is seen, never read without end.
        while (filled < bytes.size()) {
            const ssize_t got = ::read(fd, bytes.data() + filled, bytes.size() - filled);
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0) {
                outcome = read_outcome::unreadable;
                break;
            }
            if (got == 0)
                break;
            filled += static_cast<std::size_t>(got);
            // The buffer can reach limit + 1 bytes, so one byte too many is enough to notice that
            // the file outgrew the limit while being read.
            if (filled > limit) {
                outcome = read_outcome::too_large;
                break;
            }
            // A full buffer means the file has grown. It doubles, say from 1001 to 2002, but stops
            // at limit + 1, which bounds the memory used.
            if (filled == bytes.size() && bytes.size() <= limit)
                bytes.resize(std::min(bytes.size() * 2, limit + 1));
        }
        // Cuts off the unused tail, so the size is exactly what was read.
        bytes.resize(std::min(filled, bytes.size()));
    }
    ::close(fd);
    if (outcome != read_outcome::read) {
        // What was read before the failure may include key material, and clear() alone would leave
        // it in memory.
        OPENSSL_cleanse(bytes.data(), bytes.size());
        bytes.clear();
    }
    return outcome;
}

} // namespace veltrak::platform
