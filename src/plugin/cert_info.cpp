/*
 * Turns a parsed certificate into a fixed-layout text report and writes it to standard output.
 * certInfoReport gathers the subject's and the issuer's attributes through nameFields, then
 * appends three ruled sections to one string, with small helpers turning the version, serial
 * number, algorithm and dates into text. commonName walks a name by itself instead of using
 * nameFields, because it also decodes the wide string types that the report skips. No state is
 * kept between calls.
 */
#include "plugin/cert_info.h"

#include <cstdio>
#include <limits>
#include <memory>
#include <string_view>

#include <openssl/bn.h>
#include <openssl/crypto.h>

#include "common/owned.h"
#include "common/text.h"
#include "x509/oids.h"
#include "x509/signature.h"

namespace plugin {

using namespace x509;
namespace {

namespace tag = asn1::tag;

constexpr std::string_view Rule =
    "+------------------------------------------------------------+\n";
// The labels are padded to one width so that the colons line up; the labels written inline in
// certInfoReport keep to the same width.
constexpr std::string_view CountryLabel = " Country              (C): ";
constexpr std::string_view OrganizationLabel = " Organization         (O): ";
constexpr std::string_view StateLabel = " State               (ST): ";
constexpr std::string_view UnitLabel = " Organizational Unit (OU): ";
constexpr std::string_view CommonNameLabel = " Common Name         (CN): ";
constexpr std::string_view EmailLabel = " Email                   : ";
constexpr std::string_view NotFound = "NOT FOUND IN CERTIFICATE";

// The attributes of one name, sorted by type. The lists keep repeated values in the order they are
// met, while CommonName has room for one, so a later common name replaces an earlier one.
struct NameFields {
    std::vector<std::string> Country, Organization, State, Unit;
    std::string CommonName;
};

// Only the plain string types are shown, taken as their bytes; BMPString and the rest are
// passed over as if the attribute were absent.
bool shownStringType(std::uint8_t t) {
    return t == tag::Utf8String || t == tag::PrintableString || t == tag::Ia5String ||
           t == tag::T61String || t == tag::NumericString;
}

NameFields nameFields(const Name &name) {
    NameFields fields;
    for (const auto &rdn : name.Rdns) {
        for (const auto &attribute : rdn) {
            // Skipping leaves the fields as they are, so a common name in an unshown type does not
            // clear one found earlier.
            if (!shownStringType(attribute.Tag))
                continue;
            std::string value(attribute.Value.begin(), attribute.Value.end());
            if (attribute.Type == oid::Country)
                fields.Country.push_back(std::move(value));
            else if (attribute.Type == oid::Organization)
                fields.Organization.push_back(std::move(value));
            else if (attribute.Type == oid::State)
                fields.State.push_back(std::move(value));
            else if (attribute.Type == oid::OrganizationalUnit)
                fields.Unit.push_back(std::move(value));
            else if (attribute.Type == oid::CommonName)
                fields.CommonName = std::move(value);
        }
    }
    return fields;
}

void line(std::string &out, std::string_view label, std::string_view value) {
    out.append(label);
    out.append(value);
    out.push_back('\n');
}

void firstOrNotFound(std::string &out, std::string_view label,
                     const std::vector<std::string> &values) {
    line(out, label, values.empty() ? NotFound : std::string_view(values.front()));
}

// Month and day are printed without padding, hour and minute with two digits, and seconds are left
// out: 7 March 2024 at 09:05:30 reads "2024-3-7 09:05".
std::string dateText(const Time &t) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%d-%d %02d:%02d", t.Year, t.Month, t.Day, t.Hour,
                  t.Minute);
    return buf;
}

// The encoded version counts from zero, so a v3 certificate holds 2 and prints "3". For the
// largest int64 the addition would overflow, which is undefined for signed integers, so that sum
// is given as a literal.
std::string versionText(std::int64_t field) {
    if (field == std::numeric_limits<std::int64_t>::max())
        return "9223372036854775808";
    return std::to_string(field + 1);
}

// An RSASSA-PSS signature has a name only when its hash, MGF1 over the same hash (each with NULL
// parameters) and the salt length that matches the hash are all written out.
const char *pssName(const std::optional<Bytes> &parameters) {
    const auto pss = readPssParameters(parameters);
    if (!pss || !pss->Hash.WrittenWithNull || !pss->MaskHash.WrittenWithNull || !pss->SaltWritten ||
        pss->MaskHash.Id != pss->Hash.Id)
        return nullptr;
    struct Row {
        const char *Hash;
        std::int64_t Salt;
        const char *Name;
    };
    static const Row rows[] = {
        {oid::Sha256, 32, "SHA256-RSAPSS"},
        {oid::Sha384, 48, "SHA384-RSAPSS"},
        {oid::Sha512, 64, "SHA512-RSAPSS"},
    };
    // Hash and salt length must match in the same row: SHA-256 with a 32-byte salt is named,
    // SHA-256 with a 20-byte salt falls through to nullptr and is reported as "0".
    for (const auto &row : rows) {
        if (pss->Hash.Id == row.Hash && pss->SaltLength == row.Salt)
            return row.Name;
    }
    return nullptr;
}

} // namespace

// The RSASSA-PSS identifier alone does not tell the hash, so its name comes from the parameters;
// other algorithms are looked up by identifier alone. A null name from either path becomes "0".
std::string signatureAlgorithmName(const AlgorithmIdentifier &algorithm) {
    const char *name = nullptr;
    if (algorithm.Algorithm == oid::RsassaPss) {
        name = pssName(algorithm.Parameters);
    } else if (const SignatureAlgorithm *known = findSignatureAlgorithm(algorithm.Algorithm)) {
        name = known->ReportName;
    }
    return name != nullptr ? name : "0";
}

std::string integerDecimal(const Bytes &content) {
    if (content.empty())
        return "0";
    // The top bit of the first octet is the sign, which is why a positive value such as 128 is
    // encoded with a leading zero octet, 00 80.
    const bool negative = content.front() & 0x80;
    Bytes magnitude = content;
    if (negative) {
        // Two's complement: invert and add one to get the magnitude.
        for (auto &b : magnitude)
            b = static_cast<std::uint8_t>(~b);
        // Adds one from the last octet, carrying on only while an octet wraps to zero. FF 00
        // inverts to 00 FF and becomes 01 00, so the result is -256. The carry cannot run off the
        // front: the first octet had its top bit set, so it inverts to at most 0x7f.
        for (auto it = magnitude.rbegin(); it != magnitude.rend(); ++it) {
            if (++*it != 0)
                break;
        }
    }
    // BN_bin2bn reads unsigned big-endian octets, so it is given the magnitude and the sign is set
    // separately afterwards.
    common::Owned<BIGNUM, BN_free> bn(
        BN_bin2bn(magnitude.data(), static_cast<int>(magnitude.size()), nullptr));
    if (!bn)
        return "0";
    BN_set_negative(bn.get(), negative ? 1 : 0);
    char *text = BN_bn2dec(bn.get());
    if (text == nullptr)
        return "0";
    // BN_bn2dec allocates the text for its caller, so it is copied and then released with
    // OPENSSL_free.
    std::string out(text);
    OPENSSL_free(text);
    return out;
}

std::string commonName(const Name &name) {
    std::string found;
    for (const auto &rdn : name.Rdns) {
        for (const auto &attribute : rdn) {
            if (attribute.Type != oid::CommonName)
                continue;
            if (shownStringType(attribute.Tag)) {
                found.assign(attribute.Value.begin(), attribute.Value.end());
                continue;
            }
            // Octets per character for the wide string types; 0 marks a type that is not read at
            // all.
            const std::size_t width = attribute.Tag == tag::BmpString         ? 2
                                      : attribute.Tag == tag::UniversalString ? 4
                                                                              : 0;
            if (width == 0)
                continue;
            // Assigned only on success, so a wide common name that fails to decode leaves an
            // earlier readable one as the result.
            if (auto decoded = common::utf8FromBigEndianUnits(attribute.Value, width))
                found = *std::move(decoded);
        }
    }
    return found;
}

std::string certInfoReport(const Certificate &cert) {
    const NameFields subject = nameFields(cert.Subject);
    const NameFields issuer = nameFields(cert.Issuer);
    std::string out;

    out.append(Rule);
    out.append(" Subject Name\n");
    out.append(Rule);
    // Each subject value gets its own line, and an attribute the subject lacks gets none. The
    // issuer section below differs: it prints the first value only, or the not-found text.
    for (const auto &value : subject.Country)
        line(out, CountryLabel, value);
    for (const auto &value : subject.Organization)
        line(out, OrganizationLabel, value);
    for (const auto &value : subject.State)
        line(out, StateLabel, value);
    for (const auto &value : subject.Unit)
        line(out, UnitLabel, value);
    // This line is written even when there is no common name; its value is then empty.
    line(out, CommonNameLabel, subject.CommonName);
    // Email lines come from the rfc822Name entries among the alternative names; an email attribute
    // inside the subject itself is not collected by nameFields.
    for (const auto &name : cert.SubjectAltNames) {
        if (name.Kind != GeneralNameKind::Rfc822Name)
            continue;
        line(out, EmailLabel, std::string(name.Value.begin(), name.Value.end()));
    }

    out.append(Rule);
    out.append(" Issuer Name\n");
    out.append(Rule);
    // The issuer's state is collected by nameFields too, but has no line in this section.
    firstOrNotFound(out, CountryLabel, issuer.Country);
    firstOrNotFound(out, OrganizationLabel, issuer.Organization);
    firstOrNotFound(out, UnitLabel, issuer.Unit);
    line(out, CommonNameLabel, issuer.CommonName);

    out.append(Rule);
    out.append(" Issued Certificate\n");
    out.append(Rule);
    line(out, " Version                 : ", versionText(cert.Version));
    line(out, " Serial Number           : ", integerDecimal(cert.SerialNumber));
    line(out, " SigAlgName              : ", signatureAlgorithmName(cert.TbsSignatureAlgorithm));
    line(out, " Not Valid Before        : ", dateText(cert.NotBefore));
    // "Valide" is the report's fixed spelling, which readers of the report already match on.
    line(out, " Not Valide After        : ", dateText(cert.NotAfter));
    out.append(Rule);
    return out;
}

void showCertInfo(const Certificate &cert) {
    // The report is complete before any of it is written, and it is written by length, so a NUL
    // octet inside a name does not cut it short.
    const std::string report = certInfoReport(cert);
    (void)std::fwrite(report.data(), 1, report.size(), stdout);
    (void)std::fflush(stdout);
}

} // namespace plugin
