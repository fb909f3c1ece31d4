#include "localtlsfiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

namespace {

struct BioFree { void operator()(BIO* b) const { BIO_free(b); } };
struct PkeyFree { void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); } };
struct PkeyCtxFree { void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); } };
struct X509Free { void operator()(X509* x) const { X509_free(x); } };
struct ExtFree { void operator()(X509_EXTENSION* e) const { X509_EXTENSION_free(e); } };
using Bio = std::unique_ptr<BIO, BioFree>;
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using Certificate = std::unique_ptr<X509, X509Free>;
using Extension = std::unique_ptr<X509_EXTENSION, ExtFree>;

// Long enough not to bother the user again; local clients trust this one certificate by hand.
constexpr long validDays = 3650;

QByteArray bioBytes(BIO* bio)
{
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    return QByteArray(data, int(size));
}

bool addExtension(X509* cert, int nid, const char* value)
{
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    Extension ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
    return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

// PEM of a new key and of its self-signed certificate; empty on failure.
bool makeCertificate(QByteArray* certPem, QByteArray* keyPem)
{
    Pkey key(EVP_EC_gen("P-256"));
    Certificate cert(X509_new());
    if (!key || !cert)
        return false;
    X509_set_version(cert.get(), X509_VERSION_3);
    std::unique_ptr<BIGNUM, decltype(&BN_free)> number(BN_new(), BN_free);
    if (!number || !BN_rand(number.get(), 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) ||
        !BN_to_ASN1_INTEGER(number.get(), X509_get_serialNumber(cert.get())))
        return false;
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), validDays * 24 * 3600);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Veltrak local TLS"), -1,
                               -1, 0);
    X509_set_issuer_name(cert.get(), name);
    X509_set_pubkey(cert.get(), key.get());
    if (!addExtension(cert.get(), NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1,IP:::1") ||
        !addExtension(cert.get(), NID_basic_constraints, "critical,CA:FALSE") ||
        !addExtension(cert.get(), NID_ext_key_usage, "serverAuth") ||
        X509_sign(cert.get(), key.get(), EVP_sha256()) == 0)
        return false;

    Bio certBio(BIO_new(BIO_s_mem()));
    Bio keyBio(BIO_new(BIO_s_mem()));
    if (!certBio || !keyBio || !PEM_write_bio_X509(certBio.get(), cert.get()) ||
        !PEM_write_bio_PrivateKey(keyBio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr))
        return false;
    *certPem = bioBytes(certBio.get());
    *keyPem = bioBytes(keyBio.get());
    return true;
}

// The RFC 7919 group ffdhe2048 as PKCS#3 parameters: nothing to generate, nothing to wait for.
bool makeDhParameters(QByteArray* pem)
{
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr));
    EVP_PKEY* raw = nullptr;
    if (!ctx || EVP_PKEY_paramgen_init(ctx.get()) <= 0 ||
        EVP_PKEY_CTX_set_group_name(ctx.get(), "ffdhe2048") <= 0 || EVP_PKEY_paramgen(ctx.get(), &raw) <= 0)
        return false;
    Pkey params(raw);
    Bio bio(BIO_new(BIO_s_mem()));
    if (!bio || !PEM_write_bio_Parameters(bio.get(), params.get()))
        return false;
    *pem = bioBytes(bio.get());
    return true;
}

// Writes a new file; an existing one is left as it is.
bool writeNewFile(const QString& path, const QByteArray& bytes, QFile::Permissions permissions, QString* error)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly) || !file.setPermissions(permissions) ||
        file.write(bytes) != bytes.size() || !file.flush()) {
        if (error)
            *error = QStringLiteral("Не удалось создать файл ") + QDir::toNativeSeparators(path) + QStringLiteral(": ") +
                     file.errorString();
        return false;
    }
    return true;
}

} // namespace

LocalTlsFiles defaultLocalTlsFiles(const QString& workDir)
{
    return {workDir + QStringLiteral("/certs/localhost.crt"), workDir + QStringLiteral("/certs/localhost.key"),
            workDir + QStringLiteral("/certs/dh.pem")};
}

QStringList createMissingLocalTlsFiles(const LocalTlsFiles& files, QString* error)
{
    QStringList made;
    const QFile::Permissions ownerOnly = QFile::ReadOwner | QFile::WriteOwner;
    if (!QFileInfo::exists(files.cert) && !QFileInfo::exists(files.key)) {
        QByteArray certPem, keyPem;
        if (!makeCertificate(&certPem, &keyPem)) {
            if (error)
                *error = QStringLiteral("Не удалось создать сертификат localhost");
            return made;
        }
        // The key first: a certificate without its key would stop the next attempt.
        if (!writeNewFile(files.key, keyPem, ownerOnly, error))
            return made;
        made << files.key;
        if (!writeNewFile(files.cert, certPem, ownerOnly | QFile::ReadGroup | QFile::ReadOther, error))
            return made;
        made << files.cert;
    }
    if (!QFileInfo::exists(files.dh)) {
        QByteArray dhPem;
        if (!makeDhParameters(&dhPem)) {
            if (error)
                *error = QStringLiteral("Не удалось создать параметры DH");
            return made;
        }
        if (!writeNewFile(files.dh, dhPem, ownerOnly | QFile::ReadGroup | QFile::ReadOther, error))
            return made;
        made << files.dh;
    }
    return made;
}
