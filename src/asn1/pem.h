// PEM text (RFC 7468): scanning a file for its certificate blocks, Base64 decoding, and writing
// blocks, with or without header lines.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "asn1/der.h"
#include "common/secret.h"

namespace asn1 {

// Standard Base64 with padding; blanks and line breaks anywhere are ignored, '=' only at the
// very end. Decodes into out, using scratch for the text without blanks; false when the text
// is not Base64.
bool decodeBase64(std::string_view text, std::string &scratch, asn1::Bytes &out);

// Calls visit(der, base64) for each block of type "CERTIFICATE" without header lines, in file
// order: its DER, valid during the call only, and the Base64 text it came from, a view into
// text. Blocks of other types, with headers, or with broken Base64 are skipped. scratch and der
// are buffers the caller may reuse from file to file.
using CertificateVisit = std::function<void(asn1::View der, std::string_view base64)>;
void forEachCertificateBlock(std::string_view text, std::string &scratch, asn1::Bytes &der,
                             const CertificateVisit &visit);

// The same, but first asks known(base64) about the Base64 text of each such block: true means
// the caller has met that very text decoded before and took the block as it was then, so it is
// not decoded again and visit is not called for it. The blocks found are the same either way,
// since a text decodes the same every time.
using KnownCertificateText = std::function<bool(std::string_view base64)>;
void forEachCertificateBlock(std::string_view text, std::string &scratch, asn1::Bytes &der,
                             const CertificateVisit &visit, const KnownCertificateText &known);

// One PEM block: BEGIN line, header lines followed by an empty line when there are any, Base64
// in lines of 64 characters, END line; every line ends in LF.
std::string pemBlock(std::string_view label, const std::vector<std::string> &headers,
                     std::span<const std::uint8_t> bytes);
// The same block appended to a secret text (the key's), which no block it grows through keeps.
void appendPemBlock(common::Secret &out, std::string_view label,
                    const std::vector<std::string> &headers, std::span<const std::uint8_t> bytes);

} // namespace asn1
