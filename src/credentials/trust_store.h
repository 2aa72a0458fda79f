// The system trust store: the authorities the validity check may accept as direct issuers of
// the client certificate, read from the usual bundle file and certificate directory locations
// (or from SSL_CERT_FILE and SSL_CERT_DIR).
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/error.h"
#include "credentials/certificate.h"

namespace credentials {

struct TrustStore {
    // The DER of every certificate, in the order added. Only the few certificates that could
    // have issued the client certificate are ever looked at again, so they are parsed then.
    std::vector<Bytes> Certificates;
    // Positions in Certificates, in order, keyed by the exact subject name bytes and by the
    // subject key identifier (certificates without one are not in the second index).
    std::unordered_map<std::string, std::vector<std::size_t>> BySubject;
    std::unordered_map<std::string, std::vector<std::size_t>> BySubjectKeyId;
};

// Adds a certificate unless an identical one (same encoding) is already there; returns whether
// it was added.
bool addCertificate(TrustStore &store, const Certificate &certificate);

// The store holds this very certificate (same subject and identical encoding).
bool containsCertificate(const TrustStore &store, const Certificate &certificate);

// Positions of the certificates with this subject name / subject key identifier.
std::span<const std::size_t> findBySubject(const TrustStore &store, der::View subject);
std::span<const std::size_t> findBySubjectKeyId(const TrustStore &store, der::View keyId);

// The DER contents of the PEM blocks of type "CERTIFICATE" without header lines, in file order.
// Blocks of other types, with headers, or with broken Base64 are left out.
std::vector<Bytes> certificateBlocks(std::string_view pem);

inline constexpr const char *LoadFailureText =
    "x509: failed to load system roots and no roots provided";

// Reads the trust store: the first readable bundle file (SSL_CERT_FILE, or the usual
// locations), then the first certificate directory that yields a certificate (SSL_CERT_DIR, or
// the usual locations). Fails with LoadFailureText, followed by "; " and the first reading error
// other than a missing path when there was one, when no certificate was found.
Result<TrustStore> loadTrustStore();

} // namespace credentials
