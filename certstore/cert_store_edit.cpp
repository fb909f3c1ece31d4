/*
 * Adds certificate files to the MY and ROOT store folders and removes them, throwing store_error
 * with a text for the user when it refuses. add_client_certificate finishes its checks before it
 * writes one PEM file named by thumbprint. Roots take two steps: root_candidates gives pointers
 * borrowed from the parsed file, and add_root_certificates writes a file for each one not held
 * yet, so the parsed_file must outlive both calls. Whether a certificate is held already is asked
 * of list_store.
 */
#include "cert_store_edit.h"

#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace veltrak::platform {

namespace fs = std::filesystem;

namespace {

// Creates missing parents first, by recursion, each owner-only; folders that exist keep their
// mode. EEXIST is accepted because another process may create the folder between the check and
// mkdir.
void make_private_folder(const std::string& path)
{
    const fs::path folder(path);
    if (folder.has_parent_path() && !fs::exists(folder.parent_path()))
        make_private_folder(folder.parent_path().string());
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
        throw store_error("cannot create " + path + ": " + std::strerror(errno));
}

std::string thumbprint_of(X509* cert)
{
    return describe_certificate(cert, nullptr, 0).thumbprint;
}

std::string pem_of(X509* cert)
{
    bio_ptr bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_X509(bio.get(), cert);
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(length));
}

// Creates the file exclusively, owner-only; a partial file is removed again.
void write_new_file(const std::string& path, std::string& content)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        throw store_error(errno == EEXIST ? path + " exists already; nothing written"
                                          : "cannot create " + path + ": " + std::strerror(errno));
    // The umask can take bits away from the mode given to open; this sets exactly 0600.
    bool written = ::fchmod(fd, 0600) == 0;
    for (std::size_t done = 0; written && done < content.size();) {
        // write may take only part: of 5000 bytes it may accept 4096, and the next round sends the
        // other 904. A result of 0 counts as failure, so the loop cannot spin.
        const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        written = n > 0;
        if (written)
            done += static_cast<std::size_t>(n);
    }
    // fsync and close stand left of && so that they run even after a failed write; the other way
    // round the descriptor would leak.
    written = ::fsync(fd) == 0 && written;
    written = ::close(fd) == 0 && written;
    // The content may hold a private key, so the caller's string is wiped in place, after a failed
    // write too. It is of no use to the caller afterwards.
    OPENSSL_cleanse(content.data(), content.size());
    if (!written) {
        ::unlink(path.c_str());
        throw store_error("cannot write " + path);
    }
}

// The store file that already holds the certificate, or empty.
std::string file_holding(const std::string& store, const std::string& thumbprint)
{
    for (const auto& cert : list_store(store).certificates)
        if (cert.thumbprint == thumbprint)
            return cert.file;
    return {};
}

} // namespace

std::string add_client_certificate(const parsed_file& file)
{
    if (!file.usable())
        throw store_error(file.problem);
    if (!file.key)
        throw store_error("no private key in it; MY takes a certificate with its key");
    if (!file.owner)
        throw store_error("the private key matches no certificate in it");
    if (!is_gost_key(file.key.get()))
        throw store_error("its key is no GOST key (" +
                          describe_certificate(file.owner.get(), nullptr, 0).key_algorithm +
                          "); MY takes GOST client certificates");
    const std::string thumbprint = thumbprint_of(file.owner.get());
    if (const std::string existing = file_holding("MY", thumbprint); !existing.empty())
        throw store_error("the certificate is in the store already (" + existing + "); nothing written");

    std::string content = pem_of(file.owner.get());
    {
        bio_ptr bio(BIO_new(BIO_s_secmem()));
        // Written without a cipher, because the store's files are read with no password. The
        // enclosing block frees this BIO as soon as its text is appended.
        if (!bio || PEM_write_bio_PrivateKey(bio.get(), file.key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
            throw store_error("the private key cannot be written");
        char* data = nullptr;
        const long length = BIO_get_mem_data(bio.get(), &data);
        content.append(data, static_cast<std::size_t>(length));
    }
    // The chain shares the file with its owner, so that loading hands it to store_add as the extra
    // chain.
    for (const auto& cert : file.others)
        content += pem_of(cert.get());

    const std::string folder = store_folder("MY");
    make_private_folder(folder);
    // Two processes adding the same certificate choose the same name, and the exclusive create
    // lets just one of them succeed.
    write_new_file(folder + "/" + thumbprint + ".pem", content);
    return thumbprint;
}

std::vector<X509*> chain_authorities(const parsed_file& file)
{
    std::vector<X509*> authorities;
    for (const auto& cert : file.others)
        if (X509_check_ca(cert.get()) != 0)
            authorities.push_back(cert.get());
    return authorities;
}

std::vector<X509*> root_candidates(const parsed_file& file)
{
    if (!file.usable())
        throw store_error(file.problem);
    std::vector<X509*> roots;
    // The key's own certificate counts as a candidate too; its key is not passed on.
    if (file.owner)
        roots.push_back(file.owner.get());
    for (const auto& cert : file.others)
        roots.push_back(cert.get());
    if (roots.empty())
        throw store_error("no certificate in it");
    return roots;
}

int add_root_certificates(const std::vector<X509*>& roots)
{
    const std::string folder = store_folder("ROOT");
    int added = 0;
    for (X509* cert : roots) {
        const std::string thumbprint = thumbprint_of(cert);
        if (!file_holding("ROOT", thumbprint).empty())
            continue;
        // Made only when there is something to write. If a later root throws, those written before
        // it stay.
        make_private_folder(folder);
        std::string content = pem_of(cert);
        write_new_file(folder + "/" + thumbprint + ".crt", content);
        ++added;
    }
    return added;
}

std::string remove_certificate(const std::string& thumbprint_text)
{
    const std::string thumbprint = normalized_thumbprint(thumbprint_text);
    if (thumbprint.empty())
        throw store_error("\"" + thumbprint_text + "\" is no SHA-1 thumbprint (40 hex digits)");
    // MY is searched first and the first match ends the call; a certificate held in both stores
    // needs a second call.
    for (const char* store : {"MY", "ROOT"}) {
        const store_listing listing = list_store(store);
        for (const auto& cert : listing.certificates) {
            if (cert.thumbprint != thumbprint)
                continue;
            // Removal deletes the whole file, so one that lists any other certificate is refused
            // before anything is touched.
            for (const auto& other : listing.certificates)
                if (other.file == cert.file && other.thumbprint != thumbprint)
                    throw store_error(cert.file + " holds other certificates too; edit or remove that file by hand");
            std::error_code error;
            if (!fs::remove(cert.file, error))
                throw store_error("cannot remove " + cert.file + ": " + error.message());
            return cert.file;
        }
    }
    throw store_error("no certificate with thumbprint " + thumbprint + " in the store");
}

} // namespace veltrak::platform
