// veltrak-certs: the user's certificate store for the tunnel (VELTRAK_CERT_STORE, by default
// ~/.local/share/veltrak/certstore): list, import a client certificate, add a root, remove.

#include "commands.h"
#include "console.h"

#include <boost/log/core.hpp>

#include <iostream>
#include <string>
#include <vector>

namespace {

// Keep this in step with the parsing in run(): the options are written out in both places.
const char* const usage =
    "Usage:\n"
    "  veltrak-certs list [--pkcs11-module PATH]\n"
    "      MY and ROOT: subject, issuer, validity, SHA-1 thumbprint, key, whether a usable private\n"
    "      key is there and whether it can be a client certificate; expired ones marked. Then the\n"
    "      certificates on plugged-in tokens (subject, issuer, valid to, the pkcs11: URI for the\n"
    "      profile's client-cert), through the PKCS#11 module PATH, by default p11-kit's proxy.\n"
    "  veltrak-certs import [--password-file FILE] [--add-roots] FILE\n"
    "      A client certificate with its key (PKCS#12 .pfx/.p12, or PEM with certificate and key)\n"
    "      into MY. The password comes from FILE, else from the terminal (not echoed), else from\n"
    "      standard input. --add-roots also trusts the CA certificates that came with it.\n"
    "  veltrak-certs add-root [--yes] FILE\n"
    "      Trust anchors (PEM, DER or PKCS#7 .p7b) into ROOT; asks unless --yes.\n"
    "  veltrak-certs remove THUMBPRINT\n"
    "      Removes the certificate's file from MY or ROOT.\n"
    "The store is $VELTRAK_CERT_STORE, by default ~/.local/share/veltrak/certstore.\n";

// Status 2 sets a wrong command line apart from a command that was refused or failed, which gives
// 1.
int usage_error(const std::string& problem)
{
    std::cerr << "veltrak-certs: " << problem << "\n" << usage;
    return 2;
}

// Declared ahead so that main can come first; the definition is in the second unnamed namespace
// below, which is the same one within this source file.
int run(int argc, char** argv);

} // namespace

int main(int argc, char** argv)
{
    // Whatever a library throws still ends as one line and status 1, never as an abort.
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        std::cerr << "veltrak-certs: " << e.what() << "\n";
        return 1;
    }
}

namespace {

// Picks the subcommand from the first argument and checks the rest by hand. The whole command line
// is checked before a command starts, so a usage error leaves the store as it was.
int run(int argc, char** argv)
{
    // Skipped store files are shown by `list` itself; the library's log stays quiet here.
    boost::log::core::get()->set_logging_enabled(false);

    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty())
        return usage_error("no command");
    const std::string command = args.front();
    // From here on args holds only what follows the command's name.
    args.erase(args.begin());
    // Help that was asked for goes to standard output with status 0; after a usage error the same
    // text goes to standard error.
    if (command == "-h" || command == "--help" || command == "help") {
        std::cout << usage;
        return 0;
    }

    certtool::console console = certtool::standard_console();
    if (command == "list") {
        std::string module;
        // The option is accepted only with a non-empty path. An empty one falls into the branch
        // below, because an empty module would otherwise mean the default one.
        if (args.size() == 2 && args[0] == "--pkcs11-module" && !args[1].empty())
            module = args[1];
        else if (!args.empty())
            return usage_error("list takes only --pkcs11-module PATH");
        return certtool::list_command(console, module);
    }
    if (command == "import") {
        certtool::import_options options;
        for (std::size_t i = 0; i < args.size(); ++i) {
            // The next argument is taken as the path whatever it looks like. As the last argument
            // the option has no value, fails every test below and ends as "unexpected
            // --password-file".
            if (args[i] == "--password-file" && i + 1 < args.size())
                options.password_file = args[++i];
            else if (args[i] == "--add-roots")
                options.add_roots = true;
            else if (options.file.empty() && !args[i].empty() && args[i][0] != '-')
                options.file = args[i];
            else
                return usage_error("import: unexpected " + args[i]);
        }
        // Options alone are no import: "import --add-roots" passes the loop and is stopped here.
        if (options.file.empty())
            return usage_error("import: no file");
        return certtool::import_command(console, options);
    }
    if (command == "add-root") {
        bool yes = false;
        std::string file;
        // Option and file may come in either order. A second file or an unknown option is refused
        // rather than ignored, and a file whose name starts with a dash has to be written like
        // ./-name.
        for (const auto& arg : args) {
            if (arg == "--yes" || arg == "-y")
                yes = true;
            else if (file.empty() && !arg.empty() && arg[0] != '-')
                file = arg;
            else
                return usage_error("add-root: unexpected " + arg);
        }
        if (file.empty())
            return usage_error("add-root: no file");
        return certtool::add_root_command(console, file, yes);
    }
    if (command == "remove") {
        // Only the count is checked here; whether the text names a certificate is found out by the
        // removal.
        if (args.size() != 1)
            return usage_error("remove takes one thumbprint");
        return certtool::remove_command(console, args.front());
    }
    return usage_error("unknown command " + command);
}

} // namespace
