// Error numbers, local memory and code-page conversion as the calling code knows them.

#include "crypt_api.h"

#include "text_convert.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {
// Kept per thread, so a failure in one thread does not overwrite the number another is about to
// read. Success leaves the old number in place, so it means something only right after a call that
// reported failure.
thread_local DWORD last_error = ERROR_SUCCESS;
}

DWORD GetLastError()
{
    return last_error;
}

void SetLastError(DWORD dwErrCode)
{
    last_error = dwErrCode;
}

// Socket errors come straight from errno and not from last_error, so read this before another
// library call changes errno.
int WSAGetLastError()
{
    return errno;
}

HLOCAL LocalAlloc(UINT uFlags, SIZE_T uBytes)
{
    // A request for zero bytes still allocates one, so a null result means only that memory ran
    // out.
    void* memory = (uFlags & LMEM_ZEROINIT) ? std::calloc(1, uBytes ? uBytes : 1) : std::malloc(uBytes ? uBytes : 1);
    if (!memory)
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return memory;
}

HLOCAL LocalFree(HLOCAL hMem)
{
    std::free(hMem);
    return nullptr;
}

int MultiByteToWideChar(UINT CodePage, DWORD /*dwFlags*/, LPCCH lpMultiByteStr, int cbMultiByte, LPWSTR lpWideCharStr,
                        int cchWideChar)
{
    // The system code page is UTF-8 here.
    if (!lpMultiByteStr || cbMultiByte == 0 || cchWideChar < 0 || (CodePage != CP_ACP && CodePage != CP_UTF8)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // -1: the text is NUL-terminated and the terminator is converted too.
    const std::size_t length =
        cbMultiByte < 0 ? std::strlen(lpMultiByteStr) + 1 : static_cast<std::size_t>(cbMultiByte);
    std::wstring wide;
    if (!veltrak::platform::utf8_to_wide(lpMultiByteStr, length, wide)) {
        SetLastError(1113); // ERROR_NO_UNICODE_TRANSLATION
        return 0;
    }
    // Size query: nothing is copied and the buffer may be null. For "abc" with length -1 the
    // answer is 4, terminator included; with length 3 it is 3.
    if (cchWideChar == 0)
        return static_cast<int>(wide.size());
    if (!lpWideCharStr || wide.size() > static_cast<std::size_t>(cchWideChar)) {
        SetLastError(122); // ERROR_INSUFFICIENT_BUFFER
        return 0;
    }
    // The copy goes by bytes, so WCHAR has to be as wide as wchar_t. With an explicit length no
    // terminator is added.
    std::memcpy(lpWideCharStr, wide.data(), wide.size() * sizeof(WCHAR));
    return static_cast<int>(wide.size());
}
