// The failure classifier on arbitrary text: the problem of a choice among client certificates is
// made of subjects from the user's store and values from the profile, and is taken apart again for
// the panel. A crash, a hang, a leak or a stack overflow on a long text is a finding.
#include "error_kind.h"

#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    error_kind::of_client_cert_choice(text);
    error_kind::of_handshake(SEC_E_NO_CREDENTIALS, nullptr, text);
    return 0;
}
