#pragma once

// The last problem a token signature met on this thread, for the connection's error message.
// Free of PKCS#11 headers: their compatibility macros clash with other libraries' names.

#include <string>

namespace veltrak::pkcs11 {

void note_token_problem(const std::string& problem);
// Handed out once.
std::string take_token_problem();

// The last token opened or logged in to on this thread wanted a PIN it did not get or refused the
// one given: the panel then asks for the PIN. Handed out once.
void note_pin_problem();
bool take_pin_problem();

} // namespace veltrak::pkcs11
