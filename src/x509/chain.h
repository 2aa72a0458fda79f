// The issuing chain of a certificate among others that came with it, as a TLS client sends it.
#pragma once

#include <span>
#include <vector>

#include "x509/certificate.h"

namespace x509 {

// The certificates of others that issued leaf, nearest first: each an authority (basic
// constraints with CA set), whose subject is the issuer name of the one before, byte for byte,
// and whose key verifies that one's signature. Each appears once; the chain ends at a
// self-issued certificate or where no further issuer is among others. Certificates that are not
// part of the chain are left out.
std::vector<const Certificate *> issuingChain(const Certificate &leaf,
                                              std::span<const Certificate> others);

} // namespace x509
