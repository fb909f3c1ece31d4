#pragma once

// Certificate chains: built with OpenSSL's verifier from an end certificate through the given
// intermediates to the trust anchors (ROOT store and system bundle), with every problem recorded as
// CryptoAPI trust-status bits on the element it concerns instead of stopping at the first.

#include "cert_objects.h"

#include <cstdint>
#include <ctime>
#include <memory>
#include <vector>

namespace veltrak::platform {

struct chain_object
{
    CERT_CHAIN_CONTEXT context; // first: PCCERT_CHAIN_CONTEXT converts to chain_object*
    std::uint32_t magic;
    CERT_SIMPLE_CHAIN simple;
    PCERT_SIMPLE_CHAIN simple_list[1];
    std::vector<CERT_CHAIN_ELEMENT>* elements;      // owned
    std::vector<PCERT_CHAIN_ELEMENT>* element_list; // owned
    cert_store* store;                              // holds the certificates above the end certificate
    std::size_t found_at;                           // CertFindChainInStore: index of the end certificate
    // Set when the chain has no fault: what a session may carry to spare its signatures next time.
    std::shared_ptr<const verified_chain> valid;
};

// Builds the chain of `end`; `extra` (may be null) offers intermediates; `usages` with `match_any`
// are the requested extended key usages (empty: none requested); `at` the time to check, 0 = now.
// When the end certificate's chain is known valid with the trust anchors in use now (a resumed
// session's server, or the same certificate verified in full lately), the chain is built and
// checked as always except for the signatures, and only if it comes out the same chain; otherwise
// it is verified in full.
chain_object* build_chain(cert_object* end, cert_store* extra, const std::vector<std::string>& usages, bool match_any,
                          std::time_t at);
chain_object* chain_from_context(PCCERT_CHAIN_CONTEXT context);

// How many chains were verified with their signatures since the process started.
std::uint64_t chain_signature_checks();
// Forgets the chains verified lately: the next check of each is in full again.
void forget_verified_chains();

} // namespace veltrak::platform
