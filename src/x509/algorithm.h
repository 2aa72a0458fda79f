// AlgorithmIdentifier (RFC 5280 4.1.1.2): an OID and its optional parameters, as certificates,
// PKCS #8 keys and PKCS #12 containers all write it.
#pragma once

#include <optional>
#include <string>

#include "asn1/der.h"
#include "common/error.h"

namespace x509 {

using asn1::Bytes;

struct AlgorithmIdentifier {
    std::string Algorithm;                 // dotted OID
    std::optional<asn1::Bytes> Parameters; // the whole DER element of the parameters, when present
};

// What an AlgorithmIdentifier may hold after its parameters. Certificates are read strictly:
// nothing. The PKCS #8 and PKCS #12 wrappers are read as OpenSSL reads them: further elements are
// passed over.
enum class AfterParameters { Refused, Ignored };

// Reads an AlgorithmIdentifier SEQUENCE. The cursor moves past it only when it reads; errors are
// the DER reader's ("asn1: ...").
common::Result<AlgorithmIdentifier> readAlgorithmIdentifier(asn1::Cursor &cursor,
                                                            AfterParameters after);

} // namespace x509
