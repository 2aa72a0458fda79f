/*
 * Checks the text report on a certificate against exact expected output. The tests describe a
 * certificate in a CertSpec, have it built and parsed, and compare what certInfoReport returns:
 * first the whole report, then single sections and single lines through two parameterised suites
 * whose cases edit a default specification. reportOf carries the path from specification to text,
 * and section cuts one titled block out of it. The case tables use helpers and constants that have
 * to be defined above them.
 */
#include <gtest/gtest.h>

#include <functional>

#include "fixtures/certs.h"
#include "fixtures/der_writer.h"
#include "plugin/cert_info.h"
#include "x509/oids.h"

using namespace fixtures;
using plugin::certInfoReport;
using x509::parseCertificate;
namespace ids = x509::oid;

namespace {

// ASN.1 string tags for the name attributes, given explicitly because the report prints Printable
// and Utf8 values but passes over Bmp ones.
constexpr std::uint8_t Printable = 0x13;
constexpr std::uint8_t Utf8 = 0x0C;
constexpr std::uint8_t Bmp = 0x1E;
constexpr const char *Email = "1.2.840.113549.1.9.1";

// Uses EXPECT because ASSERT works only in a function returning void. On a parse failure the error
// text is logged and an empty string comes back, so the caller's comparison fails too and no
// missing certificate is read.
std::string reportOf(const CertSpec &wanted) {
    auto cert = parseCertificate(makeCert(wanted).Der);
    EXPECT_TRUE(cert.has_value()) << cert.error().text;
    return cert ? certInfoReport(*cert) : std::string();
}

TEST(CertInfoReport, WorkedExample) {
    // The authority has a state but no organisation. The issuer section below has no line for the
    // state and says NOT FOUND for the organisation.
    auto ca = makeCa({{ids::Country, "BR", Printable},
                      {ids::State, "RJ", Utf8},
                      {ids::OrganizationalUnit, "Autoridade Certificadora Exemplo", Utf8},
                      {ids::CommonName, "AC EXEMPLO DE TESTES", Utf8}});
    CertSpec wanted;
    wanted.Subject = {{ids::Country, "BR", Printable},
                      {ids::Organization, "EMPRESA EXEMPLO LTDA", Utf8},
                      {ids::State, "SP", Utf8},
                      {ids::OrganizationalUnit, "Certificado Digital A1", Utf8},
                      {ids::OrganizationalUnit, "Emitido para Testes", Utf8},
                      {ids::CommonName, "EMPRESA EXEMPLO LTDA:00000000000000", Utf8}};
    wanted.IssuedBy = ca.asIssuer();
    wanted.Version = 2;
    wanted.Serial = fromHex("01E240");
    wanted.Signature = SigAlg::Sha256Rsa;
    // Printed as 2024-3-5 09:07: month and day without padding, hour and minute with two digits,
    // the seconds dropped.
    wanted.RawNotBefore = utcTime("240305090730Z");
    wanted.RawNotAfter = utcTime("250305090730Z");
    wanted.KeyUsage = x509::keyusage::DigitalSignature;
    wanted.ExtKeyUsage = {ids::ClientAuth};

    EXPECT_EQ(reportOf(wanted), "+------------------------------------------------------------+\n"
                                " Subject Name\n"
                                "+------------------------------------------------------------+\n"
                                " Country              (C): BR\n"
                                " Organization         (O): EMPRESA EXEMPLO LTDA\n"
                                " State               (ST): SP\n"
                                " Organizational Unit (OU): Certificado Digital A1\n"
                                " Organizational Unit (OU): Emitido para Testes\n"
                                " Common Name         (CN): EMPRESA EXEMPLO LTDA:00000000000000\n"
                                "+------------------------------------------------------------+\n"
                                " Issuer Name\n"
                                "+------------------------------------------------------------+\n"
                                " Country              (C): BR\n"
                                " Organization         (O): NOT FOUND IN CERTIFICATE\n"
                                " Organizational Unit (OU): Autoridade Certificadora Exemplo\n"
                                " Common Name         (CN): AC EXEMPLO DE TESTES\n"
                                "+------------------------------------------------------------+\n"
                                " Issued Certificate\n"
                                "+------------------------------------------------------------+\n"
                                " Version                 : 3\n"
                                " Serial Number           : 123456\n"
                                " SigAlgName              : SHA256-RSA\n"
                                " Not Valid Before        : 2024-3-5 09:07\n"
                                " Not Valide After        : 2025-3-5 09:07\n"
                                "+------------------------------------------------------------+\n");
}

TEST(CertInfoReport, ShowCertInfoWritesTheReportToStandardOutput) {
    auto cert = parseCertificate(makeCert().Der);
    ASSERT_TRUE(cert.has_value());
    // Capture starts after parsing, so showCertInfo's output alone is compared. Fetching the text
    // below also ends the capture.
    testing::internal::CaptureStdout();
    plugin::showCertInfo(*cert);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), certInfoReport(*cert));
}

// The lines between the rule under a section's title and the next rule.
std::vector<std::string> section(const std::string &report, const std::string &title) {
    std::vector<std::string> lines;
    std::size_t at = 0;
    // Relies on the last line, like the others, ending in a line feed, as at moves to one past the
    // feed found. The feeds themselves are not kept.
    while (at < report.size()) {
        const std::size_t end = report.find('\n', at);
        lines.push_back(report.substr(at, end - at));
        at = end + 1;
    }
    std::vector<std::string> out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i] != " " + title)
            continue;
        // Starts past the title and the rule under it and stops at the next rule, known by its
        // leading plus sign. With the title at index 1, lines from index 3 on are taken. A title
        // that does not occur gives an empty list.
        for (std::size_t j = i + 2; j < lines.size() && lines[j][0] != '+'; ++j)
            out.push_back(lines[j]);
    }
    return out;
}

// edit changes a default specification in the respects the case is about. lines holds the whole
// expected section, so an extra line fails as much as a missing one.
struct SectionCase {
    const char *name;
    std::function<void(CertSpec &)> edit;
    const char *title;
    std::vector<std::string> lines;
};

class CertInfoSection : public ::testing::TestWithParam<SectionCase> {};

TEST_P(CertInfoSection, PrintsTheSection) {
    CertSpec wanted;
    GetParam().edit(wanted);
    EXPECT_EQ(section(reportOf(wanted), GetParam().title), GetParam().lines);
}

// Turns a braced list into a NameSpec value. From here on the name finds this function before the
// type, so NameSpec({...}) in the cases below is a call whose list initialises the parameter.
NameSpec NameSpec(NameSpec name) {
    return name;
}

const SectionCase sectionCases[] = {
    {"subject with only a common name",
     [](CertSpec &s) {
         // A subject without country, organisation, state or unit has no line for them, unlike the
         // issuer, whose gaps are spelled out.
         s.Subject = {{ids::CommonName, "only", Utf8}};
     },
     "Subject Name",
     {" Common Name         (CN): only"}},
    {"subject in reverse order",
     [](CertSpec &s) {
         // Lines come out in a fixed order of attribute types, whatever the order in the
         // certificate.
         s.Subject = {{ids::CommonName, "cn", Utf8},
                      {ids::OrganizationalUnit, "ou", Utf8},
                      {ids::Organization, "o", Utf8},
                      {ids::Country, "BR", Printable}};
     },
     "Subject Name",
     {" Country              (C): BR", " Organization         (O): o",
      " Organizational Unit (OU): ou", " Common Name         (CN): cn"}},
    {"subject lists keep certificate order, last common name wins",
     [](CertSpec &s) {
         // Values of one type keep their order, B before A and BR before PT, without sorting. The
         // common name is the exception: it has one line, and the last value replaces the earlier
         // one.
         s.Subject = {{ids::CommonName, "first", Utf8},  {ids::OrganizationalUnit, "B", Utf8},
                      {ids::State, "SP", Utf8},          {ids::OrganizationalUnit, "A", Utf8},
                      {ids::CommonName, "second", Utf8}, {ids::Country, "BR", Printable},
                      {ids::Country, "PT", Printable}};
     },
     "Subject Name",
     {" Country              (C): BR", " Country              (C): PT",
      " State               (ST): SP", " Organizational Unit (OU): B",
      " Organizational Unit (OU): A", " Common Name         (CN): second"}},
    {"string types shown as bytes, others passed over",
     [](CertSpec &s) {
         // Tags 0x16, 0x14 and 0x12 are IA5String, T61String and NumericString, whose bytes are
         // printed unchanged, 0xE3 included. BMPString, UniversalString (0x1C) and OCTET STRING
         // (0x04) give no line.
         s.Subject = {
             {ids::Organization, "ia5", 0x16},         {ids::Organization, "t61 S\xE3o", 0x14},
             {ids::Organization, "123", 0x12},         {ids::Organization, "bmp", Bmp},
             {ids::Organization, "univ", 0x1C},        {ids::OrganizationalUnit, "oct", 0x04},
             {ids::CommonName, "printable", Printable}};
     },
     "Subject Name",
     {" Organization         (O): ia5", " Organization         (O): t61 S\xE3o",
      " Organization         (O): 123", " Common Name         (CN): printable"}},
    {"wide common names passed over, as the other wide strings",
     [](CertSpec &s) {
         // The BMPString comes last, so it would win if it counted; plain stays because a value
         // passed over does not replace it.
         s.Subject = {{ids::CommonName, "plain", Utf8}, {ids::CommonName, "bmp", Bmp}};
     },
     "Subject Name",
     {" Common Name         (CN): plain"}},
    {"subject without a common name",
     [](CertSpec &s) {
         // The common name's line is printed even without a value.
         s.Subject = {{ids::Organization, "o", Utf8}};
     },
     "Subject Name",
     {" Organization         (O): o", " Common Name         (CN): "}},
    {"e-mail only from the alternative name",
     [](CertSpec &s) {
         // The address in the name gives no line. Of the alternative names the two e-mail entries
         // do, in their order, while the DNS name and the other name between them are skipped.
         s.Subject = {{ids::CommonName, "cn", Utf8}, {Email, "name@x.br", 0x16}};
         s.SubjectAltNames = {emailName("a@x.br"), dnsName("x.br"), otherName("2.16.76.1.3.1", "0"),
                              emailName("b@x.br")};
     },
     "Subject Name",
     {" Common Name         (CN): cn", " Email                   : a@x.br",
      " Email                   : b@x.br"}},
    {"issuer with only a common name",
     [](CertSpec &s) {
         // The issuer section keeps its four lines whatever is missing, so three of them say NOT
         // FOUND here.
         s.IssuerName = NameSpec({{ids::CommonName, "CA", Utf8}});
     },
     "Issuer Name",
     {" Country              (C): NOT FOUND IN CERTIFICATE",
      " Organization         (O): NOT FOUND IN CERTIFICATE",
      " Organizational Unit (OU): NOT FOUND IN CERTIFICATE", " Common Name         (CN): CA"}},
    {"issuer shows first values, no state, no e-mail",
     [](CertSpec &s) {
         // Unlike the subject, the issuer shows one value per type and takes the first: BR, O1 and
         // first. A missing common name is left blank and not reported as not found.
         s.IssuerName = NameSpec({{ids::OrganizationalUnit, "first", Utf8},
                                  {ids::State, "RJ", Utf8},
                                  {ids::Country, "BR", Printable},
                                  {Email, "ca@x.br", 0x16},
                                  {ids::Organization, "O1", Utf8},
                                  {ids::Organization, "O2", Utf8},
                                  {ids::Country, "PT", Printable},
                                  {ids::OrganizationalUnit, "second", Utf8}});
     },
     "Issuer Name",
     {" Country              (C): BR", " Organization         (O): O1",
      " Organizational Unit (OU): first", " Common Name         (CN): "}},
    {"issuer BMPString organization is not found",
     [](CertSpec &s) {
         // A BMPString organisation counts as absent. The common name takes the last value, b,
         // although the other types take the first.
         s.IssuerName = NameSpec({{ids::Country, "BR", Printable},
                                  {ids::Organization, "bmp", Bmp},
                                  {ids::OrganizationalUnit, "u", Utf8},
                                  {ids::CommonName, "a", Utf8},
                                  {ids::CommonName, "b", Utf8}});
     },
     "Issuer Name",
     {" Country              (C): BR", " Organization         (O): NOT FOUND IN CERTIFICATE",
      " Organizational Unit (OU): u", " Common Name         (CN): b"}},
};

INSTANTIATE_TEST_SUITE_P(Cases, CertInfoSection, ::testing::ValuesIn(sectionCases),
                         [](const auto &info) {
                             // GoogleTest wants letters, digits and underscores in a test name and
                             // no duplicates, so two case names must still differ after this
                             // replacement: "e-mail only" starts as e_mail_only.
                             std::string n = info.param.name;
                             // The cast below is needed because isalnum is undefined for the
                             // negative values a plain char can hold.
                             for (auto &ch : n)
                                 if (!isalnum(static_cast<unsigned char>(ch)))
                                     ch = '_';
                             return n;
                         });

// One line of the "Issued Certificate" section.
struct LineCase {
    const char *name;
    std::function<void(CertSpec &)> edit;
    std::string line;
};

class CertInfoLine : public ::testing::TestWithParam<LineCase> {};

TEST_P(CertInfoLine, PrintsTheLine) {
    CertSpec wanted;
    GetParam().edit(wanted);
    const auto lines = section(reportOf(wanted), "Issued Certificate");
    // The label column is 27 characters wide, colon and following space included. Searching by
    // label alone makes a wrong value show up as two differing lines and not as a line that was
    // not found.
    const std::string label = GetParam().line.substr(0, 27);
    auto found = std::find_if(lines.begin(), lines.end(),
                              [&](const std::string &l) { return l.rfind(label, 0) == 0; });
    ASSERT_NE(found, lines.end());
    EXPECT_EQ(*found, GetParam().line);
}

// Replaces the whole AlgorithmIdentifier, so a case can name an algorithm such as DSA without a
// key for it. The lambda keeps its own copy of the bytes, because the parameter is gone when the
// case runs.
std::function<void(CertSpec &)> algorithm(Bytes identifier) {
    return [identifier](CertSpec &s) { s.RawSignatureAlgorithm = identifier; };
}

// RSASSA-PSS parameters from their parts; an empty part is left out.
Bytes pss(Bytes hash, Bytes mgf, Bytes salt, Bytes trailer = {}) {
    // Parts go in under context tags 0 to 3, in that order. pss({}, mgf1Sha256, integer(32))
    // writes tags 1 and 2 alone and so leaves the hash at its default, SHA-1.
    std::vector<Bytes> fields;
    if (!hash.empty())
        fields.push_back(explicitTag(0, hash));
    if (!mgf.empty())
        fields.push_back(explicitTag(1, mgf));
    if (!salt.empty())
        fields.push_back(explicitTag(2, salt));
    if (!trailer.empty())
        fields.push_back(explicitTag(3, trailer));
    return seq({oid("1.2.840.113549.1.1.10"), seq(fields)});
}

const char *const Sha256 = "2.16.840.1.101.3.4.2.1";
// SHA-256 with its NULL written out, the form the report wants before it prints a PSS name. This
// and the next constant must stay above lineCases, which uses them while it is initialised at
// start-up.
const Bytes sha256Null = seq({oid(Sha256), null()});
const Bytes mgf1Sha256 = seq({oid("1.2.840.113549.1.1.8"), sha256Null});

// The version printed is the field plus one, or 1 when it is absent. Serial numbers are signed
// two's complement: FE1DC0 is 16653760 - 16777216 = -123456, 80 is -128, and FF followed by
// sixteen zero bytes is minus 2 to the power 128, too large for a 64-bit integer. SigAlgName is 0
// for an algorithm or a set of parameters the report has no name for.
const LineCase lineCases[] = {
    {"version absent", [](CertSpec &s) { s.Version.reset(); }, " Version                 : 1"},
    {"version field 0", [](CertSpec &s) { s.Version = 0; }, " Version                 : 1"},
    {"version field 5", [](CertSpec &s) { s.Version = 5; }, " Version                 : 6"},
    {"serial 01E240", [](CertSpec &s) { s.Serial = fromHex("01E240"); },
     " Serial Number           : 123456"},
    {"serial -123456", [](CertSpec &s) { s.Serial = fromHex("FE1DC0"); },
     " Serial Number           : -123456"},
    {"serial -128", [](CertSpec &s) { s.Serial = fromHex("80"); },
     " Serial Number           : -128"},
    {"serial zero", [](CertSpec &s) { s.Serial = fromHex("00"); }, " Serial Number           : 0"},
    {"serial of 20 bytes",
     [](CertSpec &s) { s.Serial = fromHex("7FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"); },
     " Serial Number           : 730750818665451459101842416358141509827966271487"},
    {"negative serial of 17 bytes",
     [](CertSpec &s) { s.Serial = fromHex("FF00000000000000000000000000000000"); },
     " Serial Number           : -340282366920938463463374607431768211456"},
    {"SHA1-RSA", [](CertSpec &s) { s.Signature = SigAlg::Sha1Rsa; },
     " SigAlgName              : SHA1-RSA"},
    {"SHA1-RSA old identifier", algorithm(seq({oid("1.3.14.3.2.29"), null()})),
     " SigAlgName              : SHA1-RSA"},
    {"MD5-RSA", [](CertSpec &s) { s.Signature = SigAlg::Md5Rsa; },
     " SigAlgName              : MD5-RSA"},
    {"SHA512-RSA", [](CertSpec &s) { s.Signature = SigAlg::Sha512Rsa; },
     " SigAlgName              : SHA512-RSA"},
    {"parameters of other algorithms not looked at",
     algorithm(seq({oid("1.2.840.113549.1.1.12"), octets("x")})),
     " SigAlgName              : SHA384-RSA"},
    {"DSA-SHA256", algorithm(seq({oid("2.16.840.1.101.3.4.3.2")})),
     " SigAlgName              : DSA-SHA256"},
    {"ECDSA-SHA384",
     [](CertSpec &s) {
         // The specification holds a bare pointer that is used after this lambda returns, so the
         // key has to live on. Being static, it is also made just once.
         static auto key = ecKey();
         s.Key = key.get();
         s.Signature = SigAlg::EcdsaSha384;
     },
     " SigAlgName              : ECDSA-SHA384"},
    {"Ed25519",
     [](CertSpec &s) {
         // Ed25519 is accepted for verification, but its table row has no report name, hence 0.
         static auto key = ed25519Key();
         s.Key = key.get();
     },
     " SigAlgName              : 0"},
    {"unknown identifier", algorithm(seq({oid("1.2.3.4"), null()})),
     " SigAlgName              : 0"},
    {"PSS SHA-256 salt 32", [](CertSpec &s) { s.Signature = SigAlg::RsaPss; },
     " SigAlgName              : SHA256-RSAPSS"},
    {"PSS SHA-384 salt 48",
     [](CertSpec &s) {
         // The named PSS cases have a salt as long as the hash: 384 / 8 = 48 bytes here, 32 for
         // SHA-256 and 64 for SHA-512.
         s.Signature = SigAlg::RsaPss;
         s.PssHash = "SHA384";
         s.PssSalt = 48;
     },
     " SigAlgName              : SHA384-RSAPSS"},
    {"PSS SHA-512 salt 64",
     [](CertSpec &s) {
         s.Signature = SigAlg::RsaPss;
         s.PssHash = "SHA512";
         s.PssSalt = 64;
     },
     " SigAlgName              : SHA512-RSAPSS"},
    {"PSS SHA-256 salt 20",
     [](CertSpec &s) {
         // readPssParameters accepts a 20-byte salt, but it is not SHA-256's 32, so no name is
         // printed. The case without a salt field ends the same way, as the default is 20.
         s.Signature = SigAlg::RsaPss;
         s.PssSalt = 20;
     },
     " SigAlgName              : 0"},
    {"PSS with trailer 1", algorithm(pss(sha256Null, mgf1Sha256, integer(32), integer(1))),
     " SigAlgName              : SHA256-RSAPSS"},
    {"PSS with trailer 2", algorithm(pss(sha256Null, mgf1Sha256, integer(32), integer(2))),
     " SigAlgName              : 0"},
    {"PSS without salt", algorithm(pss(sha256Null, mgf1Sha256, {})),
     " SigAlgName              : 0"},
    {"PSS without hash", algorithm(pss({}, mgf1Sha256, integer(32))),
     " SigAlgName              : 0"},
    {"PSS hash without NULL", algorithm(pss(seq({oid(Sha256)}), mgf1Sha256, integer(32))),
     " SigAlgName              : 0"},
    {"PSS MGF1 over another hash",
     algorithm(pss(sha256Null,
                   seq({oid("1.2.840.113549.1.1.8"), seq({oid("1.3.14.3.2.26"), null()})}),
                   integer(32))),
     " SigAlgName              : 0"},
    {"PSS without parameters", algorithm(seq({oid("1.2.840.113549.1.1.10")})),
     " SigAlgName              : 0"},
    {"PSS with unreadable parameters",
     algorithm(seq({oid("1.2.840.113549.1.1.10"), seq({explicitTag(0, octets("x"))})})),
     " SigAlgName              : 0"},
    {"UTCTime 2049", [](CertSpec &s) { s.RawNotAfter = utcTime("491231235959Z"); },
     " Not Valide After        : 2049-12-31 23:59"},
    {"UTCTime 1950", [](CertSpec &s) { s.RawNotBefore = utcTime("500101000000Z"); },
     " Not Valid Before        : 1950-1-1 00:00"},
    {"GeneralizedTime", [](CertSpec &s) { s.RawNotAfter = generalizedTime("20501109080706Z"); },
     " Not Valide After        : 2050-11-9 08:07"},
    {"own zone kept", [](CertSpec &s) { s.RawNotBefore = utcTime("240305235930-0300"); },
     " Not Valid Before        : 2024-3-5 23:59"},
    {"expired certificate reported",
     [](CertSpec &s) {
         // The whole period lies in the past and the report still prints it. Among the encoded
         // times above, a two-digit year of 49 means 2049 and 50 means 1950, and 235930-0300
         // prints as 23:59, not converted to UTC.
         s.NotBefore = 946684800; // 2000-01-01
         s.NotAfter = 978307199;  // 2000-12-31 23:59:59
     },
     " Not Valide After        : 2000-12-31 23:59"},
};

INSTANTIATE_TEST_SUITE_P(Cases, CertInfoLine, ::testing::ValuesIn(lineCases), [](const auto &info) {
    std::string n = info.param.name;
    for (auto &ch : n)
        if (!isalnum(static_cast<unsigned char>(ch)))
            ch = '_';
    return n;
});

} // namespace
