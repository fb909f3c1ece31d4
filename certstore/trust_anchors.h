#pragma once

// The trust anchors of chain building, kept by the process: the ROOT store's certificates and CRLs
// plus the system bundle, read again only when one of their files or folders has changed.

#include "openssl_handles.h"

#include <cstdint>

namespace veltrak::platform {

struct trust_anchors
{
    x509_store_ptr store;  // a reference to the shared store; read-only, never added to
    bool has_crls = false; // at least one CRL came from ROOT
    // Another value whenever the anchors or CRLs held differ from before: a chain found valid with
    // one generation is not known to be valid with another.
    std::uint64_t generation = 0;
};

// The anchors as the folders are now; a null store when they could never be read (logged). Looking
// costs one stat() per file of ROOT; safe to call from any thread.
trust_anchors current_trust_anchors();

// How many times the anchors were read from the files: for tests that show a change is seen.
std::uint64_t trust_store_reads();

} // namespace veltrak::platform
