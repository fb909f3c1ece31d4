/*
 * Builds encrypted TLS 1.3 records by hand, apart from any library connection. The constructor
 * derives a key and an IV from the secret, and sealing is meaningful only if valid() is true. Both
 * public sealing calls share one routine and its record counter, so records must be sent in the
 * order they were made. The counter starts at 0: nothing, session tickets included, may have been
 * sent under the same secret before.
 */
#include "tls13_record_writer.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <memory>
#include <vector>

namespace {

std::vector<unsigned char> from_hex(const std::string& hex)
{
    std::vector<unsigned char> bytes;
    // Takes whole pairs only, so "abc" gives the single byte 0xab. A pair that does not start like
    // a number makes stoi throw.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

// HKDF-Expand-Label with SHA-256 and an empty context.
bool expand_label(const std::vector<unsigned char>& secret, const std::string& label, unsigned char* out,
                  std::size_t length)
{
    // The info block is the output length in two bytes, the label with its length, and an empty
    // context. For "key" and 16 bytes: 00 10, 09, "tls13 key", 00.
    const std::string full = "tls13 " + label;
    std::vector<unsigned char> info;
    info.push_back(static_cast<unsigned char>(length >> 8));
    info.push_back(static_cast<unsigned char>(length & 0xff));
    info.push_back(static_cast<unsigned char>(full.size()));
    info.insert(info.end(), full.begin(), full.end());
    info.push_back(0);

    std::unique_ptr<EVP_KDF, decltype(&EVP_KDF_free)> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr), &EVP_KDF_free);
    if (!kdf)
        return false;
    std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)> ctx(EVP_KDF_CTX_new(kdf.get()), &EVP_KDF_CTX_free);
    // The traffic secret is already a finished pseudo-random key; an extract step would lead to
    // different keys.
    int mode = EVP_KDF_HKDF_MODE_EXPAND_ONLY;
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<unsigned char*>(secret.data()),
                                          secret.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info.data(), info.size()),
        OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode),
        OSSL_PARAM_construct_end()};
    return ctx && EVP_KDF_derive(ctx.get(), out, length, params) == 1;
}

} // namespace

tls13_record_writer::tls13_record_writer(const std::string& secret_hex)
{
    const std::vector<unsigned char> secret = from_hex(secret_hex);
    // SHA-256 secrets have 32 bytes; one from a SHA-384 suite has 48 and leaves the writer
    // invalid.
    valid_ = secret.size() == 32 && expand_label(secret, "key", key_, sizeof key_) &&
             expand_label(secret, "iv", iv_, sizeof iv_);
}

std::string tls13_record_writer::seal(const std::string& content)
{
    return seal_inner(content, 0x17);
}

std::string tls13_record_writer::close_notify()
{
    // Warning level, then description 0. The explicit length keeps the zero byte, at which a plain
    // literal would end.
    return seal_inner(std::string("\x01\x00", 2), 0x15);
}

std::string tls13_record_writer::seal_inner(const std::string& content, std::uint8_t type)
{
    std::string inner = content;
    // The real type travels encrypted behind the content, while the header shows application data
    // for alerts too.
    inner.push_back(static_cast<char>(type));
    // The 16 is the GCM tag. Five content bytes give 6 inside and length 22, so the header ends in
    // 00 16. Two length bytes leave room for at most 65518 content bytes.
    const std::size_t length = inner.size() + 16;
    const unsigned char header[5] = {0x17, 0x03, 0x03, static_cast<unsigned char>(length >> 8),
                                     static_cast<unsigned char>(length & 0xff)};
    unsigned char nonce[12];
    for (int i = 0; i < 12; ++i)
        nonce[i] = iv_[i];
    // The record number is XORed big-endian into the last eight bytes: number 1 changes only
    // nonce[11], number 256 only nonce[10]. The receiver counts the same way, and no nonce may
    // repeat under one key.
    for (int i = 0; i < 8; ++i)
        nonce[11 - i] ^= static_cast<unsigned char>(sequence_ >> (8 * i));
    ++sequence_;

    std::string record(reinterpret_cast<const char*>(header), sizeof header);
    record.resize(sizeof header + length);
    auto* out = reinterpret_cast<unsigned char*>(&record[sizeof header]);
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    int n = 0;
    int total = 0;
    EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_gcm(), nullptr, key_, nonce);
    // A null output marks the header as authenticated but not encrypted, so altering it also makes
    // the record fail.
    EVP_EncryptUpdate(ctx.get(), nullptr, &n, header, sizeof header);
    EVP_EncryptUpdate(ctx.get(), out, &n, reinterpret_cast<const unsigned char*>(inner.data()),
                      static_cast<int>(inner.size()));
    total = n;
    EVP_EncryptFinal_ex(ctx.get(), out + total, &n);
    total += n;
    // The tag exists only after the final step and fills the last 16 bytes reserved above.
    EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, out + total);
    return record;
}
