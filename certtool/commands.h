#pragma once

// The subcommands of veltrak-certs. Each returns the exit status: 0 done, 1 refused or failed
// (one line on the error stream, nothing written).

#include "console.h"

#include <string>

namespace certtool {

// The store's MY and ROOT, then the certificates on tokens the PKCS#11 module reaches (empty:
// p11-kit's proxy; a module named but not loadable fails the command).
int list_command(console& c, const std::string& pkcs11_module = "");

struct import_options
{
    std::string file;
    std::string password_file; // empty: ask (terminal) or read standard input
    bool add_roots = false;    // trust the chain's CA certificates without asking
};
int import_command(console& c, const import_options& options);

int add_root_command(console& c, const std::string& file, bool yes);

int remove_command(console& c, const std::string& thumbprint);

} // namespace certtool
