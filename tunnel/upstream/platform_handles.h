/*
 * Each deleter ties one kind of platform pointer to the call that frees it, and the alias below it
 * makes a unique_ptr of the pair. A null result needs no special case, since unique_ptr skips its
 * deleter for null.
 */
#pragma once

// Owners for the platform's handles and the blocks it allocates, so that every path releases them.
#include "platform/sspi.h"

#include <memory>

struct cert_store_closer
{
    // Flag 0 lets certificate contexts still held from the store outlive it.
    void operator()(void* store) const { CertCloseStore(store, 0); }
};
using cert_store_ptr = std::unique_ptr<void, cert_store_closer>;

struct cert_context_releaser
{
    void operator()(PCCERT_CONTEXT cert) const { CertFreeCertificateContext(cert); }
};
using cert_context_ptr = std::unique_ptr<const CERT_CONTEXT, cert_context_releaser>;

struct cert_chain_releaser
{
    void operator()(PCCERT_CHAIN_CONTEXT chain) const { CertFreeCertificateChain(chain); }
};
using cert_chain_ptr = std::unique_ptr<const CERT_CHAIN_CONTEXT, cert_chain_releaser>;

struct context_buffer_releaser
{
    void operator()(void* buffer) const { FreeContextBuffer(buffer); }
};
using context_buffer_ptr = std::unique_ptr<void, context_buffer_releaser>;

struct local_memory_releaser
{
    void operator()(void* memory) const { LocalFree(memory); }
};
template <class T>
using local_memory_ptr = std::unique_ptr<T, local_memory_releaser>;
