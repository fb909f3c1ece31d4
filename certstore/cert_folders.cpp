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
#include <set>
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
    struct stat status
    {
    };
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
            errno = EMFILE; // not the file's fault: the folder cannot be read completely now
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

namespace {

// The store is read for every connection: a file it skips is told once per process, and again only
// when what is wrong with it changes.
bool first_time_told(const std::string& text)
{
    static std::mutex guard;
    static std::set<std::string> told;
    std::lock_guard<std::mutex> lock(guard);
    return told.insert(text).second;
}

} // namespace

cert_store* open_folder_store(const std::string& folder)
{
    std::vector<store_file> files;
    if (!read_store_folder(folder, files))
        return nullptr;
    cert_store* store = new_memory_store(folder);
    for (auto& file : files)
        if (!add_parsed(store, file.content) && first_time_told(skipped_file_text(file)))
            BOOST_LOG_TRIVIAL(error) << skipped_file_text(file);
    return store;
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
