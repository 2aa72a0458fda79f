// The object identifiers the checks read or write, dotted, in one table. Everything above the
// DER reader compares identifiers in this form (asn1::readOid gives it).
#pragma once

#include <array>
#include <cstdint>

namespace x509::oid {

// Attribute types of distinguished names.
inline constexpr const char *CommonName = "2.5.4.3";
inline constexpr const char *Country = "2.5.4.6";
inline constexpr const char *State = "2.5.4.8";
inline constexpr const char *Organization = "2.5.4.10";
inline constexpr const char *OrganizationalUnit = "2.5.4.11";

// Certificate extensions.
inline constexpr const char *SubjectKeyId = "2.5.29.14";
inline constexpr const char *KeyUsage = "2.5.29.15";
inline constexpr const char *SubjectAltName = "2.5.29.17";
inline constexpr const char *BasicConstraints = "2.5.29.19";
inline constexpr const char *NameConstraints = "2.5.29.30";
inline constexpr const char *CrlDistributionPoints = "2.5.29.31";
inline constexpr const char *CertificatePolicies = "2.5.29.32";
inline constexpr const char *AuthorityKeyId = "2.5.29.35";
inline constexpr const char *ExtKeyUsage = "2.5.29.37";
inline constexpr const char *AuthorityInfoAccess = "1.3.6.1.5.5.7.1.1";
// SubjectKeyId as the content octets of its encoding, for readers that compare it undecoded.
inline constexpr std::array<std::uint8_t, 3> SubjectKeyIdContent{0x55, 0x1D, 0x0E};

// Extended key usages.
inline constexpr const char *AnyExtKeyUsage = "2.5.29.37.0";
inline constexpr const char *ServerAuth = "1.3.6.1.5.5.7.3.1";
inline constexpr const char *ClientAuth = "1.3.6.1.5.5.7.3.2";
inline constexpr const char *EmailProtection = "1.3.6.1.5.5.7.3.4";
inline constexpr const char *MicrosoftServerGatedCrypto = "1.3.6.1.4.1.311.10.3.3";
inline constexpr const char *NetscapeServerGatedCrypto = "2.16.840.1.113730.4.1";

// Hash functions.
inline constexpr const char *Sha1 = "1.3.14.3.2.26";
inline constexpr const char *Sha224 = "2.16.840.1.101.3.4.2.4";
inline constexpr const char *Sha256 = "2.16.840.1.101.3.4.2.1";
inline constexpr const char *Sha384 = "2.16.840.1.101.3.4.2.2";
inline constexpr const char *Sha512 = "2.16.840.1.101.3.4.2.3";

// Public-key algorithms and the named curves of EC keys.
inline constexpr const char *RsaEncryption = "1.2.840.113549.1.1.1";
inline constexpr const char *EcPublicKey = "1.2.840.10045.2.1";
inline constexpr const char *P224 = "1.3.132.0.33";
inline constexpr const char *P256 = "1.2.840.10045.3.1.7";
inline constexpr const char *P384 = "1.3.132.0.34";
inline constexpr const char *P521 = "1.3.132.0.35";

// Signature algorithms.
inline constexpr const char *Md2WithRsa = "1.2.840.113549.1.1.2";
inline constexpr const char *Md5WithRsa = "1.2.840.113549.1.1.4";
inline constexpr const char *Sha1WithRsa = "1.2.840.113549.1.1.5";
inline constexpr const char *Sha1WithRsaOiw = "1.3.14.3.2.29"; // the older OIW identifier
inline constexpr const char *Sha224WithRsa = "1.2.840.113549.1.1.14";
inline constexpr const char *Sha256WithRsa = "1.2.840.113549.1.1.11";
inline constexpr const char *Sha384WithRsa = "1.2.840.113549.1.1.12";
inline constexpr const char *Sha512WithRsa = "1.2.840.113549.1.1.13";
inline constexpr const char *RsassaPss = "1.2.840.113549.1.1.10";
inline constexpr const char *Mgf1 = "1.2.840.113549.1.1.8"; // PSS mask generation
inline constexpr const char *EcdsaWithSha1 = "1.2.840.10045.4.1";
inline constexpr const char *EcdsaWithSha224 = "1.2.840.10045.4.3.1";
inline constexpr const char *EcdsaWithSha256 = "1.2.840.10045.4.3.2";
inline constexpr const char *EcdsaWithSha384 = "1.2.840.10045.4.3.3";
inline constexpr const char *EcdsaWithSha512 = "1.2.840.10045.4.3.4";
inline constexpr const char *DsaWithSha1 = "1.2.840.10040.4.3";
inline constexpr const char *DsaWithSha224 = "2.16.840.1.101.3.4.3.1";
inline constexpr const char *DsaWithSha256 = "2.16.840.1.101.3.4.3.2";
inline constexpr const char *Ed25519 = "1.3.101.112";
inline constexpr const char *Ed448 = "1.3.101.113";

// PKCS #7 content types and the PKCS #12 bags, certificate type and password-based schemes.
inline constexpr const char *Data = "1.2.840.113549.1.7.1";
inline constexpr const char *EncryptedData = "1.2.840.113549.1.7.6";
inline constexpr const char *ShroudedKeyBag = "1.2.840.113549.1.12.10.1.2";
inline constexpr const char *CertBag = "1.2.840.113549.1.12.10.1.3";
inline constexpr const char *X509Certificate = "1.2.840.113549.1.9.22.1";
inline constexpr const char *PbeSha1TripleDes = "1.2.840.113549.1.12.1.3";
inline constexpr const char *PbeSha1Rc2_40 = "1.2.840.113549.1.12.1.6";

} // namespace x509::oid
