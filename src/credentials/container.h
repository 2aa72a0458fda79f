// Finding, reading and decoding the password-protected PKCS #12 credential container.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "credentials/certificate.h"
#include "credentials/openssl.h"

namespace credentials {

enum class KeyKind { Rsa, Ec };

struct PrivateKey {
    KeyKind Kind = KeyKind::Rsa;
    EvpPkeyPtr Key; // the decoded key; for RSA it re-encodes as PKCS #1
    // For RSA, the PKCS #1 RSAPrivateKey as decoded when it is exactly that encoding (empty
    // otherwise): writing it out needs no encoder, which costs about a millisecond to set up.
    Bytes Pkcs1;
};

struct Credentials {
    PrivateKey Key;
    std::vector<Certificate> Certificates; // container order; the first is the client's
};

// The directory of the running executable, from /proc/self/exe, cleaned lexically; "." when
// the link cannot be read.
std::string dirname();

// A path cleaned lexically: repeated slashes collapsed, "." and ".." elements resolved without
// touching the file system; "/.." stays "/" and an empty result becomes ".".
std::string cleanPath(std::string_view path);

// The container's bytes: first beside the executable, then at the name as given.
Result<Bytes> getPkcs12Data(const std::string &name);

// Decodes the container with the password into the key and the certificates.
Result<Credentials> decodeContainer(der::View data, std::string_view password);

} // namespace credentials
