// The PKCS #8 private-key parser: RSA (PKCS #1 RSAPrivateKey) and elliptic-curve keys (RFC 5915
// ECPrivateKey) on P-224, P-256, P-384 and P-521, turned into OpenSSL keys.
#pragma once

#include "asn1/der.h"
#include "common/error.h"
#include "common/openssl.h"
#include "common/secret.h"

namespace pkcs12 {

enum class KeyKind { Rsa, Ec };

struct PrivateKey {
    KeyKind Kind = KeyKind::Rsa;
    common::EvpPkeyPtr Key; // the decoded key; for RSA it re-encodes as PKCS #1
    // For RSA, the PKCS #1 RSAPrivateKey as decoded when it is exactly that encoding (empty
    // otherwise): writing it out needs no encoder, which costs about a millisecond to set up.
    common::Secret Pkcs1;
};

// Parses a DER PrivateKeyInfo. Messages begin "x509: " (or "asn1: " for a damaged wrapper).
common::Result<PrivateKey> parsePkcs8PrivateKey(asn1::View bytes);

} // namespace pkcs12
