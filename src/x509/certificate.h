// X.509 certificates as the container decoder, the validity check and the report need them.
// Parsing is strict about the encoding (DER only) but reads what real authorities write,
// such as a critical flag stored explicitly as FALSE.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "asn1/der.h"
#include "common/error.h"
#include "x509/algorithm.h"

namespace x509 {

using asn1::Bytes;

// One attribute of a relative distinguished name, as encoded.
struct AttributeTypeAndValue {
    std::string Type;     // dotted OID
    std::uint8_t Tag = 0; // the value's ASN.1 tag (string type)
    asn1::Bytes Value;    // the value's content octets, unconverted
};

struct Name {
    asn1::Bytes Raw;                                      // the whole encoded Name
    std::vector<std::vector<AttributeTypeAndValue>> Rdns; // in encoded order
};

// An instant as written in the certificate, kept in its own zone.
struct Time {
    int Year = 0, Month = 0, Day = 0, Hour = 0, Minute = 0, Second = 0;
    int OffsetSeconds = 0; // the zone written in the certificate (0 for "Z")
    std::int64_t Unix = 0; // seconds since 1970-01-01T00:00:00Z, for comparisons
};

// GeneralName kinds by their context tag number.
enum class GeneralNameKind : std::uint8_t {
    OtherName = 0,
    Rfc822Name = 1,
    DnsName = 2,
    X400Address = 3,
    DirectoryName = 4,
    EdiPartyName = 5,
    Uri = 6,
    IpAddress = 7,
    RegisteredId = 8,
};

struct GeneralName {
    GeneralNameKind Kind = GeneralNameKind::OtherName;
    asn1::Bytes Value; // content octets (text for rfc822Name, dNSName, URI; 4 or 16 bytes for IP)
};

struct GeneralSubtree {
    GeneralName Base; // for iPAddress: address followed by mask (8 or 32 bytes)
};

struct NameConstraints {
    std::vector<GeneralSubtree> Permitted;
    std::vector<GeneralSubtree> Excluded;
};

struct Extension {
    std::string Id; // dotted OID
    bool Critical = false;
    asn1::Bytes Value; // the extnValue octets
};

// Key usage bits, numbered as in the KeyUsage BIT STRING.
namespace keyusage {
inline constexpr unsigned DigitalSignature = 1u << 0;
inline constexpr unsigned KeyCertSign = 1u << 5;
} // namespace keyusage

struct Certificate {
    asn1::Bytes Raw;               // the DER bytes exactly as stored
    asn1::Bytes RawTbsCertificate; // the to-be-signed part, for signature checks
    std::int64_t Version = 0;      // the version field as written (0 when absent)
    asn1::Bytes SerialNumber;      // two's-complement content octets, any size, sign kept
    AlgorithmIdentifier TbsSignatureAlgorithm; // tbsCertificate.signature
    Name Issuer;
    Name Subject;
    Time NotBefore;
    Time NotAfter;
    asn1::Bytes RawSubjectPublicKeyInfo;    // the whole SubjectPublicKeyInfo element
    std::vector<Extension> Extensions;      // in encoded order
    AlgorithmIdentifier SignatureAlgorithm; // the outer signatureAlgorithm
    asn1::Bytes Signature;                  // the signatureValue bits

    // Decoded extensions.
    asn1::Bytes SubjectKeyId;   // empty when absent
    asn1::Bytes AuthorityKeyId; // keyIdentifier of the AKI, empty when absent
    bool HasBasicConstraints = false;
    bool IsCA = false;
    bool HasKeyUsage = false;
    unsigned KeyUsage = 0; // keyusage:: bits
    bool HasExtKeyUsage = false;
    std::vector<std::string> ExtKeyUsage; // dotted OIDs, in encoded order
    bool HasSubjectAltName = false;
    std::vector<GeneralName> SubjectAltNames; // every entry, any kind, in encoded order
    bool HasNameConstraints = false;
    NameConstraints Constraints;
};

// Where an instant (seconds since the epoch, and nanoseconds into that second) falls against a
// certificate's validity period. Both bounds belong to the period; the not-after second is over
// once any part of it has passed.
enum class ValidityPhase { NotYetValid, Valid, Expired };
ValidityPhase validityPhase(const Certificate &certificate, std::int64_t unixSeconds,
                            long nanoseconds);

// Parses exactly one DER certificate (trailing bytes are an error). Messages begin "x509: ".
common::Result<Certificate> parseCertificate(asn1::View bytes);

// Parses a run of concatenated DER certificates (as a certBag value may hold).
common::Result<std::vector<Certificate>> parseCertificates(asn1::View bytes);

// What a store of authorities finds a certificate by: its subject name (the whole encoded Name)
// and its subject key identifier, read straight from an encoding the way parseCertificate reads
// them, without decoding the rest. Whether the whole encoding parses is for parseCertificate to
// say, and only when it matters.
struct IndexKeys {
    asn1::View Subject;
    std::optional<asn1::View> KeyId;
};

// The index keys of one DER certificate; nothing when the fields before them do not read.
std::optional<IndexKeys> readIndexKeys(asn1::View encoding);

} // namespace x509
