/*
 * Keeps certificate stores in memory and shows OpenSSL certificates through the CryptoAPI
 * structures callers expect. store_add wraps an X509 in a cert_object whose CERT_INFO points into
 * a cert_data; describe fills that once and a process-wide cache shares it between stores. A
 * single reference count, on the store, covers the opener and the contexts handed out: reference
 * raises it, store_release lowers it, and the last release destroys certificates, CRLs and store
 * together. The Cert* functions at the end turn handles back into objects before they touch that
 * count. The store's vectors have no lock, so adding must be finished before other threads read
 * the store.
 */
#include "cert_objects.h"

#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <mutex>
#include <type_traits>

namespace veltrak::platform {

// cert_from_context casts a CERT_CONTEXT pointer back to its cert_object, which the language
// allows only for the first member of a standard-layout type. A virtual function in cert_object
// would fail here; moving context away from first place would not, as the order is not checked.
static_assert(std::is_standard_layout_v<cert_object>, "CERT_CONTEXT must start cert_object");

namespace {

// cert_from_context and store_from_handle compare these marks; destroy and store_release zero them
// before the delete.
constexpr std::uint32_t cert_magic = 0x56435254;  // "VCRT"
constexpr std::uint32_t store_magic = 0x56535452; // "VSTR"

std::vector<BYTE> der_of_name(X509_NAME* name)
{
    // A null pointer makes i2d allocate the buffer, so it is freed here. A failed encoding gives a
    // length below zero and leaves the result empty.
    unsigned char* der = nullptr;
    const int length = i2d_X509_NAME(name, &der);
    std::vector<BYTE> out;
    if (length > 0)
        out.assign(der, der + length);
    OPENSSL_free(der);
    return out;
}

std::string oid_text(const ASN1_OBJECT* object)
{
    char buffer[128];
    // The last argument asks for the dotted number, never a name. The return value is the length
    // of the full text even when the buffer cut it, hence the cap: a text of 200 characters gives
    // its first 127.
    const int length = OBJ_obj2txt(buffer, sizeof(buffer), object, 1);
    return length > 0 ? std::string(buffer, std::min<std::size_t>(length, sizeof(buffer) - 1)) : std::string();
}

FILETIME filetime_of(const ASN1_TIME* time)
{
    // Both halves stay zero for a time that is missing or cannot be parsed.
    FILETIME out{0, 0};
    std::tm tm{};
    if (!time || ASN1_TIME_to_tm(time, &tm) != 1)
        return out;
    // FILETIME counts 100 ns ticks from 1601, Unix time seconds from 1970; the constant is the
    // distance in seconds. 1970-01-01 00:00 UTC gives timegm 0, so 116444736000000000 ticks: high
    // half 0x019DB1DE, low half 0xD53E8000. timegm and not mktime, as the parsed time is UTC.
    const long long seconds = static_cast<long long>(timegm(&tm)) + 11644473600LL;
    const unsigned long long ticks = static_cast<unsigned long long>(seconds) * 10000000ULL;
    out.dwLowDateTime = static_cast<DWORD>(ticks & 0xFFFFFFFFu);
    out.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
    return out;
}

// Borrows the bytes: the vector must neither grow nor go away while the blob is in use.
void blob(CRYPT_INTEGER_BLOB& b, std::vector<BYTE>& bytes)
{
    b.cbData = static_cast<DWORD>(bytes.size());
    b.pbData = bytes.empty() ? nullptr : bytes.data();
}

// The CryptoAPI view of the certificate, from its parsed form.
std::shared_ptr<const cert_data> describe(X509* x)
{
    // Works in two phases: first the vectors and strings of d are filled, then CERT_INFO and the
    // extension entries get pointers into them. A pointer taken before its buffer is complete
    // would dangle after a reallocation. d is never copied or moved afterwards; only the
    // shared_ptr to it is.
    auto made = std::make_shared<cert_data>();
    cert_data& d = *made;

    unsigned char* der = nullptr;
    const int length = i2d_X509(x, &der);
    if (length > 0)
        d.encoded.assign(der, der + length);
    OPENSSL_free(der);

    unsigned int digest_length = 0;
    X509_digest(x, EVP_sha1(), d.sha1, &digest_length);

    if (const ASN1_INTEGER* serial = X509_get0_serialNumber(x)) {
        d.serial.assign(ASN1_STRING_get0_data(serial), ASN1_STRING_get0_data(serial) + ASN1_STRING_length(serial));
        // OpenSSL holds the serial with the highest byte first, CryptoAPI wants the lowest first:
        // 01 02 03 becomes 03 02 01.
        std::reverse(d.serial.begin(), d.serial.end());
    }
    d.issuer = der_of_name(X509_get_issuer_name(x));
    d.subject = der_of_name(X509_get_subject_name(x));

    const X509_ALGOR* signature = nullptr;
    X509_get0_signature(nullptr, &signature, x);
    if (signature) {
        const ASN1_OBJECT* object = nullptr;
        X509_ALGOR_get0(&object, nullptr, nullptr, signature);
        d.signature_oid = oid_text(object);
    }
    // Taken from the encoded key, not from a decoded EVP_PKEY, so that a certificate whose key
    // type OpenSSL cannot decode is described too.
    if (X509_PUBKEY* pubkey = X509_get_X509_PUBKEY(x)) {
        ASN1_OBJECT* object = nullptr;
        const unsigned char* key = nullptr;
        int key_length = 0;
        X509_ALGOR* algorithm = nullptr;
        if (X509_PUBKEY_get0_param(&object, &key, &key_length, &algorithm, pubkey) == 1) {
            d.key_oid = oid_text(object);
            if (key && key_length > 0)
                d.public_key.assign(key, key + key_length);
            const void* parameter = nullptr;
            int parameter_type = 0;
            X509_ALGOR_get0(nullptr, &parameter_type, &parameter, algorithm);
            // For a SEQUENCE the ASN1_STRING holds the complete DER, tag and length included, so
            // it is copied as it stands. Parameters of another type, such as the NULL of an RSA
            // key, leave key_parameters empty.
            if (parameter_type == V_ASN1_SEQUENCE && parameter) {
                const ASN1_STRING* sequence = static_cast<const ASN1_STRING*>(parameter);
                d.key_parameters.assign(ASN1_STRING_get0_data(sequence),
                                        ASN1_STRING_get0_data(sequence) + ASN1_STRING_length(sequence));
            }
        }
    }

    const int extension_count = X509_get_ext_count(x);
    // All three arrays get their final size before the loops, so the strings and vectors in them
    // keep their addresses when the second loop points at them.
    d.extension_oids.resize(extension_count);
    d.extension_values.resize(extension_count);
    d.extensions.resize(extension_count);
    for (int i = 0; i < extension_count; ++i) {
        X509_EXTENSION* extension = X509_get_ext(x, i);
        d.extension_oids[i] = oid_text(X509_EXTENSION_get_object(extension));
        const ASN1_OCTET_STRING* value = X509_EXTENSION_get_data(extension);
        d.extension_values[i].assign(ASN1_STRING_get0_data(value),
                                     ASN1_STRING_get0_data(value) + ASN1_STRING_length(value));
    }
    for (int i = 0; i < extension_count; ++i) {
        d.extensions[i].pszObjId = d.extension_oids[i].data();
        d.extensions[i].fCritical = X509_EXTENSION_get_critical(X509_get_ext(x, i)) ? TRUE : FALSE;
        blob(d.extensions[i].Value, d.extension_values[i]);
    }

    CERT_INFO& info = d.info;
    // Counted from zero in both libraries: an X.509 v3 certificate gives 2.
    info.dwVersion = static_cast<DWORD>(X509_get_version(x));
    blob(info.SerialNumber, d.serial);
    info.SignatureAlgorithm.pszObjId = d.signature_oid.data();
    blob(info.Issuer, d.issuer);
    info.NotBefore = filetime_of(X509_get0_notBefore(x));
    info.NotAfter = filetime_of(X509_get0_notAfter(x));
    blob(info.Subject, d.subject);
    info.SubjectPublicKeyInfo.Algorithm.pszObjId = d.key_oid.data();
    blob(info.SubjectPublicKeyInfo.Algorithm.Parameters, d.key_parameters);
    info.SubjectPublicKeyInfo.PublicKey.cbData = static_cast<DWORD>(d.public_key.size());
    info.SubjectPublicKeyInfo.PublicKey.pbData = d.public_key.empty() ? nullptr : d.public_key.data();
    info.cExtension = static_cast<DWORD>(extension_count);
    info.rgExtension = d.extensions.empty() ? nullptr : d.extensions.data();
    return made;
}

// Descriptions of the certificates described last, by X509 object. An entry holds a reference to its
// X509, so the address cannot come back as another certificate while the entry lives.
class description_cache
{
public:
    // Compares addresses, not contents: a second X509 object parsed from the same bytes has its
    // own entry. The returned share keeps the description alive even when its entry is replaced
    // later.
    std::shared_ptr<const cert_data> find(X509* x)
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (const entry& e : entries)
            if (e.x509.get() == x)
                return e.data;
        return nullptr;
    }

    void keep(X509* x, std::shared_ptr<const cert_data> data)
    {
        // The cache takes a reference of its own; the caller's stays with the caller.
        X509_up_ref(x);
        x509_ptr held(x);
        std::lock_guard<std::mutex> lock(mutex);
        if (entries.size() < capacity) {
            entries.push_back({std::move(held), std::move(data)});
            return;
        }
        // Once full, the entries form a ring: the 65th certificate replaces slot 0 and next
        // becomes 1, and after slot 63 it returns to 0. The oldest entry always goes first,
        // however often it was found.
        entries[next] = {std::move(held), std::move(data)};
        next = (next + 1) % capacity;
    }

private:
    struct entry
    {
        x509_ptr x509;
        std::shared_ptr<const cert_data> data;
    };
    // Enough for the certificates of the sessions a tunnel resumes; one pushed out is described again.
    static constexpr std::size_t capacity = 64;
    // Guards entries and next.
    std::mutex mutex;
    std::vector<entry> entries;
    std::size_t next = 0;
};

std::shared_ptr<const cert_data> description_of(X509* x)
{
    static auto* cache = new description_cache; // used by any thread until the process ends
    if (auto known = cache->find(x))
        return known;
    // Made without holding the cache's lock. Two threads that miss the same X509 at once both
    // describe it and both keep an entry; the contents are equal, so this costs a slot and nothing
    // else.
    auto made = describe(x);
    cache->keep(x, made);
    return made;
}

// Frees what the object owns. data is only a share: the cache or an object in another store may
// still use the description.
void destroy(cert_object* cert)
{
    X509_free(cert->x509);
    EVP_PKEY_free(cert->key);
    if (cert->extra_chain)
        sk_X509_pop_free(cert->extra_chain, X509_free);
    cert->data.reset();
    cert->magic = 0;
    delete cert;
}

} // namespace

cert_store* new_memory_store(std::string name)
{
    auto* store = new cert_store;
    store->magic = store_magic;
    store->name = std::move(name);
    return store;
}

cert_object* store_add(cert_store* store, x509_ptr cert, evp_pkey_ptr key, x509_stack_ptr extra_chain)
{
    unsigned char sha1[20];
    unsigned int length = 0;
    X509_digest(cert.get(), EVP_sha1(), sha1, &length);
    // The first certificate with this SHA-1 wins and its object stays, so contexts already handed
    // out remain valid. The duplicate X509 is freed with the cert parameter.
    for (cert_object* existing : store->certificates) {
        if (std::memcmp(existing->data->sha1, sha1, sizeof(sha1)) != 0)
            continue;
        // A bare certificate loaded first gains the key from a later file. The chain is taken over
        // only along with such a key; otherwise it is freed with its parameter.
        if (!existing->key && key) {
            existing->key = key.release();
            if (!existing->extra_chain)
                existing->extra_chain = extra_chain.release();
        }
        return existing;
    }
    auto* object = new cert_object{};
    object->magic = cert_magic;
    object->store = store;
    object->x509 = cert.release();
    object->key = key.release();
    object->extra_chain = extra_chain.release();
    object->data = description_of(object->x509);
    // Each object has its own CERT_INFO, but the pointers in it lead into the shared data, which
    // the object must therefore hold as long as it lives.
    object->info = object->data->info;
    // Other objects may share these bytes, so nobody may write through the context's pointers.
    cert_data& d = const_cast<cert_data&>(*object->data); // CryptoAPI's fields are not const
    object->context.dwCertEncodingType = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
    object->context.pbCertEncoded = d.encoded.empty() ? nullptr : d.encoded.data();
    object->context.cbCertEncoded = static_cast<DWORD>(d.encoded.size());
    object->context.pCertInfo = &object->info;
    // Set without raising the store's count; a store counted by its own certificates would never
    // be released.
    object->context.hCertStore = store;
    store->certificates.push_back(object);
    return object;
}

void store_add_crl(cert_store* store, x509_crl_ptr crl)
{
    store->crls.push_back(crl.release());
}

void store_release(cert_store* store)
{
    // fetch_sub returns the count before the decrement, so 1 marks the last reference. A store
    // with one context out stands at 2: CertCloseStore leaves 1, and freeing the context then
    // tears everything down.
    if (!store || store->references.fetch_sub(1) != 1)
        return;
    for (cert_object* cert : store->certificates)
        destroy(cert);
    for (X509_CRL* crl : store->crls)
        X509_CRL_free(crl);
    store->magic = 0;
    delete store;
}

// The count is the store's, so one referenced certificate keeps all the others alive too. The
// store must be alive already when this is called.
PCCERT_CONTEXT reference(cert_object* cert)
{
    cert->store->references.fetch_add(1);
    return &cert->context;
}

cert_object* cert_from_context(PCCERT_CONTEXT context)
{
    if (!context)
        return nullptr;
    auto* cert = reinterpret_cast<cert_object*>(const_cast<CERT_CONTEXT*>(context));
    return cert->magic == cert_magic ? cert : nullptr;
}

cert_store* store_from_handle(HCERTSTORE handle)
{
    auto* store = static_cast<cert_store*>(handle);
    return store && store->magic == store_magic ? store : nullptr;
}

std::string subject_text(const cert_object* cert)
{
    bio_ptr bio(BIO_new(BIO_s_mem()));
    // Dropping the ESC_MSB flag prints non-ASCII letters as UTF-8 instead of backslash escapes.
    X509_NAME_print_ex(bio.get(), X509_get_subject_name(cert->x509), 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, length > 0 ? static_cast<std::size_t>(length) : 0);
}

std::string common_name(X509_NAME* name)
{
    const int index = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
    if (index >= 0) {
        unsigned char* utf8 = nullptr;
        // Converts whatever string type the CN has to UTF-8. A failed conversion falls through to
        // the whole name below; an empty CN is returned as empty text.
        const int length = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index)));
        if (length >= 0) {
            std::string text(reinterpret_cast<char*>(utf8), length);
            OPENSSL_free(utf8);
            return text;
        }
    }
    bio_ptr bio(BIO_new(BIO_s_mem()));
    X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, length > 0 ? static_cast<std::size_t>(length) : 0);
}

std::string thumbprint_hex(const cert_object* cert)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (unsigned char byte : cert->data->sha1) {
        text.push_back(digits[byte >> 4]);
        text.push_back(digits[byte & 15]);
    }
    return text;
}

bool extended_key_usages(X509* cert, std::vector<std::string>& oids)
{
    oids.clear();
    int critical = 0;
    auto* usages = static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(cert, NID_ext_key_usage, &critical, nullptr));
    if (!usages) {
        // Empties the thread's OpenSSL error queue, so that nothing left by the lookup is taken
        // for the failure of a later call.
        ERR_clear_error();
        return false;
    }
    for (int i = 0; i < sk_ASN1_OBJECT_num(usages); ++i)
        oids.push_back(oid_text(sk_ASN1_OBJECT_value(usages, i)));
    sk_ASN1_OBJECT_pop_free(usages, ASN1_OBJECT_free);
    return true;
}

bool allows_usage(X509* cert, const std::string& oid)
{
    std::vector<std::string> oids;
    if (!extended_key_usages(cert, oids))
        return true;
    for (const auto& usage : oids)
        if (usage == oid || usage == "2.5.29.37.0")
            return true;
    return false;
}

} // namespace veltrak::platform

using namespace veltrak::platform;

PCCERT_CONTEXT CertDuplicateCertificateContext(PCCERT_CONTEXT pCertContext)
{
    cert_object* cert = cert_from_context(pCertContext);
    if (!cert)
        return nullptr;
    // Returns the same pointer again; each duplicate needs its own CertFreeCertificateContext.
    return reference(cert);
}

BOOL CertFreeCertificateContext(PCCERT_CONTEXT pCertContext)
{
    if (!pCertContext)
        return TRUE;
    cert_object* cert = cert_from_context(pCertContext);
    if (!cert) {
        SetLastError(static_cast<DWORD>(E_INVALIDARG));
        return FALSE;
    }
    // Gives back a reference to the store; the certificate itself stays until the store goes.
    store_release(cert->store);
    return TRUE;
}

BOOL CertCloseStore(HCERTSTORE hCertStore, DWORD /*dwFlags*/)
{
    if (!hCertStore)
        return TRUE;
    cert_store* store = store_from_handle(hCertStore);
    if (!store) {
        SetLastError(static_cast<DWORD>(E_INVALIDARG));
        return FALSE;
    }
    // Drops the opener's reference only; the flags are ignored, so none can force the store away
    // under contexts still in use.
    store_release(store);
    return TRUE;
}

PCCERT_CONTEXT CertEnumCertificatesInStore(HCERTSTORE hCertStore, PCCERT_CONTEXT pPrevCertContext)
{
    cert_store* store = store_from_handle(hCertStore);
    if (!store) {
        SetLastError(static_cast<DWORD>(E_INVALIDARG));
        return nullptr;
    }
    std::size_t next = 0;
    // Finds the position first, then releases the previous context, so a loop run to its end
    // leaves no reference behind; a caller that stops early must free the context it holds. The
    // store must stay open meanwhile, or this release could be the last.
    if (cert_object* previous = cert_from_context(pPrevCertContext)) {
        for (std::size_t i = 0; i < store->certificates.size(); ++i)
            if (store->certificates[i] == previous)
                next = i + 1;
        CertFreeCertificateContext(pPrevCertContext);
    }
    // Also the normal end of the loop, and the first answer for an empty store.
    if (next >= store->certificates.size()) {
        SetLastError(static_cast<DWORD>(CRYPT_E_NOT_FOUND));
        return nullptr;
    }
    return reference(store->certificates[next]);
}

DWORD CertGetNameStringA(PCCERT_CONTEXT pCertContext, DWORD /*dwType*/, DWORD dwFlags, void* /*pvTypePara*/,
                         LPSTR pszNameString, DWORD cchNameString)
{
    std::string name;
    if (cert_object* cert = cert_from_context(pCertContext))
        name = common_name((dwFlags & CERT_NAME_ISSUER_FLAG) ? X509_get_issuer_name(cert->x509)
                                                             : X509_get_subject_name(cert->x509));
    // Lengths count the terminating zero. For "Example CA" a call without a buffer returns 11; a
    // buffer of 5 receives "Exam" and the zero, and 5 is returned. A null context gives an empty
    // name, so 1.
    const DWORD needed = static_cast<DWORD>(name.size() + 1);
    if (!pszNameString || cchNameString == 0)
        return needed;
    const std::size_t copied = std::min<std::size_t>(name.size(), cchNameString - 1);
    std::memcpy(pszNameString, name.data(), copied);
    pszNameString[copied] = '\0';
    return static_cast<DWORD>(copied + 1);
}
