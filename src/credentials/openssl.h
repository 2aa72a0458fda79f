// OpenSSL handles owned by std::unique_ptr, and the provider set-up every primitive relies on.
#pragma once

#include <memory>

#include <openssl/evp.h>

namespace credentials {

struct EvpPkeyFree {
    void operator()(EVP_PKEY *key) const { EVP_PKEY_free(key); }
};
struct EvpCipherCtxFree {
    void operator()(EVP_CIPHER_CTX *ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
struct EvpMdCtxFree {
    void operator()(EVP_MD_CTX *ctx) const { EVP_MD_CTX_free(ctx); }
};

using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, EvpPkeyFree>;
using EvpCipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, EvpCipherCtxFree>;
using EvpMdCtxPtr = std::unique_ptr<EVP_MD_CTX, EvpMdCtxFree>;

// Loads the default provider and, next to it, the legacy one (RC2 lives there). Safe to call
// more than once; returns false when a provider cannot be loaded.
bool loadProviders();

} // namespace credentials
