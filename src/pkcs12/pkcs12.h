// The password-based primitives of PKCS #12 (RFC 7292): the password as a BMPString, the
// appendix B.2 key derivation over SHA-1, the HMAC-SHA-1 integrity check and the decryption of
// bags sealed with pbeWithSHAAnd3-KeyTripleDES-CBC or pbeWithSHAAnd40BitRC2-CBC.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "asn1/der.h"
#include "common/error.h"
#include "common/secret.h"
#include "x509/algorithm.h"

namespace pkcs12 {

// The most key-derivation rounds a container may ask for, for its MAC or any of its encrypted
// parts. Exporters use 1 to 10,000 (OpenSSL 2048, Windows and NSS 2000, Java 10,000); a count far
// beyond is no protection but a way to keep a core busy for hours. At most ten derivation chains
// run for one container (the MAC, key and IV of two encrypted items and of the key bag), so at
// this cap a whole decode is some 0.4 s of one core of an ordinary machine (0.13 µs a round).
inline constexpr std::int64_t MaxIterations = 300'000;

// Refuses an iteration count above MaxIterations, before any derivation.
common::Result<void> checkIterations(std::int64_t iterations);

// Purposes of the key derivation (the ID byte of appendix B.2).
enum class KeyPurpose : std::uint8_t { Key = 1, Iv = 2, Mac = 3 };

// The password as UTF-16 code units, high byte first, with two zero bytes at the end. Bytes
// that are not valid UTF-8 count as U+FFFD; characters beyond the BMP are refused.
common::Result<common::Secret> bmpString(std::string_view password);

// RFC 7292 appendix B.2 over SHA-1 (u = 20, v = 64). An iteration count below 1 counts as 1.
asn1::Bytes deriveKey(KeyPurpose purpose, asn1::View salt, std::int64_t iterations,
                      asn1::View password, std::size_t size);

// True when HMAC-SHA-1 of the data under the MAC key derived from salt, iterations and password
// equals the expected digest; compared in constant time.
bool macMatches(asn1::View data, asn1::View salt, std::int64_t iterations, asn1::View password,
                asn1::View expected);

// Decrypts data sealed with one of the two PKCS #12 PBE schemes and strips the PKCS #5
// padding. Messages are complete ("pkcs12: ...").
// The plaintext is a Secret: it may be the private key.
common::Result<common::Secret> pbeDecrypt(const x509::AlgorithmIdentifier &algorithm,
                                          asn1::View ciphertext, asn1::View password);

} // namespace pkcs12
