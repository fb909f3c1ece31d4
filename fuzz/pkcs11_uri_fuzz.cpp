// The RFC 7512 URI parser on arbitrary text: a profile's client-cert value. Parsed URIs are written
// back and parsed again; what was taken must come back the same.
#include "pkcs11/pkcs11_uri.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace veltrak::pkcs11;
    const std::string text(reinterpret_cast<const char*>(data), size);
    pkcs11_uri uri;
    std::string problem;
    if (!parse_pkcs11_uri(text, uri, problem))
        return 0;
    if (uri.token.find('\0') != std::string::npos || uri.object.find('\0') != std::string::npos ||
        uri.pin_source.find('\0') != std::string::npos || uri.module_path.find('\0') != std::string::npos)
        std::abort();
    pkcs11_uri again;
    if (!parse_pkcs11_uri(format_pkcs11_uri(uri.token, uri.object, uri.id), again, problem) ||
        again.token != uri.token || again.object != uri.object || again.id != uri.id)
        std::abort();
    return 0;
}
