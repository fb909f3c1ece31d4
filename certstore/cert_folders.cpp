#include "cert_folders.h"

#include "gost_engine.h"

#include <boost/log/trivial.hpp>
#include <openssl/err.h>

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <vector>

namespace veltrak::platform {

namespace fs = std::filesystem;

namespace {

std::string upper(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
    return text;
}

// Adds what a read file holds to the store.
bool add_parsed(cert_store* store, parsed_file& file)
{
    if (!file.usable())
        return false;
    if (file.owner) {
        x509_stack_ptr chain(sk_X509_new_null());
        for (auto& cert : file.others)
            sk_X509_push(chain.get(), cert.release());
        store_add(store, std::move(file.owner), std::move(file.key), std::move(chain));
    } else {
        for (auto& cert : file.others)
            store_add(store, std::move(cert));
    }
    for (auto& crl : file.crls)
        store_add_crl(store, std::move(crl));
    return true;
}

// A key that group or others can read is refused whole, so that its owner notices.
void refuse_open_key(const std::string& path, parsed_file& file)
{
    if (!file.key)
        return;
    std::error_code error;
    const fs::perms perms = fs::status(path, error).permissions();
    if (error)
        return;
    if ((perms & (fs::perms::group_all | fs::perms::others_all)) != fs::perms::none)
        file.problem = "its private key is readable by others; fix it with: chmod 600 " + path;
}

// What others can write into the trust or key material: as ssh does, refused with the fix.
std::string writable_by_others(const std::string& path, bool sticky_is_safe = false)
{
    struct stat status{};
    if (::stat(path.c_str(), &status) != 0)
        return {};
    if ((status.st_mode & (S_IWGRP | S_IWOTH)) == 0)
        return {};
    if (sticky_is_safe && (status.st_mode & S_ISVTX) != 0)
        return {};
    return path + " can be written by others; fix it with: chmod go-w " + path;
}

bool out_of_descriptors(int error)
{
    return error == EMFILE || error == ENFILE;
}

// A root or key that others can replace is trusted or signed with by nobody.
void refuse_writable(const std::string& path, parsed_file& file)
{
    if (!file.usable())
        return;
    if (const std::string unsafe = writable_by_others(path); !unsafe.empty())
        file.problem = "it can be written by others; fix it with: chmod go-w " + path;
}

} // namespace

std::string store_folder(const std::string& name)
{
    std::string root;
    if (const char* configured = std::getenv("VELTRAK_CERT_STORE"); configured && *configured) {
        root = configured;
    } else {
        const char* home = std::getenv("HOME");
        root = std::string(home && *home ? home : ".") + "/.local/share/veltrak/certstore";
    }
    return root + "/" + upper(name);
}

std::string unsafe_store_folder(const std::string& folder)
{
    std::string problem = writable_by_others(folder);
    if (problem.empty())
        // Others may add to a sticky folder such as /tmp but not rename or remove what is ours.
        problem = writable_by_others(fs::path(folder).parent_path().string(), true);
    return problem;
}

bool read_store_folder(const std::string& folder, std::vector<store_file>& files)
{
    std::error_code error;
    const fs::file_status status = fs::status(folder, error);
    if (!fs::exists(status))
        return true;
    if (!fs::is_directory(status))
        return false;
    if (const std::string unsafe = unsafe_store_folder(folder); !unsafe.empty()) {
        BOOST_LOG_TRIVIAL(error) << "Certificate store " << folder << " refused: " << unsafe;
        return false;
    }
    std::vector<fs::path> paths;
    fs::directory_iterator it(folder, error);
    if (error)
        return false;
    for (const auto& entry : it)
        if (entry.is_regular_file(error))
            paths.push_back(entry.path());
    std::sort(paths.begin(), paths.end());
    for (const auto& path : paths) {
        errno = 0;
        store_file file{path.string(), read_cert_file(path.string(), nullptr)};
        if (!file.content.usable() && out_of_descriptors(errno)) {
            errno = EMFILE;  // not the file's fault: the folder cannot be read completely now
            return false;
        }
        refuse_open_key(file.path, file.content);
        refuse_writable(file.path, file.content);
        files.push_back(std::move(file));
    }
    return true;
}

std::string skipped_file_text(const store_file& file)
{
    std::string text = "Certificate store: " + file.path + " skipped: " + file.content.problem;
    if (file.content.needs_password)
        text += " (add it with: veltrak-certs import " + file.path + ")";
    return text;
}

bool load_file_into(cert_store* store, const std::string& path)
{
    parsed_file file = read_cert_file(path, nullptr);
    refuse_open_key(path, file);
    refuse_writable(path, file);
    return add_parsed(store, file);
}

cert_store* open_folder_store(const std::string& folder)
{
    std::vector<store_file> files;
    if (!read_store_folder(folder, files))
        return nullptr;
    cert_store* store = new_memory_store(folder);
    for (auto& file : files)
        if (!add_parsed(store, file.content))
            BOOST_LOG_TRIVIAL(error) << skipped_file_text(file);
    return store;
}

namespace {

// Null when the process ran out of descriptors on the way: a store built then would lack anchors.
x509_store_ptr build_trust_store(bool& has_crls)
{
    has_crls = false;
    x509_store_ptr trust(X509_STORE_new());
    errno = 0;
    X509_STORE_set_default_paths(trust.get());
    if (out_of_descriptors(errno)) {
        ERR_clear_error();
        return nullptr;
    }
    errno = 0;
    cert_store* roots = open_folder_store(store_folder("ROOT"));
    if (out_of_descriptors(errno)) {
        if (roots)
            store_release(roots);
        ERR_clear_error();
        return nullptr;
    }
    if (roots) {
        for (cert_object* cert : roots->certificates)
            X509_STORE_add_cert(trust.get(), cert->x509);
        for (X509_CRL* crl : roots->crls) {
            X509_STORE_add_crl(trust.get(), crl);
            has_crls = true;
        }
        store_release(roots);
    }
    ERR_clear_error();
    return trust;
}

// Names, sizes and modification times of the folder's entries: a root or CRL added, removed or
// rewritten gives another signature. Far cheaper than parsing the system bundle again.
std::string folder_signature(const std::string& folder, std::error_code& error)
{
    std::vector<std::string> entries;
    error.clear();
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        std::error_code entry_error;
        const auto size = it->is_regular_file(entry_error) ? it->file_size(entry_error) : 0;
        const auto changed = it->last_write_time(entry_error).time_since_epoch().count();
        // A chmod changes no modification time, and decides whether the file is trusted.
        const auto mode = static_cast<unsigned>(it->status(entry_error).permissions());
        entries.push_back(it->path().filename().string() + '\0' + std::to_string(size) + '\0'
                          + std::to_string(changed) + '\0' + std::to_string(mode));
    }
    std::sort(entries.begin(), entries.end());
    std::error_code ignored;
    std::string signature = folder + '\0'
                            + std::to_string(static_cast<unsigned>(fs::status(folder, ignored).permissions())) + '\0'
                            + std::to_string(static_cast<unsigned>(
                                fs::status(fs::path(folder).parent_path(), ignored).permissions()));
    for (const std::string& entry : entries)
        signature += '\n' + entry;
    return signature;
}

} // namespace

x509_store_ptr make_trust_store(bool& has_crls)
{
    // The store is read-only once built, so every chain check and handshake shares one: building it
    // means parsing the whole system CA bundle. The ROOT folder is looked at on every call.
    ensure_gost_engine();  // before the cache exists, so that OpenSSL outlives it at exit
    static std::mutex mutex;
    static std::string built_from;
    static x509_store_ptr shared;
    static bool shared_has_crls = false;

    std::error_code listing;
    const std::string folder = store_folder("ROOT");
    const std::string signature = folder_signature(folder, listing);
    // A folder that cannot be listed right now (no descriptors left, say) has not changed: the
    // last good store stays. Only a missing folder means that there are no roots of the user's.
    const bool readable = !listing || listing == std::errc::no_such_file_or_directory;
    std::lock_guard<std::mutex> lock(mutex);
    if (readable && (!shared || signature != built_from)) {
        bool crls = false;
        if (x509_store_ptr built = build_trust_store(crls)) {
            shared = std::move(built);
            shared_has_crls = crls;
            built_from = signature;
        } else {
            listing = std::make_error_code(std::errc::too_many_files_open);
        }
    }
    if (!shared) {
        BOOST_LOG_TRIVIAL(error) << "Certificate store " << folder << " cannot be read: " << listing.message();
        SetLastError(ERROR_TOO_MANY_OPEN_FILES);
        return nullptr;
    }
    if (listing)
        BOOST_LOG_TRIVIAL(warning) << "Certificate store " << folder << " cannot be read (" << listing.message()
                                   << "); its trust anchors read before stay in use";
    X509_STORE_up_ref(shared.get());
    has_crls = shared_has_crls;
    return x509_store_ptr(shared.get());
}

} // namespace veltrak::platform

HCERTSTORE CertOpenSystemStoreA(HCRYPTPROV_LEGACY /*hProv*/, LPCSTR szSubsystemProtocol)
{
    if (!szSubsystemProtocol || !*szSubsystemProtocol) {
        SetLastError(static_cast<DWORD>(E_INVALIDARG));
        return nullptr;
    }
    const std::string folder = veltrak::platform::store_folder(szSubsystemProtocol);
    veltrak::platform::cert_store* store = veltrak::platform::open_folder_store(folder);
    if (!store) {
        BOOST_LOG_TRIVIAL(error) << "Certificate store " << folder << " is not a readable folder";
        SetLastError(ERROR_FILE_NOT_FOUND);
    }
    return store;
}
