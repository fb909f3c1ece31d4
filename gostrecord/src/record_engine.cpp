#include "gostrecord/record_engine.h"

#include "engine_layout.h"

#include <openssl/evp.h>

namespace gostrecord {

namespace {

ENGINE* gost_engine = nullptr;
// The engine lives as long as the process; kept here so that it stays reachable after OpenSSL's
// exit-time cleanup has dropped its tables. Volatile: a store to a variable nobody reads would
// otherwise be optimised away, and the engine with it from the leak checker's view.
ENGINE* volatile record_engine = nullptr;

int ciphers(ENGINE*, const EVP_CIPHER** cipher, const int** nids, int nid)
{
    if (!cipher) {
        *nids = detail::record_cipher_nids;
        return 3;
    }
    *cipher = detail::record_cipher(gost_engine, nid);
    return *cipher != nullptr;
}

int digests(ENGINE*, const EVP_MD** digest, const int** nids, int nid)
{
    if (!digest) {
        *nids = detail::record_mac_nids;
        return 3;
    }
    *digest = detail::record_mac(gost_engine, nid);
    return *digest != nullptr;
}

} // namespace

ENGINE* new_record_engine(ENGINE* gost)
{
    if (!gost || (gost_engine && gost_engine != gost))
        return nullptr;
    gost_engine = gost;
    for (int nid : detail::record_cipher_nids)
        if (!detail::record_cipher(gost, nid))
            return nullptr;
    for (int nid : detail::record_mac_nids)
        if (!detail::record_mac(gost, nid))
            return nullptr;
    ENGINE* e = ENGINE_new();
    if (!e)
        return nullptr;
    const bool ok = ENGINE_set_id(e, "veltrak-gost-record") == 1 &&
                    ENGINE_set_name(e, "Veltrak GOST record protection") == 1 && ENGINE_set_ciphers(e, ciphers) == 1 &&
                    ENGINE_set_digests(e, digests) == 1 && ENGINE_init(e) == 1;
    // ENGINE_init holds a functional reference of its own; the structural one goes.
    ENGINE_free(e);
    if (ok)
        record_engine = e;
    return ok ? e : nullptr;
}

bool make_default(ENGINE* record)
{
    if (ENGINE_set_default(record, ENGINE_METHOD_CIPHERS | ENGINE_METHOD_DIGESTS) != 1)
        return false;
    for (int nid : detail::record_mac_nids)
        if (EVP_add_digest(detail::record_mac(gost_engine, nid)) != 1)
            return false;
    return true;
}

} // namespace gostrecord
