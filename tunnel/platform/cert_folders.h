#pragma once

// Certificate stores kept as folders: $VELTRAK_CERT_STORE/<NAME> (default
// ~/.local/share/veltrak/certstore/<NAME>). "MY" holds the user's certificates with their keys (PEM
// files with a certificate and its key, PKCS#12 files with an empty password); "ROOT" holds trust
// anchors (PEM or DER certificates) and CRLs.

#include "cert_objects.h"

#include <string>

namespace veltrak::platform {

// The folder of the named store.
std::string store_folder(const std::string& name);
// Loads every readable file of a folder into a new store; null when the path exists but is no
// readable folder. A missing folder gives an empty store.
cert_store* open_folder_store(const std::string& folder);
// Loads one file (PEM, DER, PKCS#12) into the store; false when nothing in it was usable.
bool load_file_into(cert_store* store, const std::string& path);

// Trust anchors for chain building: the ROOT store's certificates and CRLs plus the system bundle.
// Sets has_crls when at least one CRL was loaded. A reference to one store shared by the process,
// built again only when the ROOT folder has changed; callers must not add to it.
x509_store_ptr make_trust_store(bool& has_crls);

} // namespace veltrak::platform
