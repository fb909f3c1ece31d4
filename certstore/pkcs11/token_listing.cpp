/*
 * Collects the certificates on a module's tokens that may have a private key beside them, without
 * logging in. For each token it opens a read-only session, gathers the handles of the certificate
 * objects, then reads their attributes and keeps those that pass the key check. The module's mutex
 * is held during the whole walk. Results are appended to the caller's vector, which is not cleared
 * first.
 */
#include "token_listing.h"

#include "pkcs11_module.h"
#include "pkcs11_uri.h"

namespace veltrak::pkcs11 {

namespace {

std::string attribute_text(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                           CK_ATTRIBUTE_TYPE type)
{
    // The first call has no buffer and only asks for the length; the second fills a string of that
    // size. An empty result may mean a missing, unreadable or empty attribute.
    CK_ATTRIBUTE attribute{type, nullptr, 0};
    if (f->C_GetAttributeValue(session, object, &attribute, 1) != CKR_OK ||
        attribute.ulValueLen == CK_UNAVAILABLE_INFORMATION)
        return {};
    std::string value(attribute.ulValueLen, '\0');
    attribute.pValue = value.data();
    if (f->C_GetAttributeValue(session, object, &attribute, 1) != CKR_OK)
        return {};
    return value;
}

// A certificate with a key beside it: on a token that hides its keys until login, or with a key
// object of the same CKA_ID in sight. Leaves out stores of trusted CA certificates (p11-kit's trust
// module), which the proxy reaches too.
bool may_have_key(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session, CK_FLAGS token_flags, const std::string& id)
{
    // Keys hidden until login cannot be looked for here, so the certificate is kept without proof.
    if (token_flags & CKF_LOGIN_REQUIRED)
        return true;
    if (id.empty())
        return false;
    for (CK_OBJECT_CLASS key_class : {CKO_PRIVATE_KEY, CKO_PUBLIC_KEY}) {
        CK_ATTRIBUTE wanted[] = {{CKA_CLASS, &key_class, sizeof(key_class)},
                                 {CKA_ID, const_cast<char*>(id.data()), id.size()}};
        CK_OBJECT_HANDLE found = CK_INVALID_HANDLE;
        CK_ULONG count = 0;
        // A session allows one active search, so each is finalized before the next class is tried.
        // If the find itself fails, count stays 0.
        if (f->C_FindObjectsInit(session, wanted, 2) != CKR_OK)
            continue;
        f->C_FindObjects(session, &found, 1, &count);
        f->C_FindObjectsFinal(session);
        if (count > 0)
            return true;
    }
    return false;
}

} // namespace

bool list_token_certificates(const std::string& module_path, std::vector<token_certificate>& found,
                             std::string& problem)
{
    std::shared_ptr<pkcs11_module> module = pkcs11_module::open(module_path, problem);
    if (!module)
        return false;
    std::lock_guard<std::mutex> lock(module->mutex());
    CK_FUNCTION_LIST* f = module->functions();
    for (const pkcs11_module::token_slot& token : module->tokens()) {
        CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
        // A token that refuses a session is skipped; the others are still listed and the result
        // stays true.
        if (f->C_OpenSession(token.slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session) != CKR_OK)
            continue;
        CK_OBJECT_CLASS cert_class = CKO_CERTIFICATE;
        CK_ATTRIBUTE wanted{CKA_CLASS, &cert_class, sizeof(cert_class)};
        // Handles are collected first because may_have_key starts searches of its own on this
        // session.
        std::vector<CK_OBJECT_HANDLE> objects;
        if (f->C_FindObjectsInit(session, &wanted, 1) == CKR_OK) {
            CK_OBJECT_HANDLE batch[16];
            CK_ULONG count = 0;
            // Twenty certificates arrive as 16, then 4, then 0, which ends the loop.
            while (f->C_FindObjects(session, batch, 16, &count) == CKR_OK && count > 0)
                objects.insert(objects.end(), batch, batch + count);
            f->C_FindObjectsFinal(session);
        }
        for (CK_OBJECT_HANDLE object : objects) {
            token_certificate cert;
            cert.token = token.label;
            cert.label = attribute_text(f, session, object, CKA_LABEL);
            cert.der = attribute_text(f, session, object, CKA_VALUE);
            const std::string id = attribute_text(f, session, object, CKA_ID);
            if (cert.der.empty() || !may_have_key(f, session, token.flags, id))
                continue;
            cert.uri = format_pkcs11_uri(token.label, "", id);
            found.push_back(std::move(cert));
        }
        f->C_CloseSession(session);
    }
    return true;
}

} // namespace veltrak::pkcs11
