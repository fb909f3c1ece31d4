#pragma once

// A PKCS#11 module is code loaded into the process that holds the PIN: it is taken only from an
// absolute path whose file and folders nobody but root and the user running us can change.

#include <string>

namespace veltrak::pkcs11 {

// Why the module at `path` is refused, with the fix; empty when it may be loaded (or does not exist,
// which loading reports).
std::string unsafe_module_file(const std::string& path);

} // namespace veltrak::pkcs11
