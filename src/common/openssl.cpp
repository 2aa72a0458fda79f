#include "common/openssl.h"

#include <openssl/provider.h>

namespace common {
namespace {

using ProviderPtr = common::Owned<OSSL_PROVIDER, OSSL_PROVIDER_unload>;

} // namespace

bool loadProviders() {
    // Loading any provider explicitly stops OpenSSL from loading the default one on demand, so
    // both are loaded; RC2 for old containers lives only in the legacy one. They are unloaded at
    // exit (before OpenSSL's own clean-up, which was registered first) so that nothing leaks.
    static const ProviderPtr base(OSSL_PROVIDER_load(nullptr, "default"));
    static const ProviderPtr legacy(OSSL_PROVIDER_load(nullptr, "legacy"));
    return base != nullptr && legacy != nullptr;
}

} // namespace common
