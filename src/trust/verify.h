// The screening of the client certificate before it is used: certification path validation
// (RFC 5280) against the system trust store, with the store's authorities as the only possible
// issuers, server authentication as the required usage and no host name; and, when the store
// lacks its issuer, no more than its own extensions and validity period.
#pragma once

#include <cstdint>

#include "common/error.h"
#include "trust/trust_store.h"
#include "x509/certificate.h"

namespace trust {

// Screens the client certificate against the system trust store at the current time. The store
// is loaded at the first call and kept for the life of the process.
// The unknown-issuer rule: an issuer that the store lacks is no refusal. A taxpayer's ICP-Brasil
// authority is rarely in a system store, so the screening then comes down to the certificate's
// own critical extensions and validity period, and passes when those do; the authorizer judges
// the chain in the handshake. Only an issuer the store holds is checked as an anchor (signature,
// name, validity, name constraints, usage).
common::Result<void> screenClientCertificate(const x509::Certificate &client);

// The same screening against a given store at a given instant (seconds since the epoch, and the
// nanoseconds into that second).
common::Result<void> screenClientCertificateWith(const x509::Certificate &client,
                                                 const TrustStore &store, std::int64_t nowUnix,
                                                 long nowNanoseconds = 0);

} // namespace trust
