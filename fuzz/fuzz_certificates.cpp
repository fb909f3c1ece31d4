/*
 * Builds self-signed identities in memory: each maker generates a key and hands it to self_signed,
 * which signs a certificate with that same key. A failure yields an empty identity, so callers can
 * test the cert.
 */
#include "fuzz_certificates.h"

#include <openssl/objects.h>

namespace {

struct pkey_ctx_deleter
{
    void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};

identity self_signed(pkey_ptr key, const char* name, const EVP_MD* digest)
{
    identity id;
    if (!key || !digest)
        return id;
    x509_ptr cert(X509_new());
    // The field counts from zero, so 2 means X.509 v3.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    // Starting an hour in the past keeps the current time inside the validity period.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600L * 24 * 365);
    X509_NAME* subject = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(name), -1, -1, 0);
    X509_set_issuer_name(cert.get(), subject);
    X509_set_pubkey(cert.get(), key.get());
    if (X509_sign(cert.get(), key.get(), digest) <= 0)
        return id;
    // Moved only after signing succeeds, so key and cert are either both set or both null.
    id.key = std::move(key);
    id.cert = std::move(cert);
    return id;
}

} // namespace

identity make_ec_identity(const char* name)
{
    return self_signed(pkey_ptr(EVP_EC_gen("P-256")), name, EVP_sha256());
}

identity make_gost_identity(const char* name)
{
    std::unique_ptr<EVP_PKEY_CTX, pkey_ctx_deleter> ctx(EVP_PKEY_CTX_new_id(NID_id_GostR3410_2012_256, nullptr));
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) <= 0 || EVP_PKEY_CTX_ctrl_str(ctx.get(), "paramset", "A") <= 0)
        return {};
    EVP_PKEY* raw = nullptr;
    if (EVP_PKEY_keygen(ctx.get(), &raw) <= 0)
        return {};
    return self_signed(pkey_ptr(raw), name, EVP_get_digestbyname("md_gost12_256"));
}
