#pragma once

// One PKCS#11 module (a shared library) loaded once per path for the life of the process, and the
// look-up of a token by its label.

#include <p11-kit/pkcs11.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace veltrak::pkcs11 {

// Debian's p11-kit proxy: every module the system or the user registered with p11-kit.
std::string default_module_path();

class pkcs11_module
{
public:
    // The module at `path` (empty: the default), loaded and initialised on first use; null with
    // `problem` set when it cannot be loaded.
    static std::shared_ptr<pkcs11_module> open(const std::string& path, std::string& problem);

    ~pkcs11_module();
    pkcs11_module(const pkcs11_module&) = delete;
    pkcs11_module& operator=(const pkcs11_module&) = delete;

    CK_FUNCTION_LIST* functions() const { return function_list; }
    const std::string& path() const { return library_path; }
    // Held around every use of the module's sessions: one caller at a time, and none across restart().
    std::mutex& mutex() { return sessions_mutex; }

    // Slots that hold a token, each with the token's label (blanks trimmed).
    struct token_slot
    {
        CK_SLOT_ID slot;
        std::string label;
        CK_FLAGS flags;
    };
    std::vector<token_slot> tokens();
    // The slot of the token with this label (empty: the only token); none when it is not present.
    std::optional<token_slot> find_token(const std::string& label);

    // Finalises and initialises the module again: some modules see a token that came back only
    // after that. Callers hold no session of it.
    void restart();

private:
    pkcs11_module(std::string path, void* library, CK_FUNCTION_LIST* functions);

    std::string library_path;
    std::mutex sessions_mutex;
    void* library_handle;
    CK_FUNCTION_LIST* function_list;
};

// Text of a return value for messages ("CKR_PIN_INCORRECT").
std::string rv_text(CK_RV rv);

// A fixed-width blank-padded PKCS#11 string field as text.
std::string padded_text(const unsigned char* field, std::size_t size);

} // namespace veltrak::pkcs11
