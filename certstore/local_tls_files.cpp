/*
 * Creates the certificate, private key and DH parameter files of the local TLS side where they are
 * missing. make_missing_local_tls_files looks at the disk first, has each PEM text built
 * completely in memory, and only then lets write_new_file make the folders and the file, so a
 * failing OpenSSL call leaves no half-made file. Helpers return false on failure, and the first
 * error ends the work.
 */
#include "local_tls_files.h"

#include "openssl_handles.h"
#include "profile_keys.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

// The profile keys' defaults (the table's literals, so constant-initialised).
const char* const default_local_cert = veltrak::profile::find_key("cert-filename")->default_value.data();
const char* const default_local_key = veltrak::profile::find_key("key-filename")->default_value.data();
const char* const default_local_dh = veltrak::profile::find_key("dh-filename")->default_value.data();

namespace {

using veltrak::platform::bignum_ptr;
using veltrak::platform::bio_ptr;
using veltrak::platform::x509_ptr;
using pkey_ptr = veltrak::platform::evp_pkey_ptr;
using pkey_ctx_ptr = veltrak::platform::evp_pkey_ctx_ptr;
using extension_ptr = veltrak::platform::x509_extension_ptr;

// Long enough not to bother the user again; local clients trust this one certificate by hand.
constexpr long valid_days = 3650;

// Copies the content out, because BIO_get_mem_data points into the BIO's own buffer, which goes
// when the bio_ptr frees it.
std::string bio_text(BIO* bio)
{
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<std::size_t>(size));
}

bool add_extension(X509* cert, int nid, const char* value)
{
    // The certificate stands as both issuer and subject here because it signs itself.
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    extension_ptr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
    return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

bool add_name_entry(X509_NAME* name, const char* field, const char* value)
{
    return X509_NAME_add_entry_by_txt(name, field, MBSTRING_ASC, reinterpret_cast<const unsigned char*>(value), -1, -1,
                                      0) == 1;
}

// PEM of a new key and of its self-signed certificate.
bool make_certificate(std::string& cert_pem, std::string& key_pem)
{
    pkey_ptr key(EVP_EC_gen("P-256"));
    x509_ptr cert(X509_new());
    bignum_ptr serial(BN_new());
    if (!key || !cert || !serial)
        return false;
    X509_set_version(cert.get(), X509_VERSION_3);
    // At most 127 random bits keep the top bit of a 16-byte number clear, so the serial is encoded
    // as a positive INTEGER without an extra leading byte.
    if (!BN_rand(serial.get(), 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) ||
        !BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())))
        return false;
    // Valid from a minute ago, so that a client whose clock runs slightly behind does not reject
    // it as not yet valid.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), valid_days * 24 * 3600);
    // The name belongs to the certificate and is filled in place; X509_set_issuer_name then copies
    // it, giving the equal subject and issuer of a self-signed certificate. Signing comes last
    // because the signature covers the fields set before it.
    X509_NAME* name = X509_get_subject_name(cert.get());
    if (!add_name_entry(name, "CN", "localhost") || !add_name_entry(name, "O", "Veltrak local TLS") ||
        !X509_set_issuer_name(cert.get(), name) || !X509_set_pubkey(cert.get(), key.get()) ||
        !add_extension(cert.get(), NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1,IP:::1") ||
        !add_extension(cert.get(), NID_basic_constraints, "critical,CA:FALSE") ||
        !add_extension(cert.get(), NID_ext_key_usage, "serverAuth") ||
        X509_sign(cert.get(), key.get(), EVP_sha256()) == 0)
        return false;

    bio_ptr cert_bio(BIO_new(BIO_s_mem()));
    bio_ptr key_bio(BIO_new(BIO_s_mem()));
    if (!cert_bio || !key_bio || !PEM_write_bio_X509(cert_bio.get(), cert.get()) ||
        !PEM_write_bio_PrivateKey(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr))
        return false;
    cert_pem = bio_text(cert_bio.get());
    key_pem = bio_text(key_bio.get());
    return true;
}

// The RFC 7919 group ffdhe2048 as PKCS#3 parameters: nothing to generate, nothing to wait for.
bool make_dh_parameters(std::string& pem)
{
    pkey_ctx_ptr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr));
    EVP_PKEY* raw = nullptr;
    // Naming the group makes paramgen fill in fixed numbers; raw stays null until that succeeds,
    // and params then owns the result.
    if (!ctx || EVP_PKEY_paramgen_init(ctx.get()) <= 0 || EVP_PKEY_CTX_set_group_name(ctx.get(), "ffdhe2048") <= 0 ||
        EVP_PKEY_paramgen(ctx.get(), &raw) <= 0)
        return false;
    pkey_ptr params(raw);
    bio_ptr bio(BIO_new(BIO_s_mem()));
    if (!bio || !PEM_write_bio_Parameters(bio.get(), params.get()))
        return false;
    pem = bio_text(bio.get());
    return true;
}

// lstat looks at a link itself, so a symbolic link without a target counts as existing, in line
// with O_EXCL, which refuses it too.
bool exists(const std::string& path)
{
    struct stat info
    {
    };
    return ::lstat(path.c_str(), &info) == 0;
}

// The folders on the way to `path` that are missing, made owner-only.
bool make_folders(const std::string& path, std::string& error)
{
    // For "certs/local/key.pem" this makes "certs", then "certs/local", and leaves the last part
    // to open(). The search starts at 1 so that the leading slash of an absolute path does not
    // yield an empty folder name.
    for (std::size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        const std::string folder = path.substr(0, slash);
        if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
            error = "cannot make the folder " + folder + ": " + std::strerror(errno);
            return false;
        }
    }
    return true;
}

// A new owner-only file; O_EXCL keeps an existing one (or one made meanwhile) as it is.
bool write_new_file(const std::string& path, const std::string& text, std::string& error)
{
    if (!make_folders(path, error))
        return false;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        error = "cannot create " + path + ": " + std::strerror(errno);
        return false;
    }
    // A short write counts as a failure too; errno is saved before close() can overwrite it.
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    const int saved = errno;
    // A partial file is removed, since exists() would take it for a finished one on the next call.
    if (::close(fd) != 0 || !written) {
        error = "cannot write " + path + ": " + std::strerror(written ? errno : saved);
        ::unlink(path.c_str());
        return false;
    }
    return true;
}

} // namespace

local_tls_outcome make_missing_local_tls_files(const std::string& cert, const std::string& key, const std::string& dh)
{
    local_tls_outcome outcome;
    // With just one of the two present, neither is made and no error is set; the work goes on to
    // the DH file.
    if (!exists(cert) && !exists(key)) {
        std::string cert_pem, key_pem;
        if (!make_certificate(cert_pem, key_pem)) {
            outcome.error = "cannot make the localhost certificate";
            return outcome;
        }
        // The key first: a certificate without its key would stop the next attempt.
        if (!write_new_file(key, key_pem, outcome.error))
            return outcome;
        outcome.made.push_back(key);
        if (!write_new_file(cert, cert_pem, outcome.error))
            return outcome;
        outcome.made.push_back(cert);
    }
    // Judged apart from the pair. If this step fails, outcome.made still names a key and
    // certificate written above.
    if (!exists(dh)) {
        std::string dh_pem;
        if (!make_dh_parameters(dh_pem)) {
            outcome.error = "cannot make the DH parameters";
            return outcome;
        }
        if (!write_new_file(dh, dh_pem, outcome.error))
            return outcome;
        outcome.made.push_back(dh);
    }
    return outcome;
}
