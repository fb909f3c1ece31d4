// A PKCS#11 module for tests in front of the GOST SoftHSM (VELTRAK_SHIM_TARGET): it passes every
// call on, but a signature takes VELTRAK_SHIM_SIGN_MS milliseconds longer (a slow smart card), and
// each C_Login is noted as a line in the file VELTRAK_SHIM_LOGIN_LOG (how often a PIN was tried),
// the start of each signature in VELTRAK_SHIM_SIGN_LOG.

#include <p11-kit/pkcs11.h>

#include <dlfcn.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace {

CK_FUNCTION_LIST* target = nullptr;
CK_FUNCTION_LIST shim;

void note(const char* variable, const char* line)
{
    const char* path = std::getenv(variable);
    if (!path || !line)
        return;
    if (FILE* file = std::fopen(path, "a")) {
        std::fputs(line, file);
        std::fclose(file);
    }
}

CK_RV slow_sign(CK_SESSION_HANDLE session, CK_BYTE* data, CK_ULONG length, CK_BYTE* signature,
                CK_ULONG* signature_length)
{
    const char* ms = std::getenv("VELTRAK_SHIM_SIGN_MS");
    note("VELTRAK_SHIM_SIGN_LOG", signature ? "sign\n" : nullptr);
    // The slowness is the case under test: a token that takes its time to sign.
    if (signature && ms)
        std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(ms)));
    return target->C_Sign(session, data, length, signature, signature_length);
}

CK_RV noted_login(CK_SESSION_HANDLE session, CK_USER_TYPE user, CK_UTF8CHAR* pin, CK_ULONG length)
{
    const CK_RV rv = target->C_Login(session, user, pin, length);
    char line[64];
    std::snprintf(line, sizeof(line), "login rv=0x%lx\n", static_cast<unsigned long>(rv));
    note("VELTRAK_SHIM_LOGIN_LOG", line);
    return rv;
}

} // namespace

extern "C" __attribute__((visibility("default"))) CK_RV C_GetFunctionList(CK_FUNCTION_LIST** list)
{
    if (!target) {
        const char* path = std::getenv("VELTRAK_SHIM_TARGET");
        void* library = path ? ::dlopen(path, RTLD_NOW | RTLD_LOCAL) : nullptr;
        auto get = library ? reinterpret_cast<CK_C_GetFunctionList>(::dlsym(library, "C_GetFunctionList")) : nullptr;
        if (!get || get(&target) != CKR_OK)
            return CKR_GENERAL_ERROR;
        shim = *target;
        shim.C_Sign = slow_sign;
        shim.C_Login = noted_login;
    }
    *list = &shim;
    return CKR_OK;
}
