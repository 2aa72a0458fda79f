// OpenSSL handles owned by std::unique_ptr, and the provider set-up every primitive relies on.
#pragma once

#include <memory>

#include <openssl/evp.h>

#include "common/owned.h"

namespace common {

using EvpPkeyPtr = common::Owned<EVP_PKEY, EVP_PKEY_free>;
using EvpCipherCtxPtr = common::Owned<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>;
using EvpMdCtxPtr = common::Owned<EVP_MD_CTX, EVP_MD_CTX_free>;

// Loads the default provider and, next to it, the legacy one (RC2 lives there). Safe to call
// more than once; returns false when a provider cannot be loaded (a failed allocation on the way
// is noted, see common/memory).
bool loadProviders();

} // namespace common
