/*
 * Checks the X.509 certificate reader against two independent sources: certificates that OpenSSL
 * encodes, and ones built by the fixtures' certificate maker. Most of the tests fill a CertSpec or
 * hand-build DER, pass the bytes to parseCertificate, and compare the parsed fields or the exact
 * error text with expected values. OpenSSL is also used the other way round, to parse and verify
 * what the maker writes and to confirm the dotted identifiers in the OID table. The tests share
 * helpers but no mutable state, so they can run in any order. Error strings are compared in full,
 * so rewording a message in the reader means changing the tables here.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include <openssl/asn1.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "fixtures/certs.h"
#include "fixtures/der_writer.h"
#include "x509/certificate.h"
#include "x509/oids.h"

using namespace fixtures;
using x509::Certificate;
using x509::GeneralNameKind;
using x509::parseCertificate;
using x509::parseCertificates;
namespace ids = x509::oid;
namespace keyusage = x509::keyusage;

namespace {

// Lets unique_ptr release certificates through OpenSSL, which must free what it allocated; plain
// delete would be wrong for an X509.
struct X509Free {
    void operator()(X509 *x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// Runs an OpenSSL encoder twice: with a null pointer it only reports the length, then it writes
// into a buffer of that size. The encoder moves the pointer it is given past the bytes written, so
// a separate p is passed and the result is taken from out. The encoder must succeed, because its
// length is used without a check.
template <class F> Bytes i2d(F encode) {
    const int n = encode(nullptr);
    Bytes out(static_cast<std::size_t>(n));
    unsigned char *p = out.data();
    encode(&p);
    return out;
}

// Yields null when OpenSSL cannot read the bytes, so callers test the result first. d2i_X509
// advances the pointer it is handed, hence the local copy, and bytes after the certificate would
// go unnoticed here.
X509Ptr openSslParse(const Bytes &der) {
    const unsigned char *p = der.data();
    return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

// A certificate written entirely by OpenSSL's own encoder, with the common extensions.
X509Ptr openSslCertificate(EVP_PKEY *key) {
    X509Ptr x(X509_new());
    // Versions are encoded counting from zero, so 2 means v3, the version that may carry
    // extensions.
    X509_set_version(x.get(), 2);
    // The top byte F1 has its high bit set, so DER puts a 00 in front to keep the integer
    // positive. That makes nine content bytes out of eight, and the test below expects to see the
    // extra one.
    ASN1_INTEGER_set_uint64(X509_get_serialNumber(x.get()), 0xF1E2D3C4B5A69788ull);
    // This pointer belongs to the certificate: entries added through it change the subject in
    // place, and it must not be freed.
    X509_NAME *name = X509_get_subject_name(x.get());
    X509_NAME_add_entry_by_txt(name, "C", MBSTRING_ASC, (const unsigned char *)"BR", -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, (const unsigned char *)"Org", -1, -1, 0);
    // The bytes C3 A3 are one non-ASCII letter in UTF-8, which forces a string type wider than
    // PrintableString.
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, (const unsigned char *)"S\xC3\xA3o", -1,
                               -1, 0);
    // The name is copied, so this has to follow the last entry; parts added to the subject later
    // would be missing from the issuer.
    X509_set_issuer_name(x.get(), name);
    // Offsets are in seconds from the current time: valid from an hour ago until a day ahead.
    X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x.get()), 86400);
    // The key must be in place before the extensions are built, because the "hash" value of the
    // subject key identifier is computed from it.
    X509_set_pubkey(x.get(), key);
    X509V3_CTX ctx;
    // The certificate is given as both issuer and subject. The authority key identifier is
    // therefore looked up in this same certificate, which works only because the list below adds
    // the subject key identifier before it.
    X509V3_set_ctx(&ctx, x.get(), x.get(), nullptr, nullptr, 0);
    const std::pair<int, const char *> extensions[] = {
        {NID_basic_constraints, "critical,CA:TRUE,pathlen:1"},
        {NID_key_usage, "critical,digitalSignature,keyCertSign,decipherOnly"},
        {NID_ext_key_usage, "serverAuth,clientAuth"},
        {NID_subject_alt_name, "email:a@example.com,DNS:example.com,IP:10.1.2.3,URI:http://x/"},
        {NID_subject_key_identifier, "hash"},
        {NID_authority_key_identifier, "keyid:always"},
    };
    for (const auto &[nid, value] : extensions) {
        X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
        EXPECT_NE(ext, nullptr) << value;
        // Position -1 appends, so extensions keep the order of the list, which the test relies on
        // when it indexes them. The certificate takes its own copy, so ext is still ours to free.
        X509_add_ext(x.get(), ext, -1);
        X509_EXTENSION_free(ext);
    }
    // Signing comes last because the signature covers everything set above; a later change would
    // invalidate it.
    EXPECT_GT(X509_sign(x.get(), key, EVP_sha256()), 0);
    return x;
}

// Converts through timegm, which reads the broken-down time as UTC. mktime would apply the
// machine's local zone and make the expected value depend on where the test runs.
std::int64_t unixOf(const ASN1_TIME *t) {
    std::tm parts{};
    ASN1_TIME_to_tm(t, &parts);
    return static_cast<std::int64_t>(timegm(&parts));
}

// Encodes one OpenSSL certificate and compares each parsed field with OpenSSL's own getters, or
// with literals taken from the values set in openSslCertificate.
TEST(ParseCertificate, ReadsWhatOpenSslWrites) {
    auto key = rsaKey();
    X509Ptr x = openSslCertificate(key.get());
    const Bytes der = i2d([&](unsigned char **p) { return i2d_X509(x.get(), p); });

    auto cert = parseCertificate(der);
    ASSERT_TRUE(cert.has_value()) << cert.error().text;
    EXPECT_EQ(cert->Raw, der);
    // Encodes the signed part separately, so the slice kept by the reader must match it byte for
    // byte, header included. Signature checks depend on those exact bytes.
    EXPECT_EQ(cert->RawTbsCertificate,
              i2d([&](unsigned char **p) { return i2d_re_X509_tbs(x.get(), p); }));
    EXPECT_EQ(cert->Version, 2);
    EXPECT_EQ(toHex(cert->SerialNumber), "00F1E2D3C4B5A69788");
    EXPECT_EQ(cert->TbsSignatureAlgorithm.Algorithm, "1.2.840.113549.1.1.11");
    // RSA signature identifiers carry an explicit NULL, which is kept as its encoded bytes rather
    // than treated as absent.
    EXPECT_EQ(cert->TbsSignatureAlgorithm.Parameters, null());
    EXPECT_EQ(cert->SignatureAlgorithm.Algorithm, "1.2.840.113549.1.1.11");
    EXPECT_EQ(cert->Subject.Raw, i2d([&](unsigned char **p) {
                  return i2d_X509_NAME(X509_get_subject_name(x.get()), p);
              }));
    EXPECT_EQ(cert->Issuer.Raw, cert->Subject.Raw);
    ASSERT_EQ(cert->Subject.Rdns.size(), 3u);
    EXPECT_EQ(cert->Subject.Rdns[0][0].Type, ids::Country);
    // Tag 0x13 is PrintableString, and 0x0C further down is UTF8String; the reader keeps the tag
    // so that the value's bytes can be interpreted later.
    EXPECT_EQ(cert->Subject.Rdns[0][0].Tag, 0x13);
    EXPECT_EQ(cert->Subject.Rdns[2][0].Type, ids::CommonName);
    EXPECT_EQ(cert->Subject.Rdns[2][0].Tag, 0x0C);
    EXPECT_EQ(cert->Subject.Rdns[2][0].Value, bytesOf("S\xC3\xA3o"));
    EXPECT_EQ(cert->NotBefore.Unix, unixOf(X509_get0_notBefore(x.get())));
    EXPECT_EQ(cert->NotAfter.Unix, unixOf(X509_get0_notAfter(x.get())));
    EXPECT_EQ(cert->NotAfter.OffsetSeconds, 0);
    EXPECT_EQ(cert->RawSubjectPublicKeyInfo, subjectPublicKeyInfo(key.get()));
    const ASN1_BIT_STRING *signature = nullptr;
    X509_get0_signature(&signature, nullptr, x.get());
    // OpenSSL's data and length leave out the leading octet that counts unused bits, so the parsed
    // signature must leave it out too.
    EXPECT_EQ(cert->Signature, Bytes(signature->data, signature->data + signature->length));

    ASSERT_EQ(cert->Extensions.size(), 6u);
    EXPECT_EQ(cert->Extensions[0].Id, ids::BasicConstraints);
    EXPECT_TRUE(cert->Extensions[0].Critical);
    EXPECT_FALSE(cert->Extensions[2].Critical);
    EXPECT_TRUE(cert->HasBasicConstraints);
    EXPECT_TRUE(cert->IsCA);
    EXPECT_TRUE(cert->HasKeyUsage);
    // ASN.1 bit n becomes 1 << n. Here bits 0, 5 and 8 are set, and bit 8 (decipherOnly) sits in
    // the second octet of the bit string, so a reader that looked at just one octet would fail.
    EXPECT_EQ(cert->KeyUsage, keyusage::DigitalSignature | keyusage::KeyCertSign | (1u << 8));
    EXPECT_TRUE(cert->HasExtKeyUsage);
    EXPECT_EQ(cert->ExtKeyUsage, (std::vector<std::string>{ids::ServerAuth, ids::ClientAuth}));
    ASSERT_TRUE(cert->HasSubjectAltName);
    ASSERT_EQ(cert->SubjectAltNames.size(), 4u);
    EXPECT_EQ(cert->SubjectAltNames[0].Kind, GeneralNameKind::Rfc822Name);
    EXPECT_EQ(cert->SubjectAltNames[0].Value, bytesOf("a@example.com"));
    EXPECT_EQ(cert->SubjectAltNames[1].Kind, GeneralNameKind::DnsName);
    EXPECT_EQ(cert->SubjectAltNames[2].Kind, GeneralNameKind::IpAddress);
    EXPECT_EQ(cert->SubjectAltNames[2].Value, (Bytes{10, 1, 2, 3}));
    EXPECT_EQ(cert->SubjectAltNames[3].Kind, GeneralNameKind::Uri);
    const ASN1_OCTET_STRING *ski = X509_get0_subject_key_id(x.get());
    ASSERT_NE(ski, nullptr);
    EXPECT_EQ(cert->SubjectKeyId, Bytes(ski->data, ski->data + ski->length));
    // The certificate is its own issuer, so both identifiers name the same key. The equality also
    // shows that both are stored as bare identifier bytes, without their differing DER wrappers.
    EXPECT_EQ(cert->AuthorityKeyId, cert->SubjectKeyId);
    EXPECT_FALSE(cert->HasNameConstraints);
}

// The certificate maker is what every other test builds on: OpenSSL must read its output and
// accept the signatures it makes.
TEST(CertificateMaker, WritesCertificatesOpenSslVerifies) {
    auto ca = makeCa({{ids::CommonName, "Test CA", 0x0C}});
    auto ec = ecKey();
    auto ed = ed25519Key();
    // Each row edits a spec that already holds the common defaults. The lambdas capture ec, ed and
    // ca by reference, so those must outlive the loop.
    struct Case {
        const char *name;
        std::function<void(CertSpec &)> edit;
        // Null means the certificate is signed with its own key, which is known only after
        // makeCert has run.
        EVP_PKEY *signer;
    };
    const Case cases[] = {
        {"self-signed RSA", [](CertSpec &) {}, nullptr},
        {"self-signed EC", [&](CertSpec &s) { s.Key = ec.get(); }, ec.get()},
        {"Ed25519", [&](CertSpec &s) { s.Key = ed.get(); }, ed.get()},
        {"RSA-PSS", [](CertSpec &s) { s.Signature = SigAlg::RsaPss; }, nullptr},
        {"SHA-1", [](CertSpec &s) { s.Signature = SigAlg::Sha1Rsa; }, nullptr},
        {"issued by CA", [&](CertSpec &s) { s.IssuedBy = ca.asIssuer(); }, ca.Key.get()},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        CertSpec wanted;
        wanted.SubjectAltNames = {emailName("a@b.c"), otherName("2.16.76.1.3.1", "x")};
        wanted.ExtKeyUsage = {ids::ClientAuth};
        wanted.KeyUsage = keyusage::DigitalSignature;
        wanted.IsCA = false;
        c.edit(wanted);
        auto made = makeCert(wanted);
        auto x = openSslParse(made.Der);
        ASSERT_NE(x, nullptr);
        EVP_PKEY *signer = c.signer != nullptr ? c.signer : made.Key.get();
        // Checks the signature against the given key and nothing else: dates, names and the chain
        // play no part, so the issuer's bare key is enough.
        EXPECT_EQ(X509_verify(x.get(), signer), 1);
        EXPECT_TRUE(parseCertificate(made.Der).has_value());
    }
}

// Encodings that are legal or common in real certificates and must parse.
TEST(ParseCertificate, AcceptsWhatRealAuthoritiesWrite) {
    // DER leaves out a field that equals its default, so a written FALSE is strictly redundant.
    // Both the critical flag and cA are written that way here, and the reader has to accept them.
    CertSpec wanted;
    wanted.ExplicitCriticalFalse = true; // every non-critical extension says critical FALSE
    wanted.ExtKeyUsage = {ids::ClientAuth};
    wanted.SubjectAltNames = {emailName("x@y.z")};
    wanted.RawExtensions = {seq({oid(ids::BasicConstraints), boolean(true),
                                 octets(seq({boolean(false)}))})}; // cA written as FALSE
    auto cert = parseCertificate(makeCert(wanted).Der);
    ASSERT_TRUE(cert.has_value()) << cert.error().text;
    for (const auto &ext : cert->Extensions) {
        // Basic constraints is written with TRUE and the others with an explicit FALSE, so the
        // flag has to come from the value and not from the mere presence of the field.
        EXPECT_EQ(ext.Critical, ext.Id == ids::BasicConstraints) << ext.Id;
    }
    // Presence and content are separate: the extension exists, yet it says the subject is not a
    // CA.
    EXPECT_TRUE(cert->HasBasicConstraints);
    EXPECT_FALSE(cert->IsCA);
    EXPECT_FALSE(cert->SubjectKeyId.empty());
    EXPECT_EQ(cert->ExtKeyUsage, std::vector<std::string>{ids::ClientAuth});
}

TEST(ParseCertificate, KeepsVersionAndSerialAsWritten) {
    // An absent version must read as 0, the same as a written 0. Serials are compared as content
    // bytes, so the sign survives: 01E240 is 123456 and FE1DC0 is -123456 in two's complement. In
    // the longest serial the leading 00 is needed because FF follows.
    struct Case {
        std::optional<std::int64_t> version;
        const char *serial;
        std::int64_t expectedVersion;
    };
    const Case cases[] = {
        {std::nullopt, "01", 0}, {0, "7F", 0},
        {2, "01E240", 2},        {5, "FF", 5}, // not a version RFC 5280 knows, still read
        {2, "FE1DC0", 2},        {2, "00FFEEDDCCBBAA99887766554433221100112233", 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.serial);
        CertSpec wanted;
        wanted.Version = c.version;
        wanted.Serial = fromHex(c.serial);
        auto cert = parseCertificate(makeCert(wanted).Der);
        ASSERT_TRUE(cert.has_value()) << cert.error().text;
        EXPECT_EQ(cert->Version, c.expectedVersion);
        EXPECT_EQ(toHex(cert->SerialNumber), c.serial);
    }
}

// The calendar fields stay as written, in the certificate's own zone, while Unix has the offset
// subtracted. For 09:07:30+0300 the offset is 10800 and the instant is 06:07:30 UTC, that is
// 1709629650 - 10800 = 1709618850. Two-digit years split at 50: 49 is 2049 and 50 is 1950. A
// UTCTime without seconds reads as second 0.
TEST(ParseCertificate, ReadsTimesInTheirOwnZone) {
    struct Case {
        Bytes encoded;
        int year, month, day, hour, minute, second, offset;
        std::int64_t unix;
    };
    const Case cases[] = {
        {utcTime("491231235959Z"), 2049, 12, 31, 23, 59, 59, 0, 2524607999},
        {utcTime("500101000000Z"), 1950, 1, 1, 0, 0, 0, 0, -631152000},
        {utcTime("240229120000Z"), 2024, 2, 29, 12, 0, 0, 0, 1709208000},
        {utcTime("2403050907Z"), 2024, 3, 5, 9, 7, 0, 0, 1709629620},
        {utcTime("240305090730+0300"), 2024, 3, 5, 9, 7, 30, 10800, 1709618850},
        {utcTime("240305090730-0330"), 2024, 3, 5, 9, 7, 30, -12600, 1709642250},
        {generalizedTime("20500101000000Z"), 2050, 1, 1, 0, 0, 0, 0, 2524608000},
        {generalizedTime("19491231235959Z"), 1949, 12, 31, 23, 59, 59, 0, -631152001},
        {generalizedTime("20240305090730+0100"), 2024, 3, 5, 9, 7, 30, 3600, 1709626050},
    };
    for (const auto &c : cases) {
        // Skips the tag and the single length byte to leave the readable time; one length byte is
        // enough because these strings are under 128 bytes.
        SCOPED_TRACE(std::string(c.encoded.begin() + 2, c.encoded.end()));
        CertSpec wanted;
        wanted.RawNotAfter = c.encoded;
        auto cert = parseCertificate(makeCert(wanted).Der);
        ASSERT_TRUE(cert.has_value()) << cert.error().text;
        const auto &t = cert->NotAfter;
        EXPECT_EQ(t.Year, c.year);
        EXPECT_EQ(t.Month, c.month);
        EXPECT_EQ(t.Day, c.day);
        EXPECT_EQ(t.Hour, c.hour);
        EXPECT_EQ(t.Minute, c.minute);
        EXPECT_EQ(t.Second, c.second);
        EXPECT_EQ(t.OffsetSeconds, c.offset);
        EXPECT_EQ(t.Unix, c.unix);
    }
}

TEST(ParseCertificate, DecodesNamesAndConstraints) {
    CertSpec wanted;
    // Tag 0x1E is BMPString, two bytes per character, so "Org" has to come back as 004F 0072 0067:
    // the value is kept as encoded, not converted to UTF-8.
    wanted.Subject = {{ids::CommonName, "a", 0x0C},
                      {ids::Organization, "Org", 0x1E},
                      {"1.2.840.113549.1.9.1", "m@x.y", 0x16}};
    // Covers the name forms with context tags 0, 4 and 8. The first two wrap further elements and
    // so are marked constructed; the last holds bare identifier content, where 2A03 is 1.2.3 (2A
    // is 42, or 1 * 40 + 2).
    wanted.RawExtensions = {seq(
        {oid(ids::SubjectAltName),
         octets(seq({implicitTag(0, cat({oid("2.16.76.1.3.1"), explicitTag(0, utf8("1"))}), true),
                     implicitTag(4, encodeName({{ids::CommonName, "d"}}), true),
                     implicitTag(8, fromHex("2A03"))}))})};
    wanted.Constraints =
        x509::NameConstraints{{{dnsName(".example.com")}, {ipName(fromHex("0A000000FF000000"))}},
                              {{emailName("bad.example")}}};
    auto cert = parseCertificate(makeCert(wanted).Der);
    ASSERT_TRUE(cert.has_value()) << cert.error().text;

    ASSERT_EQ(cert->Subject.Rdns.size(), 3u);
    EXPECT_EQ(cert->Subject.Rdns[1][0].Tag, 0x1E);
    EXPECT_EQ(cert->Subject.Rdns[1][0].Value, fromHex("004F00720067"));
    EXPECT_EQ(cert->Subject.Rdns[2][0].Type, "1.2.840.113549.1.9.1");

    ASSERT_EQ(cert->SubjectAltNames.size(), 3u);
    EXPECT_EQ(cert->SubjectAltNames[0].Kind, GeneralNameKind::OtherName);
    EXPECT_EQ(cert->SubjectAltNames[1].Kind, GeneralNameKind::DirectoryName);
    EXPECT_EQ(cert->SubjectAltNames[2].Kind, GeneralNameKind::RegisteredId);

    ASSERT_TRUE(cert->HasNameConstraints);
    ASSERT_EQ(cert->Constraints.Permitted.size(), 2u);
    EXPECT_EQ(cert->Constraints.Permitted[0].Base.Kind, GeneralNameKind::DnsName);
    EXPECT_EQ(cert->Constraints.Permitted[0].Base.Value, bytesOf(".example.com"));
    EXPECT_EQ(cert->Constraints.Permitted[1].Base.Value.size(), 8u);
    ASSERT_EQ(cert->Constraints.Excluded.size(), 1u);
    EXPECT_EQ(cert->Constraints.Excluded[0].Base.Kind, GeneralNameKind::Rfc822Name);
}

// Builds a certificate around one ready-encoded extension, which may be malformed on purpose.
// Turning KeyIds off keeps the maker's key identifiers out of it.
Bytes withExtension(const Bytes &extension) {
    CertSpec wanted;
    wanted.KeyIds = false;
    wanted.RawExtensions = {extension};
    return makeCert(wanted).Der;
}

// Puts an already encoded time in the notAfter field unchanged, so a wrong type or an impossible
// date reaches the reader.
Bytes withTime(const Bytes &notAfter) {
    CertSpec wanted;
    wanted.RawNotAfter = notAfter;
    return makeCert(wanted).Der;
}

TEST(ParseCertificate, RefusesMalformedInput) {
    const Bytes good = makeCert().Der;
    // Rewrites the outer header in the BER indefinite form: length byte 80, the same content, then
    // two zero bytes as the end marker. DER forbids this form, so the reader must refuse it
    // although the content is intact.
    Bytes indefinite{0x30, 0x80};
    indefinite.insert(indefinite.end(), good.begin() + 4, good.end()); // header is 30 82 xx xx
    indefinite.insert(indefinite.end(), {0x00, 0x00});
    // The outer length still counts the missing byte, so the reader finds less data than was
    // announced.
    const Bytes truncated(good.begin(), good.end() - 1);

    struct Case {
        const char *name;
        Bytes der;
        const char *error;
    };
    // Each row breaks one rule, and the prefix of the message shows how far reading got. The BER
    // boolean uses 01 for true where DER demands FF. The five-byte address fits neither IPv4 (4)
    // nor IPv6 (16). The last row reuses the signed part of a good certificate under a different
    // outer algorithm; its dummy signature does not matter, because the mismatch is reported when
    // parsing.
    const Case cases[] = {
        {"empty", {}, "x509: malformed certificate: asn1: syntax error: data truncated"},
        {"indefinite length", indefinite,
         "x509: malformed certificate: asn1: syntax error: indefinite length found (not DER)"},
        {"truncated", truncated, "x509: malformed certificate: asn1: syntax error: data truncated"},
        {"trailing byte", cat({good, {0x00}}), "x509: trailing data"},
        {"not a sequence", octets(good),
         "x509: malformed certificate: asn1: structure error: tags don't match (expected 0x30, "
         "found 0x04)"},
        {"non-minimal serial",
         [] {
             CertSpec wanted;
             // The 00 is superfluous because 01 has its high bit clear; compare 00FF, where it is
             // required to keep the number positive.
             wanted.Serial = {0x00, 0x01};
             return makeCert(wanted).Der;
         }(),
         "x509: malformed serial number: asn1: structure error: integer not minimally-encoded"},
        {"month 13", withTime(utcTime("241301000000Z")), "x509: malformed validity"},
        {"30 February", withTime(utcTime("240230000000Z")), "x509: malformed validity"},
        {"no zone", withTime(utcTime("240101000000")), "x509: malformed validity"},
        {"fraction", withTime(generalizedTime("20240101000000.5Z")), "x509: malformed validity"},
        {"generalized without seconds", withTime(generalizedTime("202401010000Z")),
         "x509: malformed validity"},
        {"time of wrong type", withTime(printable("240101000000Z")), "x509: malformed validity"},
        {"BER boolean", withExtension(tlv(0x30, cat({oid(ids::KeyUsage), {0x01, 0x01, 0x01},
                                                      octets(bitString({0x80}, 7))}))),
         "x509: malformed extension: asn1: syntax error: invalid boolean"},
        {"key usage not a bit string",
         withExtension(seq({oid(ids::KeyUsage), boolean(true), octets(octets("x"))})),
         "x509: malformed key usage: asn1: structure error: tags don't match (expected 0x03, "
         "found 0x04)"},
        {"basic constraints with junk",
         withExtension(seq({oid(ids::BasicConstraints), octets(seq({boolean(true), null()}))})),
         "x509: malformed basic constraints: asn1: structure error: tags don't match (expected "
         "0x02, found 0x05)"},
        {"SAN IP of five bytes",
         withExtension(seq({oid(ids::SubjectAltName),
                            octets(seq({implicitTag(7, fromHex("0102030405"))}))})),
         "x509: cannot parse IP address of length 5"},
        {"SAN not context-tagged",
         withExtension(seq({oid(ids::SubjectAltName), octets(seq({ia5("a@b")}))})),
         "x509: malformed subject alternative name"},
        {"SAN trailing bytes",
         withExtension(seq({oid(ids::SubjectAltName),
                            octets(cat({seq({implicitTag(2, bytesOf("a"))}), null()}))})),
         "x509: malformed subject alternative name: asn1: syntax error: trailing data"},
        {"empty name constraints",
         withExtension(seq({oid(ids::NameConstraints), boolean(true), octets(seq({}))})),
         "x509: empty name constraints extension"},
        {"duplicate extension",
         [] {
             CertSpec wanted;
             // Makes the maker write its own basic constraints, so the raw one below becomes the
             // second with that identifier.
             wanted.IsCA = true;
             wanted.RawExtensions = {
                 seq({oid(ids::BasicConstraints), octets(seq({}))})};
             return makeCert(wanted).Der;
         }(),
         "x509: certificate contains duplicate extensions"},
        {"signature algorithms differ",
         seq({parseCertificate(good)->RawTbsCertificate,
              seq({oid("1.2.840.113549.1.1.12"), null()}), bitString({0x00})}),
         "x509: inner and outer signature algorithm identifiers don't match"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto cert = parseCertificate(c.der);
        ASSERT_FALSE(cert.has_value());
        // ASSERT_FALSE above has to come first, since error() is meaningful only when no
        // certificate was returned.
        EXPECT_EQ(cert.error().text, c.error);
    }
}

// Certificates read the identifier strictly; the PKCS #8 and PKCS #12 wrappers pass over what
// follows the parameters. Either way the cursor moves past the identifier only when it reads.
TEST(ReadAlgorithmIdentifier, StrictOrLenientAboutWhatFollowsTheParameters) {
    using x509::AfterParameters;
    const Bytes id = oid("1.2.840.113549.1.1.11");
    struct Case {
        const char *name;
        Bytes input;
        AfterParameters after;
        std::string error; // empty: it reads
        // Separates absent parameters (nullopt) from an encoded NULL, which is a value of its own.
        // Rows with an error never reach the comparison.
        std::optional<Bytes> parameters;
    };
    const Case cases[] = {
        {"no parameters", seq({id}), AfterParameters::Refused, "", std::nullopt},
        {"NULL parameters", seq({id, null()}), AfterParameters::Refused, "", null()},
        {"sequence parameters", seq({id, seq({integer(1)})}), AfterParameters::Refused, "",
         seq({integer(1)})},
        {"element after the parameters, strict", seq({id, null(), integer(1)}),
         AfterParameters::Refused, asn1::TrailingText, std::nullopt},
        {"element after the parameters, lenient", seq({id, null(), integer(1)}),
         AfterParameters::Ignored, "", null()},
        {"not a sequence", octets(id), AfterParameters::Ignored,
         "asn1: structure error: tags don't match (expected 0x30, found 0x04)", std::nullopt},
        {"no identifier", seq({null()}), AfterParameters::Ignored,
         "asn1: structure error: tags don't match (expected 0x06, found 0x05)", std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A NULL element is placed after the identifier so that the cursor's position can be
        // checked: on success exactly that element must be left, on failure the whole input.
        const Bytes input = cat({c.input, null()});
        asn1::Cursor cursor = asn1::cursorOf(input);
        const auto read = x509::readAlgorithmIdentifier(cursor, c.after);
        if (!c.error.empty()) {
            ASSERT_FALSE(read);
            EXPECT_EQ(read.error().text, c.error);
            // A failed read leaves the cursor where it was, even if the fault lay after a valid
            // algorithm, as in the strict row with an extra element.
            EXPECT_EQ(cursor.Rest.size(), input.size());
            continue;
        }
        ASSERT_TRUE(read) << read.error().text;
        EXPECT_EQ(read->Algorithm, "1.2.840.113549.1.1.11");
        EXPECT_EQ(read->Parameters, c.parameters);
        EXPECT_EQ(Bytes(cursor.Rest.begin(), cursor.Rest.end()), null());
    }
}

// The table against OpenSSL's own: a wrong digit in an identifier would otherwise be written by
// the fixtures and read by the checks alike, and no other test would see it.
TEST(OidTable, NamesWhatOpenSslNames) {
    // Pairs each constant with OpenSSL's number for the same object. SHA-1 with RSA appears twice
    // because two different identifiers are in use for it, and each has its own number.
    const std::pair<const char *, int> table[] = {
        {ids::CommonName, NID_commonName},
        {ids::Country, NID_countryName},
        {ids::State, NID_stateOrProvinceName},
        {ids::Organization, NID_organizationName},
        {ids::OrganizationalUnit, NID_organizationalUnitName},
        {ids::SubjectKeyId, NID_subject_key_identifier},
        {ids::KeyUsage, NID_key_usage},
        {ids::SubjectAltName, NID_subject_alt_name},
        {ids::BasicConstraints, NID_basic_constraints},
        {ids::NameConstraints, NID_name_constraints},
        {ids::CrlDistributionPoints, NID_crl_distribution_points},
        {ids::CertificatePolicies, NID_certificate_policies},
        {ids::AuthorityKeyId, NID_authority_key_identifier},
        {ids::ExtKeyUsage, NID_ext_key_usage},
        {ids::AuthorityInfoAccess, NID_info_access},
        {ids::AnyExtKeyUsage, NID_anyExtendedKeyUsage},
        {ids::ServerAuth, NID_server_auth},
        {ids::ClientAuth, NID_client_auth},
        {ids::EmailProtection, NID_email_protect},
        {ids::MicrosoftServerGatedCrypto, NID_ms_sgc},
        {ids::NetscapeServerGatedCrypto, NID_ns_sgc},
        {ids::Sha1, NID_sha1},
        {ids::Sha224, NID_sha224},
        {ids::Sha256, NID_sha256},
        {ids::Sha384, NID_sha384},
        {ids::Sha512, NID_sha512},
        {ids::RsaEncryption, NID_rsaEncryption},
        {ids::EcPublicKey, NID_X9_62_id_ecPublicKey},
        {ids::P224, NID_secp224r1},
        {ids::P256, NID_X9_62_prime256v1},
        {ids::P384, NID_secp384r1},
        {ids::P521, NID_secp521r1},
        {ids::Md2WithRsa, NID_md2WithRSAEncryption},
        {ids::Md5WithRsa, NID_md5WithRSAEncryption},
        {ids::Sha1WithRsa, NID_sha1WithRSAEncryption},
        {ids::Sha1WithRsaOiw, NID_sha1WithRSA},
        {ids::Sha224WithRsa, NID_sha224WithRSAEncryption},
        {ids::Sha256WithRsa, NID_sha256WithRSAEncryption},
        {ids::Sha384WithRsa, NID_sha384WithRSAEncryption},
        {ids::Sha512WithRsa, NID_sha512WithRSAEncryption},
        {ids::RsassaPss, NID_rsassaPss},
        {ids::Mgf1, NID_mgf1},
        {ids::EcdsaWithSha1, NID_ecdsa_with_SHA1},
        {ids::EcdsaWithSha224, NID_ecdsa_with_SHA224},
        {ids::EcdsaWithSha256, NID_ecdsa_with_SHA256},
        {ids::EcdsaWithSha384, NID_ecdsa_with_SHA384},
        {ids::EcdsaWithSha512, NID_ecdsa_with_SHA512},
        {ids::DsaWithSha1, NID_dsaWithSHA1},
        {ids::DsaWithSha224, NID_dsa_with_SHA224},
        {ids::DsaWithSha256, NID_dsa_with_SHA256},
        {ids::Ed25519, NID_ED25519},
        {ids::Ed448, NID_ED448},
        {ids::Data, NID_pkcs7_data},
        {ids::EncryptedData, NID_pkcs7_encrypted},
        {ids::ShroudedKeyBag, NID_pkcs8ShroudedKeyBag},
        {ids::CertBag, NID_certBag},
        {ids::X509Certificate, NID_x509Certificate},
        {ids::PbeSha1TripleDes, NID_pbe_WithSHA1And3_Key_TripleDES_CBC},
        {ids::PbeSha1Rc2_40, NID_pbe_WithSHA1And40BitRC2_CBC},
    };
    for (const auto &[dotted, nid] : table) {
        SCOPED_TRACE(dotted);
        // The 1 makes OpenSSL accept only dotted numbers, so a constant that held a name instead
        // would fail here and not be looked up.
        ASN1_OBJECT *object = OBJ_txt2obj(dotted, 1);
        ASSERT_NE(object, nullptr);
        // An identifier OpenSSL doesn't know gives NID_undef, so a mistyped digit fails whether it
        // lands on another object or on none.
        EXPECT_EQ(OBJ_obj2nid(object), nid) << OBJ_nid2sn(nid);
        ASN1_OBJECT_free(object);
    }
    // The encoded form the index reader compares against.
    EXPECT_EQ(asn1::oidText(ids::SubjectKeyIdContent), std::string(ids::SubjectKeyId));
}

TEST(ParseCertificates, ReadsARunOfCertificates) {
    const Bytes a = makeCert().Der;
    CertSpec wanted;
    // A different serial makes the two encodings differ, so a swapped or repeated result would be
    // noticed.
    wanted.Serial = {0x02};
    const Bytes b = makeCert(wanted).Der;

    // Nothing separates the certificates; each one's DER length tells where the next begins.
    auto two = parseCertificates(cat({a, b}));
    ASSERT_TRUE(two.has_value()) << two.error().text;
    ASSERT_EQ(two->size(), 2u);
    EXPECT_EQ((*two)[0].Raw, a);
    EXPECT_EQ((*two)[1].Raw, b);

    // No input is an empty list and not an error, unlike parseCertificate, which refuses empty
    // input as truncated.
    auto none = parseCertificates({});
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->empty());

    // The stray byte is read as the start of another certificate: a tag with no length after it,
    // hence "data truncated" and not "trailing data". One bad element fails the whole run, and the
    // good certificate before it is not returned.
    auto junk = parseCertificates(cat({a, {0x05}}));
    ASSERT_FALSE(junk.has_value());
    EXPECT_EQ(junk.error().text, "x509: malformed certificate: asn1: syntax error: data truncated");
}

} // namespace
