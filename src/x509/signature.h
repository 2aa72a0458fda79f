// Certificate signatures: the signature algorithms known, in one table for the validity check and
// the certificate report, the RSASSA-PSS parameters, and the check of one certificate's signature
// with another's public key, through OpenSSL's EVP interface.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "x509/certificate.h"

namespace x509 {

enum class KeyFamily { Rsa, Ecdsa, Dsa, Ed25519, Ed448 };

// A signature algorithm identified by its OID alone (RSASSA-PSS, whose parameters say the rest,
// is not among them): the key it needs and its digest, for the check, and the name the
// certificate report prints.
struct SignatureAlgorithm {
    std::string_view Id;
    KeyFamily Family;
    const char *Digest;     // OpenSSL's name; nullptr for EdDSA, which hashes the message itself
    const char *ReportName; // nullptr: the report has no name for it
    bool Accepted;          // false for MD2 and MD5, which are never accepted
};

// The table's row for the OID, or nullptr.
const SignatureAlgorithm *findSignatureAlgorithm(std::string_view id);

// A hash in RSASSA-PSS parameters: one of SHA-1 and the SHA-2 family.
struct PssHash {
    std::string_view Id; // its OID
    const char *Digest;  // OpenSSL's name
    // Written out with NULL parameters, as RFC 4055 has it, rather than left to its default or
    // written with parameters of another kind.
    bool WrittenWithNull = false;
};

// RSASSA-PSS parameters (RFC 4055): hash, mask generation with MGF1, salt length, trailer 1;
// each has a default (SHA-1, MGF1 with SHA-1, 20, 1).
struct PssParameters {
    PssHash Hash;
    PssHash MaskHash; // MGF1's
    std::int64_t SaltLength = 20;
    bool SaltWritten = false;
};

// Reads the parameters' DER element strictly: nothing when they are absent, malformed, name a hash
// other than SHA-1 or SHA-2, a mask generation other than MGF1, a salt length outside 0..4096 or a
// trailer other than 1.
std::optional<PssParameters> readPssParameters(const std::optional<asn1::Bytes> &parameters);

// The issuer's key verifies the certificate's signature, with an algorithm we accept: RSA
// (PKCS #1 v1.5 with SHA-1 or SHA-2, or PSS), ECDSA and DSA with SHA-1 or SHA-2, Ed25519 and
// Ed448. MD2 and MD5 signatures are never accepted.
bool signedBy(const Certificate &certificate, const Certificate &issuer);

} // namespace x509
