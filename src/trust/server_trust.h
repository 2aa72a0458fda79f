// The authorities the TLS handshake trusts for the authorizer's certificate, handed to OpenSSL
// when it asks for them.
//
// libcurl's default set-up has OpenSSL decode every certificate of the system's CA bundle
// (about 145 on Debian, some 20 ms) before the handshake, which then looks at one or two of
// them: half the cost of a check. The trust decisions must not change, so the handshake still
// gets exactly the authorities libcurl's defaults give it, the bundle before the directory, but
// a bundle certificate is decoded only when the handshake asks for a certificate of its subject,
// and the index the validity check already built is reused when it read the same bundle.
#pragma once

#include <string>

#include <curl/curl.h>

#include "trust/trust_store.h"

namespace exchange {

// Replaces libcurl's eager load of its default CA bundle by a look-up on demand over the same
// bundle, and gives it its default CA directory as it would itself. known is the store the
// validity check read, or nullptr. Changes nothing, and returns false, when libcurl does not
// use OpenSSL, has no default bundle, or the bundle holds anything this index would not carry
// exactly as OpenSSL loads it; libcurl then loads it as always.
bool trustServerOnDemand(CURL *handle, const credentials::TrustStore *known);

// The same with a given bundle file and directory (empty: none) in place of libcurl's defaults.
bool trustServerOnDemandFrom(CURL *handle, const std::string &bundlePath,
                             const std::string &directory, const credentials::TrustStore *known);

} // namespace exchange
