#pragma once

// The last problem a token signature met on this thread, for the connection's error message.
// Free of PKCS#11 headers: their compatibility macros clash with other libraries' names.

#include <string>

namespace veltrak::pkcs11 {

void note_token_problem(const std::string& problem);
// Handed out once.
std::string take_token_problem();

} // namespace veltrak::pkcs11
