// What the credentials file holds: the client certificate, its issuing chain and its RSA key,
// the key encrypted under the container's password as a traditional PEM block, which libcurl
// (through OpenSSL) opens with the pass phrase it is given.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/secret.h"
#include "pkcs12/container.h"
#include "x509/certificate.h"

namespace exchange {

// The client certificate's issuing chain, nearest issuer first (see x509/chain.h).
using IssuingChain = std::span<const x509::Certificate *const>;

// The whole file: the certificate's stored DER as a block, then those of its issuing chain (so
// that libcurl sends them too: some authorizers know only the roots), then the key as a PKCS #1
// "RSA PRIVATE KEY" block encrypted with AES-256-CBC under a fresh random IV, its key derived
// from the password by the traditional PEM rule. Fails for a key that is not RSA. A Secret: the
// text holds the key, if encrypted.
common::Result<common::Secret> credentialsPem(const x509::Certificate &client,
                                              const pkcs12::PrivateKey &key,
                                              std::string_view password, IssuingChain chain = {});

} // namespace exchange
