/*
 * Lets OpenSSL sign with a GOST private key that stays on a PKCS#11 token. Binding takes the
 * public key from a certificate, assigns it an engine built on first use and attaches the token
 * key to it as ex data. When a signature is wanted, OpenSSL asks that engine for the method of the
 * key's type and so reaches the replaced sign callback, which finds the token key through the ex
 * data and has it sign. The callback can return only success or failure, so it leaves the reason
 * with note_token_problem.
 */
#include "token_engine.h"

#include "token_key.h"

#include "engine_package.h"

#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/obj_mac.h>

#include <cstring>
#include <mutex>

namespace veltrak::pkcs11 {

namespace {

// The position in this list is also the position in token_engine::methods, and the count 3 is
// repeated in the loops and in the callback's answer. Another algorithm needs all of these
// changed, and the check in bind_token_key too.
const int gost_key_nids[] = {NID_id_GostR3410_2012_256, NID_id_GostR3410_2012_512, NID_id_GostR3410_2001};

// An ex data slot holds a bare pointer, so the shared_ptr travels inside this heap object.
struct bound_key
{
    std::shared_ptr<token_key> key;
};

// OpenSSL runs this when an EVP_PKEY is freed, dropping that key's share of the token key. It also
// runs for keys that were never bound; their pointer is null, and deleting null does nothing.
void free_bound_key(void* /*parent*/, void* pointer, CRYPTO_EX_DATA* /*data*/, int /*index*/, long /*argl*/,
                    void* /*argp*/)
{
    delete static_cast<bound_key*>(pointer);
}

// Registered once for the process: each registration gives a new slot, and a binding stored under
// one index cannot be found under another.
int bound_key_index()
{
    static const int index = EVP_PKEY_get_ex_new_index(0, nullptr, nullptr, nullptr, free_bound_key);
    return index;
}

// Follows OpenSSL's two-step signing: a null `signature` asks for the size, and a second call
// fills the buffer. Returns 1 for success and 0 for failure.
int sign_on_token(EVP_PKEY_CTX* ctx, unsigned char* signature, size_t* signature_length, const unsigned char* digest,
                  size_t digest_length)
{
    EVP_PKEY* pkey = EVP_PKEY_CTX_get0_pkey(ctx);
    token_key* key = pkey ? token_key_of(pkey) : nullptr;
    if (!key)
        return 0;
    const size_t size = static_cast<size_t>(EVP_PKEY_get_size(pkey));
    // The size comes from the public key alone, so this step does not reach the token. A 256-bit
    // GOST key gives 64 bytes, 32 each for r and s.
    if (!signature) {
        *signature_length = size;
        return 1;
    }
    std::vector<unsigned char> made;
    std::string problem;
    // On entry *signature_length is the room in the caller's buffer, so it is compared before
    // anything is copied. A signature that is too long leaves `problem` empty, which is why a text
    // is supplied here.
    if (!key->sign(digest, digest_length, made, problem) || made.size() > *signature_length) {
        note_token_problem(problem.empty() ? "the token's signature does not fit" : problem);
        return 0;
    }
    // CKM_GOSTR3410 returns s || r as the GOST engine's own sign does: libssl takes it unchanged.
    std::memcpy(signature, made.data(), made.size());
    *signature_length = made.size();
    // A public-only GOST key leaves failed provider look-ups in the error queue on the way here; left
    // there, libssl would take the next wait for the server's answer for a failure.
    ERR_clear_error();
    return 1;
}

int token_pkey_methods(ENGINE* engine, EVP_PKEY_METHOD** method, const int** nids, int nid);

// A null entry in `methods` means the GOST engine offered no method for that algorithm, or that it
// could not be copied.
struct token_engine
{
    ENGINE* engine = nullptr;
    EVP_PKEY_METHOD* methods[3] = {};
};

token_engine& the_engine()
{
    static token_engine engine;
    return engine;
}

// OpenSSL puts two questions through this one callback. With `method` null it wants the list of
// key types and their count; otherwise it wants the method for `nid`, and gets null and 0 when
// that slot was not filled.
int token_pkey_methods(ENGINE* /*engine*/, EVP_PKEY_METHOD** method, const int** nids, int nid)
{
    if (!method) {
        *nids = gost_key_nids;
        return 3;
    }
    for (int i = 0; i < 3; ++i)
        if (gost_key_nids[i] == nid && the_engine().methods[i]) {
            *method = the_engine().methods[i];
            return 1;
        }
    *method = nullptr;
    return 0;
}

// Made once: copies of the GOST engine's key methods with `sign` replaced.
ENGINE* engine_for_tokens()
{
    static std::once_flag made;
    // The early returns also count as done for call_once. If the GOST engine is not found on the
    // first call, `engine` stays null and later calls return null without looking again.
    std::call_once(made, [] {
        ENGINE* gost = ENGINE_by_id("gost");
        if (!gost) {
            ERR_clear_error();
            return;
        }
        token_engine& te = the_engine();
        for (int i = 0; i < 3; ++i) {
            const EVP_PKEY_METHOD* original = ENGINE_get_pkey_meth(gost, gost_key_nids[i]);
            if (!original)
                continue;
            EVP_PKEY_METHOD* copy = EVP_PKEY_meth_new(gost_key_nids[i], 0);
            if (!copy)
                continue;
            EVP_PKEY_meth_copy(copy, original);
            int (*sign_init)(EVP_PKEY_CTX*) = nullptr;
            int (*sign)(EVP_PKEY_CTX*, unsigned char*, size_t*, const unsigned char*, size_t) = nullptr;
            EVP_PKEY_meth_get_sign(original, &sign_init, &sign);
            // Only `sign` is exchanged. The original sign_init is put back with it, because the
            // setter writes both, and the context is still set up by the GOST engine's code.
            EVP_PKEY_meth_set_sign(copy, sign_init, sign_on_token);
            te.methods[i] = copy;
        }
        ENGINE_free(gost);
        ENGINE* engine = ENGINE_new();
        if (!engine || ENGINE_set_id(engine, "veltrak-token") != 1 ||
            ENGINE_set_name(engine, "keys on PKCS#11 tokens") != 1 ||
            ENGINE_set_pkey_meths(engine, token_pkey_methods) != 1) {
            ENGINE_free(engine);
            ERR_clear_error();
            return;
        }
        // Kept for the life of the process: every bound key refers to it.
        te.engine = engine;
    });
    return the_engine().engine;
}

} // namespace

// The caller owns the returned reference. Each failure frees the key again and clears whatever
// OpenSSL queued, so that a later OpenSSL call is not blamed for it.
EVP_PKEY* bind_token_key(X509* certificate, std::shared_ptr<token_key> key, std::string& problem)
{
    EVP_PKEY* pkey = X509_get_pubkey(certificate);
    if (!pkey) {
        ERR_clear_error();
        problem = "the certificate's public key cannot be read";
        return nullptr;
    }
    const int id = EVP_PKEY_get_base_id(pkey);
    if (id != NID_id_GostR3410_2012_256 && id != NID_id_GostR3410_2012_512 && id != NID_id_GostR3410_2001) {
        EVP_PKEY_free(pkey);
        problem = "the certificate's key is no GOST key";
        return nullptr;
    }
    ENGINE* engine = engine_for_tokens();
    // This call also fails when the engine has no method for the key's type, so a GOST engine
    // lacking that one algorithm ends here too.
    if (!engine || EVP_PKEY_set1_engine(pkey, engine) != 1) {
        EVP_PKEY_free(pkey);
        ERR_clear_error();
        problem = "the GOST engine (gost) is needed for keys on tokens; " + veltrak::platform::gost_engine_install_advice();
        return nullptr;
    }
    // Until the ex data is set, `bound` belongs to this function and is deleted by hand on
    // failure. Afterwards freeing `pkey` deletes it.
    auto* bound = new bound_key{std::move(key)};
    if (EVP_PKEY_set_ex_data(pkey, bound_key_index(), bound) != 1) {
        delete bound;
        EVP_PKEY_free(pkey);
        problem = "the token key cannot be bound";
        return nullptr;
    }
    return pkey;
}

token_key* token_key_of(const EVP_PKEY* pkey)
{
    auto* bound = static_cast<bound_key*>(EVP_PKEY_get_ex_data(pkey, bound_key_index()));
    return bound ? bound->key.get() : nullptr;
}

bool same_public_key(X509* certificate, const std::string& token_public_value)
{
    // The certificate carries the point as an OCTET STRING inside the key's BIT STRING, in the
    // same byte order as the token's CKA_VALUE.
    const ASN1_BIT_STRING* bits = X509_get0_pubkey_bitstr(certificate);
    // A token without a public key object gives an empty value, which must match no certificate.
    if (!bits || token_public_value.empty())
        return false;
    const unsigned char* p = ASN1_STRING_get0_data(bits);
    // Parsing strips the inner DER header. A 64-byte point sits in the BIT STRING as 66 bytes, 04
    // 40 and then the point, so comparing the raw bits with the token's value would never match.
    ASN1_OCTET_STRING* point = d2i_ASN1_OCTET_STRING(nullptr, &p, ASN1_STRING_length(bits));
    if (!point) {
        ERR_clear_error();
        return false;
    }
    const bool same =
        static_cast<std::size_t>(ASN1_STRING_length(point)) == token_public_value.size() &&
        std::memcmp(ASN1_STRING_get0_data(point), token_public_value.data(), token_public_value.size()) == 0;
    ASN1_OCTET_STRING_free(point);
    return same;
}

} // namespace veltrak::pkcs11
