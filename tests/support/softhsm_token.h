#pragma once

// A SoftHSM token with GOST keys for tests: SoftHSM built with GOST by scripts/build-softhsm.sh
// (Debian's own package has no GOST), a token folder of the test's own, a key pair generated on
// the token (C_GenerateKeyPair, CryptoPro-A parameters), and a GOST 2012-256 certificate for it
// issued by a test CA and stored on the token beside the key (same CKA_ID).

#include <string>
#include <utility>
#include <vector>

namespace veltrak::test {

class softhsm_token
{
public:
    // The GOST-enabled SoftHSM module; empty when scripts/build-softhsm.sh has not built it.
    static std::string module_path();
    // Why tests that need it are skipped.
    static std::string missing_text();

    // A configuration and an empty token folder under `dir` (which must exist).
    explicit softhsm_token(const std::string& dir);

    // SOFTHSM2_CONF for every process that uses these tokens.
    const std::string& conf() const { return conf_path; }
    const std::string& token_dir() const { return token_folder; }
    std::pair<std::string, std::string> environment() const { return {"SOFTHSM2_CONF", conf_path}; }

    // A new token with the user PIN and SO PIN given. Throws std::runtime_error on failure.
    void create_token(const std::string& label, const std::string& pin, const std::string& so_pin = "87654321");
    // Generates a key pair on the token; the public key as a PEM SubjectPublicKeyInfo file in `out`.
    std::string generate_key(const std::string& token, const std::string& pin, const std::string& label,
                             const std::string& id, const std::string& out);
    // Issues a 2012-256 client certificate (CN `subject`) for the public key with the CA; PEM path.
    static std::string issue_certificate(const std::string& public_key_pem, const std::string& subject,
                                         const std::string& ca_cert, const std::string& ca_key, const std::string& out);
    // Stores the PEM certificate on the token with the key's CKA_ID.
    void store_certificate(const std::string& token, const std::string& pin, const std::string& cert_pem,
                           const std::string& label, const std::string& id);

    // All of the above: a token with one key and its certificate by ca-gost; the certificate's PEM path.
    std::string provision(const std::string& token, const std::string& pin, const std::string& key_label,
                          const std::string& id, const std::string& subject);

private:
    std::string base_dir;
    std::string conf_path;
    std::string token_folder;
};

} // namespace veltrak::test
