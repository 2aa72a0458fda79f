// The -infocert report: who the client certificate names, who issued it, and when it is valid.
#pragma once

#include <string>

#include "x509/certificate.h"

namespace plugin {

// The report text, every line ended by a newline.
std::string certInfoReport(const x509::Certificate &cert);

// Writes the report to standard output; write errors are ignored.
void showCertInfo(const x509::Certificate &cert);

// The printed name of a signature algorithm ("SHA256-RSA", ...), or "0" when it has none.
std::string signatureAlgorithmName(const x509::AlgorithmIdentifier &algorithm);

// A two's-complement INTEGER's content octets in decimal, with "-" when negative.
std::string integerDecimal(const asn1::Bytes &content);

// The name's common name for the certificate check's line: the last one that reads, in a plain
// string type (its bytes, as the report shows them), or a BMPString or UniversalString decoded
// to UTF-8 (one that does not decode is passed over, as the report passes over both); empty
// when it has none.
std::string commonName(const x509::Name &name);

} // namespace plugin
