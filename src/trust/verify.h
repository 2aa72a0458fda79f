// The validity check of the client certificate: certification path validation (RFC 5280)
// against the system trust store, with the store's authorities as the only possible issuers,
// server authentication as the required usage and no host name.
#pragma once

#include <cstdint>

#include "common/error.h"
#include "trust/trust_store.h"
#include "x509/certificate.h"

namespace trust {

// Validates the client certificate against the system trust store at the current time. The
// store is loaded at the first call and kept for the life of the process. An issuer that the
// store lacks is not an error: the check then comes down to the certificate's own extensions
// and validity period.
common::Result<void> verify(const x509::Certificate &client);

// The same check against a given store at a given instant (seconds since the epoch, and the
// nanoseconds into that second).
common::Result<void> verifyWith(const x509::Certificate &client, const TrustStore &store,
                                std::int64_t nowUnix, long nowNanoseconds = 0);

} // namespace trust
