#include "trust_anchors.h"

#include "cert_folders.h"
#include "folder_stamp.h"
#include "gost_engine.h"

#include <boost/log/trivial.hpp>
#include <openssl/err.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

namespace veltrak::platform {

namespace {

bool out_of_descriptors(int error)
{
    return error == EMFILE || error == ENFILE;
}

using digest = std::array<unsigned char, EVP_MAX_MD_SIZE>;

// Digests of what a read ROOT folder gives, in order: equal lists, equal anchors from it.
std::vector<digest> contents_of(const cert_store* roots)
{
    std::vector<digest> contents;
    if (!roots)
        return contents;
    for (const cert_object* cert : roots->certificates) {
        digest d{};
        unsigned int length = 0;
        X509_digest(cert->x509, EVP_sha256(), d.data(), &length);
        contents.push_back(d);
    }
    for (X509_CRL* crl : roots->crls) {
        digest d{};
        unsigned int length = 0;
        X509_CRL_digest(crl, EVP_sha256(), d.data(), &length);
        d[EVP_MAX_MD_SIZE - 1] = 1; // a CRL, not a certificate
        contents.push_back(d);
    }
    std::sort(contents.begin(), contents.end());
    ERR_clear_error();
    return contents;
}

// What ROOT gives now, read without the system bundle; false when it cannot be read completely.
bool read_root_contents(std::vector<digest>& contents)
{
    errno = 0;
    cert_store* roots = open_folder_store(store_folder("ROOT"));
    const bool complete = !out_of_descriptors(errno);
    contents = contents_of(roots);
    if (roots)
        store_release(roots);
    return complete;
}

// Null when the process ran out of descriptors on the way: a store built then would lack anchors.
x509_store_ptr build_trust_store(bool& has_crls, std::vector<digest>& root_contents)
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
    root_contents = contents_of(roots);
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

// Digests of everything the store holds, in order: equal lists, equal trust.
std::vector<digest> contents_of(X509_STORE* store)
{
    std::vector<digest> contents;
    STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
    for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
        X509_OBJECT* object = sk_X509_OBJECT_value(objects, i);
        digest d{};
        unsigned int length = 0;
        if (X509* cert = X509_OBJECT_get0_X509(object))
            X509_digest(cert, EVP_sha256(), d.data(), &length);
        else if (X509_CRL* crl = X509_OBJECT_get0_X509_CRL(object))
            X509_CRL_digest(crl, EVP_sha256(), d.data(), &length);
        d[EVP_MAX_MD_SIZE - 1] ^= static_cast<unsigned char>(X509_OBJECT_get_type(object));
        contents.push_back(d);
    }
    std::sort(contents.begin(), contents.end());
    ERR_clear_error();
    return contents;
}

// A file changed twice within one tick of the file system's clock keeps its times: a stamp that new
// is not trusted to show the next change. Until it has aged, ROOT's files are read again on every
// look (the system bundle, much larger, only when it is that new itself).
constexpr std::time_t settling_seconds = 2;

bool aged(const path_stamp& stamp, std::time_t now)
{
    return std::max(stamp.modified.tv_sec, stamp.changed.tv_sec) + settling_seconds < now;
}

struct anchor_cache
{
    std::mutex mutex;
    x509_store_ptr store;
    bool has_crls = false;
    std::uint64_t generation = 0;
    std::vector<digest> contents;
    std::vector<digest> root_contents;
    folder_stamp stamp;
    bool settled = false;
    bool system_settled = false;
    std::atomic<std::uint64_t> reads{0};
};

anchor_cache& cache()
{
    static anchor_cache* kept = new anchor_cache; // used by connections until the process ends
    return *kept;
}

trust_anchors handed_out(anchor_cache& c)
{
    X509_STORE_up_ref(c.store.get());
    return {x509_store_ptr(c.store.get()), c.has_crls, c.generation};
}

} // namespace

trust_anchors current_trust_anchors()
{
    ensure_gost_engine(); // before the cache exists, so that OpenSSL outlives it at exit
    anchor_cache& c = cache();
    const std::string folder = store_folder("ROOT");
    std::lock_guard<std::mutex> lock(c.mutex);
    if (c.store && c.stamp.folder.path == folder && still_current(c.stamp)) {
        if (c.settled)
            return handed_out(c);
        std::vector<digest> root_contents;
        const std::time_t read_at = std::time(nullptr);
        if (c.system_settled && read_root_contents(root_contents) && root_contents == c.root_contents) {
            c.settled = c.stamp.newest() + settling_seconds < read_at;
            return handed_out(c);
        }
    }

    folder_stamp listed;
    const std::time_t listed_at = std::time(nullptr);
    errno = 0;
    const bool readable = stamp_folder(folder, listed);
    const int listing_error = errno;
    bool crls = false;
    std::vector<digest> root_contents;
    x509_store_ptr built = readable ? build_trust_store(crls, root_contents) : nullptr;
    if (!built) {
        const std::string why = readable ? std::strerror(EMFILE) : std::strerror(listing_error);
        // The folder cannot be read right now (no descriptors left, say): the last good store stays.
        if (!c.store) {
            BOOST_LOG_TRIVIAL(error) << "Certificate store " << folder << " cannot be read: " << why;
            SetLastError(ERROR_TOO_MANY_OPEN_FILES);
            return {};
        }
        BOOST_LOG_TRIVIAL(warning) << "Certificate store " << folder << " cannot be read (" << why
                                   << "); its trust anchors read before stay in use";
        return handed_out(c);
    }
    ++c.reads;
    std::vector<digest> contents = contents_of(built.get());
    if (!c.store || contents != c.contents || crls != c.has_crls) {
        c.store = std::move(built);
        c.has_crls = crls;
        c.contents = std::move(contents);
        ++c.generation;
    }
    c.root_contents = std::move(root_contents);
    c.stamp = std::move(listed);
    c.settled = c.stamp.newest() + settling_seconds < listed_at;
    c.system_settled = std::all_of(c.stamp.system.begin(), c.stamp.system.end(),
                                   [&](const path_stamp& stamp) { return aged(stamp, listed_at); });
    return handed_out(c);
}

std::uint64_t trust_store_reads()
{
    return cache().reads;
}

x509_store_ptr make_trust_store(bool& has_crls)
{
    trust_anchors anchors = current_trust_anchors();
    has_crls = anchors.has_crls;
    return std::move(anchors.store);
}

} // namespace veltrak::platform
