#pragma once

// A private key on a PKCS#11 token: the login, and signatures made on the token. The session is
// opened again (and the user logged in with the PIN kept for it) after the token was pulled out
// and plugged back in; a PIN the token rejected is never offered again.

#include "pkcs11_module.h"
#include "pkcs11_uri.h"
#include "token_pin.h"
#include "token_problem.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace veltrak::pkcs11 {

// Where the PIN comes from when the URI names no pin-source file: the terminal, else the
// descriptor the control panel wrote it to (-1: none).
struct pin_sources
{
    bool terminal = true;
    int descriptor = -1;
};

class token_key
{
public:
    // A key and its objects as found on the token.
    struct found_key
    {
        CK_OBJECT_HANDLE handle;
        std::string label;
        std::string id;
        std::string certificate_der; // the certificate with the same CKA_ID; empty: none
        std::string public_value;    // CKA_VALUE of the public key (64 bytes for GOST 2012-256)
    };

    // Logs in (when the token asks for it) and finds the key the URI names. Null with `problem` set:
    // the problem names the token and says what to do.
    static std::shared_ptr<token_key> open(const pkcs11_uri& uri, const std::string& module_path,
                                           const pin_sources& sources, std::string& problem);
    ~token_key();
    token_key(const token_key&) = delete;
    token_key& operator=(const token_key&) = delete;

    const std::string& token_label() const { return token_name; }
    const found_key& key() const { return key_on_token; }

    // Signs a digest on the token (raw CKM_GOSTR3410: 64 bytes s || r). False with `problem` set
    // naming the token. Safe from any thread; callers wait for each other.
    bool sign(const unsigned char* digest, std::size_t length, std::vector<unsigned char>& signature,
              std::string& problem);

private:
    token_key(std::shared_ptr<pkcs11_module> module, std::string token_label, const pkcs11_uri& uri);
    // Opens a session on the token and logs in; false with `problem` set. Caller holds the module's mutex.
    bool connect(std::string& problem);
    void disconnect();
    bool login(CK_SLOT_ID slot, CK_FLAGS token_flags, std::string& problem);
    bool find_key(std::string& problem);

    std::shared_ptr<pkcs11_module> loaded_module;
    std::string token_name;
    std::string wanted_object;
    std::string wanted_id;
    token_pin pin;        // the PIN typed or piped in, kept to log in again after a re-plug
    std::string pin_file; // read again at each login instead of keeping its PIN
    bool pin_rejected = false;
    CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
    found_key key_on_token{};
};

// The problem text for a token that is not there.
std::string token_absent_text(const std::string& label, const std::string& module_path);

} // namespace veltrak::pkcs11
