/*
 * Drives SoftHSM for tests: tokens are created with softhsm2-util and certificates issued with
 * openssl as shell commands, while key generation and certificate storage go through the PKCS #11
 * module loaded into the test process. The constructor writes the configuration that SoftHSM finds
 * through SOFTHSM2_CONF. A token must be created before it is used, as module_session looks it up
 * by label. provision() then chains the rest: the public key goes to a PEM file, a certificate is
 * made from it, and that certificate is stored beside the key.
 */
#include "softhsm_token.h"

#include "test_certs.h"

#include <p11-kit/pkcs11.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace veltrak::test {

namespace {

// DER of the OIDs: GOST R 34.10-2012 256-bit key, CryptoPro-A parameters, Streebog-256, and
// GOST R 34.11-94 CryptoPro parameters (SoftHSM asks for a digest parameter set on generation).
const unsigned char oid_gost2012_256[] = {0x06, 0x08, 0x2a, 0x85, 0x03, 0x07, 0x01, 0x01, 0x01, 0x01};
const unsigned char oid_cryptopro_a[] = {0x06, 0x07, 0x2a, 0x85, 0x03, 0x02, 0x02, 0x23, 0x01};
const unsigned char oid_streebog256[] = {0x06, 0x08, 0x2a, 0x85, 0x03, 0x07, 0x01, 0x01, 0x02, 0x02};
const unsigned char oid_gost94_cryptopro[] = {0x06, 0x07, 0x2a, 0x85, 0x03, 0x02, 0x02, 0x1e, 0x01};

// Encodes one DER element: tag, length, content. Up to 127 bytes the length is one byte; above
// that a first byte of 0x81 or 0x82 says how many length bytes follow. 300 bytes of content give
// 0x82 0x01 0x2c. Two length bytes are the most it writes, so content must stay below 65536 bytes.
std::string der(unsigned char tag, const std::string& content)
{
    std::string out(1, static_cast<char>(tag));
    if (content.size() < 128) {
        out += static_cast<char>(content.size());
    } else {
        out += static_cast<char>(0x81 + (content.size() > 255 ? 1 : 0));
        if (content.size() > 255)
            out += static_cast<char>(content.size() >> 8);
        out += static_cast<char>(content.size() & 0xff);
    }
    return out + content;
}

template <std::size_t N>
std::string bytes(const unsigned char (&b)[N])
{
    return std::string(reinterpret_cast<const char*>(b), N);
}

// Throws on a non-zero status; the command's own output is discarded, so the message carries the
// command line.
void run(const std::string& command)
{
    if (std::system((command + " >/dev/null 2>&1").c_str()) != 0)
        throw std::runtime_error("softhsm_token: command failed: " + command);
}

// The module loaded and initialised for one task, finalised afterwards.
class module_session
{
public:
    // Loads the module, finds the token by label and logs in as the user. One session object must
    // be gone before the next is made: C_Initialize fails while the module is still initialised in
    // the process.
    module_session(const std::string& conf, const std::string& token, const std::string& pin)
    {
        ::setenv("SOFTHSM2_CONF", conf.c_str(), 1);
        // The variable is set before this because SoftHSM reads its configuration in C_Initialize.
        library = ::dlopen(softhsm_token::module_path().c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!library)
            throw std::runtime_error("softhsm_token: module not loadable");
        auto get = reinterpret_cast<CK_C_GetFunctionList>(::dlsym(library, "C_GetFunctionList"));
        if (!get || get(&functions) != CKR_OK || functions->C_Initialize(nullptr) != CKR_OK)
            throw std::runtime_error("softhsm_token: module not usable");
        CK_SLOT_ID slots[16];
        CK_ULONG count = 16;
        // CK_TRUE asks for slots that hold a token; count goes in as the array's capacity and
        // comes back as the number of slots.
        functions->C_GetSlotList(CK_TRUE, slots, &count);
        for (CK_ULONG i = 0; i < count; ++i) {
            CK_TOKEN_INFO info{};
            functions->C_GetTokenInfo(slots[i], &info);
            // The label field has a fixed width, padded with blanks and without a terminating
            // zero: "test" is 4 characters and 28 blanks, and the erase cuts at index 4. An
            // all-blank label becomes empty, since npos + 1 is 0.
            std::string label(reinterpret_cast<char*>(info.label), sizeof(info.label));
            label.erase(label.find_last_not_of(' ') + 1);
            if (label == token && functions->C_OpenSession(slots[i], CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr,
                                                           nullptr, &session_handle) == CKR_OK)
                break;
        }
        if (session_handle == CK_INVALID_HANDLE ||
            functions->C_Login(session_handle, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(pin.data())),
                               pin.size()) != CKR_OK)
            throw std::runtime_error("softhsm_token: no session with token " + token);
    }
    ~module_session()
    {
        // The session is closed before C_Finalize, after which the module takes no session calls
        // until it is initialised again.
        if (session_handle != CK_INVALID_HANDLE)
            functions->C_CloseSession(session_handle);
        if (functions)
            functions->C_Finalize(nullptr);
    }
    CK_FUNCTION_LIST* f() const { return functions; }
    CK_SESSION_HANDLE session() const { return session_handle; }

private:
    void* library = nullptr;
    CK_FUNCTION_LIST* functions = nullptr;
    CK_SESSION_HANDLE session_handle = CK_INVALID_HANDLE;
};

} // namespace

std::string softhsm_token::module_path()
{
    const std::string path = VELTRAK_SOFTHSM_PREFIX "/lib/softhsm/libsofthsm2.so";
    return ::access(path.c_str(), R_OK) == 0 ? path : std::string();
}

std::string softhsm_token::missing_text()
{
    return "SoftHSM with GOST is not built (" VELTRAK_SOFTHSM_PREFIX "); run: bash scripts/build-softhsm.sh";
}

softhsm_token::softhsm_token(const std::string& dir) : base_dir(dir)
{
    token_folder = dir + "/tokens";
    ::mkdir(token_folder.c_str(), 0700);
    conf_path = dir + "/softhsm2.conf";
    std::ofstream(conf_path) << "directories.tokendir = " << token_folder
                             << "\nobjectstore.backend = file\nlog.level = ERROR\n";
}

void softhsm_token::create_token(const std::string& label, const std::string& pin, const std::string& so_pin)
{
    // --free takes the first slot without an initialised token. The values stand between single
    // quotes in the shell line, so they must not contain one.
    run("SOFTHSM2_CONF='" + conf_path + "' " VELTRAK_SOFTHSM_PREFIX "/bin/softhsm2-util --init-token --free --label '" +
        label + "' --pin '" + pin + "' --so-pin '" + so_pin + "'");
}

// Generates the pair through the module, reads back the public point and wraps it by hand into a
// SubjectPublicKeyInfo, so that openssl can take it as an ordinary PEM key. Returns `out`.
std::string softhsm_token::generate_key(const std::string& token, const std::string& pin, const std::string& label,
                                        const std::string& id, const std::string& out)
{
    module_session m(conf_path, token, pin);
    const std::string params = bytes(oid_cryptopro_a);
    const std::string digest_params = bytes(oid_gost94_cryptopro);
    CK_BBOOL yes = CK_TRUE;
    // CKA_TOKEN makes the objects outlast the session. The label and id are the same in both
    // templates, so either half can be found by them.
    CK_ATTRIBUTE public_template[] = {
        {CKA_TOKEN, &yes, sizeof(yes)},
        {CKA_VERIFY, &yes, sizeof(yes)},
        {CKA_LABEL, const_cast<char*>(label.data()), label.size()},
        {CKA_ID, const_cast<char*>(id.data()), id.size()},
        {CKA_GOSTR3410_PARAMS, const_cast<char*>(params.data()), params.size()},
        {CKA_GOSTR3411_PARAMS, const_cast<char*>(digest_params.data()), digest_params.size()},
    };
    // The private half can sign, but its value cannot be read out in plain, as CKA_SENSITIVE is
    // set; the file written below holds just the public half.
    CK_ATTRIBUTE private_template[] = {
        {CKA_TOKEN, &yes, sizeof(yes)},
        {CKA_PRIVATE, &yes, sizeof(yes)},
        {CKA_SENSITIVE, &yes, sizeof(yes)},
        {CKA_SIGN, &yes, sizeof(yes)},
        {CKA_LABEL, const_cast<char*>(label.data()), label.size()},
        {CKA_ID, const_cast<char*>(id.data()), id.size()},
    };
    CK_MECHANISM mechanism{CKM_GOSTR3410_KEY_PAIR_GEN, nullptr, 0};
    CK_OBJECT_HANDLE public_key = 0, private_key = 0;
    // Both counts of 6 are the template lengths and must change with them.
    CK_RV rv = m.f()->C_GenerateKeyPair(m.session(), &mechanism, public_template, 6, private_template, 6, &public_key,
                                        &private_key);
    if (rv != CKR_OK)
        throw std::runtime_error("softhsm_token: C_GenerateKeyPair failed: " + std::to_string(rv));
    unsigned char point[64];
    CK_ATTRIBUTE value{CKA_VALUE, point, sizeof(point)};
    // The call puts the real length in ulValueLen; the encoding below is built for exactly 64
    // bytes.
    if (m.f()->C_GetAttributeValue(m.session(), public_key, &value, 1) != CKR_OK || value.ulValueLen != 64)
        throw std::runtime_error("softhsm_token: no 64-byte public key value");

    // SubjectPublicKeyInfo: the point as an OCTET STRING inside the BIT STRING, in the token's order.
    const std::string algorithm = der(0x30, bytes(oid_gost2012_256) + der(0x30, params + bytes(oid_streebog256)));
    const std::string key_bits =
        der(0x03, std::string(1, '\0') + der(0x04, std::string(reinterpret_cast<char*>(point), 64)));
    const std::string spki = der(0x30, algorithm + key_bits);
    // Base64 gives 4 characters for each started group of 3 bytes, and EVP_EncodeBlock adds a zero
    // byte. Here spki has 104 bytes: 35 groups, 140 characters, a buffer of 141, cut to 140 below
    // and written as lines of 64, 64 and 12.
    std::string base64(4 * ((spki.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(base64.data()),
                                  reinterpret_cast<const unsigned char*>(spki.data()), static_cast<int>(spki.size()));
    base64.resize(static_cast<std::size_t>(n));
    std::ofstream file(out);
    file << "-----BEGIN PUBLIC KEY-----\n";
    for (std::size_t i = 0; i < base64.size(); i += 64)
        file << base64.substr(i, 64) << "\n";
    file << "-----END PUBLIC KEY-----\n";
    return out;
}

std::string softhsm_token::issue_certificate(const std::string& public_key_pem, const std::string& subject,
                                             const std::string& ca_cert, const std::string& ca_key,
                                             const std::string& out)
{
    const test_certs& certs = generated_test_certs();
    // The helper files share the output's name without its extension: "a/key.crt" gives
    // "a/key.ext", "a/key.csr" and "a/key.throwaway".
    const std::string base = out.substr(0, out.rfind('.'));
    std::ofstream(base + ".ext") << "[client_ext]\nbasicConstraints = CA:false\n"
                                    "keyUsage = critical, digitalSignature, keyEncipherment, keyAgreement\n"
                                    "extendedKeyUsage = clientAuth\n";
    const std::string env = "OPENSSL_CONF='" + certs.gost_conf + "' ";
    // The request only carries the subject; -force_pubkey puts the token's key in its place.
    run(env + "openssl genpkey -algorithm gost2012_256 -pkeyopt paramset:A -out '" + base + ".throwaway'");
    run(env + "openssl req -new -key '" + base + ".throwaway' -subj '/CN=" + subject + "' -out '" + base + ".csr'");
    // The serial is a number from 100000 to 199999 whose digits are read as hexadecimal because of
    // the 0x.
    run(env + "openssl x509 -req -in '" + base + ".csr' -CA '" + ca_cert + "' -CAkey '" + ca_key + "' -set_serial 0x" +
        std::to_string(std::rand() % 100000 + 100000) + " -days 30 -force_pubkey '" + public_key_pem + "' -extfile '" +
        base + ".ext' -extensions client_ext -out '" + out + "'");
    ::unlink((base + ".throwaway").c_str());
    ::unlink((base + ".csr").c_str());
    return out;
}

void softhsm_token::store_certificate(const std::string& token, const std::string& pin, const std::string& cert_pem,
                                      const std::string& label, const std::string& id)
{
    FILE* file = std::fopen(cert_pem.c_str(), "r");
    X509* cert = file ? PEM_read_X509(file, nullptr, nullptr, nullptr) : nullptr;
    if (file)
        std::fclose(file);
    if (!cert)
        throw std::runtime_error("softhsm_token: no certificate in " + cert_pem);
    unsigned char* encoded = nullptr;
    // Given a null pointer, i2d_X509 allocates the buffer itself; it stays valid after X509_free
    // and is released with OPENSSL_free below.
    const int length = i2d_X509(cert, &encoded);
    unsigned char* subject = nullptr;
    const int subject_length = i2d_X509_NAME(X509_get_subject_name(cert), &subject);
    X509_free(cert);

    module_session m(conf_path, token, pin);
    CK_OBJECT_CLASS cert_class = CKO_CERTIFICATE;
    CK_CERTIFICATE_TYPE type = CKC_X_509;
    CK_BBOOL yes = CK_TRUE;
    CK_ATTRIBUTE attributes[] = {
        {CKA_CLASS, &cert_class, sizeof(cert_class)},
        {CKA_CERTIFICATE_TYPE, &type, sizeof(type)},
        {CKA_TOKEN, &yes, sizeof(yes)},
        {CKA_VALUE, encoded, static_cast<CK_ULONG>(length)},
        {CKA_SUBJECT, subject, static_cast<CK_ULONG>(subject_length)},
        {CKA_LABEL, const_cast<char*>(label.data()), label.size()},
        {CKA_ID, const_cast<char*>(id.data()), id.size()},
    };
    CK_OBJECT_HANDLE object = 0;
    const CK_RV rv = m.f()->C_CreateObject(m.session(), attributes, 7, &object);
    OPENSSL_free(encoded);
    OPENSSL_free(subject);
    if (rv != CKR_OK)
        throw std::runtime_error("softhsm_token: C_CreateObject failed: " + std::to_string(rv));
}

std::string softhsm_token::provision(const std::string& token, const std::string& pin, const std::string& key_label,
                                     const std::string& id, const std::string& subject)
{
    const test_certs& certs = generated_test_certs();
    std::string file_name = key_label;
    // Only the file name is changed; the token keeps the label as given. "my key" becomes
    // "my_key", and so does "my-key", so such labels share files.
    for (char& c : file_name)
        if (!std::isalnum(static_cast<unsigned char>(c)))
            c = '_';
    const std::string stem = base_dir + "/" + file_name;
    const std::string public_key = generate_key(token, pin, key_label, id, stem + ".pub.pem");
    const std::string cert =
        issue_certificate(public_key, subject, certs.ca_gost, certs.file("ca-gost.key"), stem + ".crt");
    store_certificate(token, pin, cert, key_label, id);
    return cert;
}

} // namespace veltrak::test
