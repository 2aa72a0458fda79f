// The system trust store: the authorities the validity check may accept as direct issuers of
// the client certificate, read from the usual bundle file and certificate directory locations
// (or from SSL_CERT_FILE and SSL_CERT_DIR). Certificates are indexed by their subject name and
// subject key identifier and kept undecoded until someone asks for them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "x509/certificate.h"

namespace trust {

// One certificate of the store. A store holds some hundred authorities of which one or two are
// ever looked at again, so a certificate is kept as found and parsed only when it is a
// candidate issuer; the loader reads just its index keys, to find it by.
struct StoredCertificate {
    asn1::Bytes Der;               // the encoding, when it is held here
    std::string_view Base64;       // else the Base64 text of its PEM block, in TrustStore::Sources
    std::uint64_t SubjectHash = 0; // hash of the exact subject name bytes
    std::uint64_t KeyIdHash = 0;   // hash of the subject key identifier, when it has one
    bool HasKeyId = false;
};

struct TrustStore {
    std::vector<StoredCertificate> Certificates;      // in the order added
    std::vector<std::shared_ptr<const void>> Sources; // the mapped files Base64 texts are in
};

// The DER of a stored certificate.
asn1::Bytes encodingOf(const StoredCertificate &stored);

// The store holds this very certificate (same subject and identical encoding).
bool containsCertificate(const TrustStore &store, const x509::Certificate &certificate);

// The store certificates that may have issued the given one, parsed, in store order: those
// whose subject key identifier equals its authority key identifier or, when that gives none,
// those whose subject name equals its issuer name byte for byte. An entry that does not parse
// is no certificate and is left out.
std::vector<x509::Certificate> issuerCandidates(const TrustStore &store,
                                                const x509::Certificate &certificate);

inline constexpr const char *LoadFailureText =
    "x509: failed to load system roots and no roots provided";

// Reads a trust store: the first readable bundle file of the list, then the first directory
// of the list that yields a certificate. Fails with LoadFailureText, followed by "; " and the
// first reading error other than a missing path when there was one, when no certificate was
// found.
common::Result<TrustStore> loadTrustStoreFrom(const std::vector<std::string> &bundleFiles,
                                              const std::vector<std::string> &directories);

// loadTrustStoreFrom with SSL_CERT_FILE and SSL_CERT_DIR when they are set and not empty, else
// with the locations the distributions use.
common::Result<TrustStore> loadTrustStore();

// The system trust store as loadTrustStore reads it, loaded at the first call and kept for the
// life of the process.
const common::Result<TrustStore> &systemTrustStore();

} // namespace trust
