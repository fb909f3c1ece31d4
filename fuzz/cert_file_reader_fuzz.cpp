// The certificate store's file reader on arbitrary bytes: the files users bring into MY and ROOT
// (PEM with certificates, keys, CRLs and PKCS#7; DER; PKCS#7; PKCS#12 with or without a password).
// A crash, a hang, a leak or an exception is a finding; "nothing usable" is the expected way out.
#include "cert_file_reader.h"

#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    // The first byte picks the name the reader sees (its extension steers PKCS#12 against PEM) and
    // whether a password is given; the rest is the file.
    static const char* const names[] = {"file.pem", "file.der", "file.p12", "file.p7b"};
    const char* name = names[data[0] & 3];
    const char* password = (data[0] & 4) ? "pw" : nullptr;
    const std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    veltrak::platform::read_cert_bytes(bytes, name, password);
    return 0;
}
