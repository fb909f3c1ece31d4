/*
 * Loads PKCS#11 libraries and finds tokens in them. open() shares one object per path through a
 * mutex-guarded table: it checks the file, loads it, fetches the function list and initialises it,
 * in that order, and undoes the load when a later step fails. Token look-ups then go through that
 * list, and dropping the last shared pointer finalises the module.
 */
#include "pkcs11_module.h"

#include "module_file_check.h"

#include <dlfcn.h>

#include <cstdio>
#include <map>

namespace veltrak::pkcs11 {

namespace {

std::mutex& modules_mutex()
{
    static std::mutex mutex;
    return mutex;
}

// Weak pointers let the table find a module without keeping it alive: once its last user is gone,
// lock() yields null and open() loads it anew. Access needs modules_mutex().
std::map<std::string, std::weak_ptr<pkcs11_module>>& loaded_modules()
{
    static std::map<std::string, std::weak_ptr<pkcs11_module>> modules;
    return modules;
}

CK_RV initialise(CK_FUNCTION_LIST* functions)
{
    // Several threads use the module (handshakes, the panel's look-ups): the OS's locking.
    CK_C_INITIALIZE_ARGS args{};
    args.flags = CKF_OS_LOCKING_OK;
    const CK_RV rv = functions->C_Initialize(&args);
    // Another user of the same library in this process may have initialised it first; it is usable
    // all the same.
    return rv == CKR_CRYPTOKI_ALREADY_INITIALIZED ? CKR_OK : rv;
}

} // namespace

std::string default_module_path()
{
    return VELTRAK_P11KIT_PROXY;
}

std::string rv_text(CK_RV rv)
{
    switch (rv) {
    case CKR_OK:
        return "CKR_OK";
    case CKR_PIN_INCORRECT:
        return "CKR_PIN_INCORRECT";
    case CKR_PIN_LOCKED:
        return "CKR_PIN_LOCKED";
    case CKR_PIN_LEN_RANGE:
        return "CKR_PIN_LEN_RANGE";
    case CKR_TOKEN_NOT_PRESENT:
        return "CKR_TOKEN_NOT_PRESENT";
    case CKR_DEVICE_REMOVED:
        return "CKR_DEVICE_REMOVED";
    case CKR_DEVICE_ERROR:
        return "CKR_DEVICE_ERROR";
    case CKR_SESSION_HANDLE_INVALID:
        return "CKR_SESSION_HANDLE_INVALID";
    case CKR_SESSION_CLOSED:
        return "CKR_SESSION_CLOSED";
    case CKR_USER_NOT_LOGGED_IN:
        return "CKR_USER_NOT_LOGGED_IN";
    case CKR_SLOT_ID_INVALID:
        return "CKR_SLOT_ID_INVALID";
    case CKR_KEY_HANDLE_INVALID:
        return "CKR_KEY_HANDLE_INVALID";
    case CKR_OBJECT_HANDLE_INVALID:
        return "CKR_OBJECT_HANDLE_INVALID";
    case CKR_MECHANISM_INVALID:
        return "CKR_MECHANISM_INVALID";
    case CKR_GENERAL_ERROR:
        return "CKR_GENERAL_ERROR";
    default:
        break;
    }
    // Codes without a name above appear in hex, 0x71 as "CKR 0x71"; even 16 digits fit the buffer.
    char text[32];
    std::snprintf(text, sizeof(text), "CKR 0x%lx", static_cast<unsigned long>(rv));
    return text;
}

std::string padded_text(const unsigned char* field, std::size_t size)
{
    std::string text(reinterpret_cast<const char*>(field), size);
    // The field has no terminator, so its size bounds the copy: "Bank Token" in a 32-byte label
    // loses 22 trailing blanks, while inner ones stay.
    while (!text.empty() && (text.back() == ' ' || text.back() == '\0'))
        text.pop_back();
    return text;
}

std::shared_ptr<pkcs11_module> pkcs11_module::open(const std::string& wanted, std::string& problem)
{
    const std::string path = wanted.empty() ? default_module_path() : wanted;
    // Held to the end of open(), so two threads asking for the same path cannot both load and
    // initialise it.
    std::lock_guard<std::mutex> lock(modules_mutex());
    if (auto existing = loaded_modules()[path].lock())
        return existing;
    if (std::string unsafe = unsafe_module_file(path); !unsafe.empty()) {
        problem = std::move(unsafe);
        return nullptr;
    }
    // RTLD_NOW makes an unresolved symbol fail here rather than in a later call; RTLD_LOCAL keeps
    // the module's symbols from resolving those of other libraries.
    void* library = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        const char* why = ::dlerror();
        problem = "the PKCS#11 module " + path + " cannot be loaded" + (why ? std::string(": ") + why : "") +
                  (wanted.empty() ? " (install p11-kit-modules, or name your token's module with pkcs11-module)" : "");
        return nullptr;
    }
    auto get_list = reinterpret_cast<CK_C_GetFunctionList>(::dlsym(library, "C_GetFunctionList"));
    CK_FUNCTION_LIST* functions = nullptr;
    if (!get_list || get_list(&functions) != CKR_OK || !functions) {
        ::dlclose(library);
        problem = "the file " + path + " is no PKCS#11 module";
        return nullptr;
    }
    if (const CK_RV rv = initialise(functions); rv != CKR_OK) {
        ::dlclose(library);
        problem = "the PKCS#11 module " + path + " cannot be initialised (" + rv_text(rv) + ")";
        return nullptr;
    }
    // The constructor is private, which std::make_shared could not reach.
    std::shared_ptr<pkcs11_module> module(new pkcs11_module(path, library, functions));
    loaded_modules()[path] = module;
    return module;
}

pkcs11_module::pkcs11_module(std::string path, void* library, CK_FUNCTION_LIST* functions)
    : library_path(std::move(path)), library_handle(library), function_list(functions)
{}

pkcs11_module::~pkcs11_module()
{
    function_list->C_Finalize(nullptr);
    // The library stays mapped: a module may have registered exit-time handlers.
    (void)library_handle;
}

std::vector<pkcs11_module::token_slot> pkcs11_module::tokens()
{
    std::vector<token_slot> found;
    CK_ULONG count = 0;
    // The first call only asks for the count, the second fills the array. A token pulled out in
    // between lowers count, hence the resize; one added makes the second call fail and the result
    // empty.
    if (function_list->C_GetSlotList(CK_TRUE, nullptr, &count) != CKR_OK || count == 0)
        return found;
    std::vector<CK_SLOT_ID> slots(count);
    if (function_list->C_GetSlotList(CK_TRUE, slots.data(), &count) != CKR_OK)
        return found;
    slots.resize(count);
    for (CK_SLOT_ID slot : slots) {
        CK_TOKEN_INFO info{};
        if (function_list->C_GetTokenInfo(slot, &info) != CKR_OK)
            continue;
        // An uninitialised token holds no keys.
        if (!(info.flags & CKF_TOKEN_INITIALIZED))
            continue;
        found.push_back({slot, padded_text(info.label, sizeof(info.label)), info.flags});
    }
    return found;
}

std::optional<pkcs11_module::token_slot> pkcs11_module::find_token(const std::string& label)
{
    const std::vector<token_slot> present = tokens();
    if (label.empty()) {
        // An empty label is accepted only when there is no choice to make: with two tokens present
        // the result is none, not the first.
        if (present.size() == 1)
            return present.front();
        return std::nullopt;
    }
    for (const token_slot& token : present)
        if (token.label == label)
            return token;
    return std::nullopt;
}

// Finalising ends the module's sessions and logins. The function list stays valid because the
// library is not unloaded. No lock is taken here, so the caller holds mutex().
void pkcs11_module::restart()
{
    function_list->C_Finalize(nullptr);
    initialise(function_list);
}

} // namespace veltrak::pkcs11
