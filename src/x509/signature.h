// Certificate signatures: which signature algorithms are accepted and the check of one
// certificate's signature with another's public key, through OpenSSL's EVP interface.
#pragma once

#include "x509/certificate.h"

namespace x509 {

// The issuer's key verifies the certificate's signature, with an algorithm we accept: RSA
// (PKCS #1 v1.5 with SHA-1 or SHA-2, or PSS), ECDSA and DSA with SHA-1 or SHA-2, Ed25519 and
// Ed448. MD2 and MD5 signatures are never accepted.
bool signedBy(const Certificate &certificate, const Certificate &issuer);

} // namespace x509
