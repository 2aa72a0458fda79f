// Decoding the password-protected PKCS #12 credential container.
#pragma once

#include <string_view>
#include <vector>

#include "common/error.h"
#include "pkcs12/private_key.h"
#include "x509/certificate.h"

namespace pkcs12 {

struct Credentials {
    PrivateKey Key;
    std::vector<x509::Certificate> Certificates; // container order; the first is the client's
};

// Decodes the container with the password into the key and the certificates.
common::Result<Credentials> decodeContainer(asn1::View data, std::string_view password);

} // namespace pkcs12
