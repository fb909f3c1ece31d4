#pragma once

// Certificate stores kept as folders: $VELTRAK_CERT_STORE/<NAME> (default
// ~/.local/share/veltrak/certstore/<NAME>). "MY" holds the user's certificates with their keys (PEM
// files with a certificate and its key, PKCS#12 files with an empty password); "ROOT" holds trust
// anchors (PEM, DER or PKCS#7 certificates) and CRLs. A file with a private key that others may
// read is never used, as ssh treats its keys; nor is a folder or file that others can write.

#include "cert_file_reader.h"
#include "cert_objects.h"

#include <string>
#include <vector>

namespace veltrak::platform {

// The folder of the named store.
std::string store_folder(const std::string& name);

// One file of a store folder as read; content.problem says why it is skipped.
struct store_file
{
    std::string path;
    parsed_file content;
};
// Why the folder (or the store folder above it) is not to be trusted: group or others can write it.
// Empty when it is safe or missing.
std::string unsafe_store_folder(const std::string& folder);
// Every regular file of the folder in name order. A missing folder gives none; false when the path
// exists but is no readable folder, or others can write it (logged with the chmod that fixes it).
bool read_store_folder(const std::string& folder, std::vector<store_file>& files);
// The log line for a skipped file, with what the user can do about it.
std::string skipped_file_text(const store_file& file);
// Loads every readable file of a folder into a new store; null when the path exists but is no
// readable folder. A missing folder gives an empty store.
cert_store* open_folder_store(const std::string& folder);
// Loads one file (PEM, DER, PKCS#12) into the store; false when nothing in it was usable.
bool load_file_into(cert_store* store, const std::string& path);

// Trust anchors for chain building: the ROOT store's certificates and CRLs plus the system bundle.
// Sets has_crls when at least one CRL was loaded. A reference to one store shared by the process,
// built again only when the ROOT folder has changed; callers must not add to it. Null when it cannot
// be read. (trust_anchors.h also gives the store's generation.)
x509_store_ptr make_trust_store(bool& has_crls);

} // namespace veltrak::platform
