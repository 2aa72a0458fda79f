#include "common/openssl.h"

#include <cerrno>

#include <sys/mman.h>

#include <openssl/provider.h>

#include "common/memory.h"

namespace common {
namespace {

using ProviderPtr = common::Owned<OSSL_PROVIDER, OSSL_PROVIDER_unload>;

// Whether the address space could not take a block the size of a provider's module (the legacy
// one maps some 130 KiB) with room to spare. A provider lives in a module that the dynamic loader
// maps in; a mapping refused for lack of address space fails the loading in the loader's own
// words ("failed to map segment"), with no allocation of OpenSSL's failed and no errno left.
bool addressSpaceExhausted() {
    constexpr std::size_t Room = 1 << 20;
    void *block =
        ::mmap(nullptr, Room, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (block == MAP_FAILED)
        return errno == ENOMEM;
    ::munmap(block, Room);
    return false;
}

// A provider that does not load for lack of memory counts as a failed allocation.
OSSL_PROVIDER *loadProvider(const char *name) {
    OSSL_PROVIDER *provider = OSSL_PROVIDER_load(nullptr, name);
    if (provider == nullptr && addressSpaceExhausted())
        noteAllocationFailure();
    return provider;
}

} // namespace

bool loadProviders() {
    // Loading any provider explicitly stops OpenSSL from loading the default one on demand, so
    // both are loaded; RC2 for old containers lives only in the legacy one. They are unloaded at
    // exit (before OpenSSL's own clean-up, which was registered first) so that nothing leaks.
    static const ProviderPtr base(loadProvider("default"));
    static const ProviderPtr legacy(loadProvider("legacy"));
    return base != nullptr && legacy != nullptr;
}

} // namespace common
