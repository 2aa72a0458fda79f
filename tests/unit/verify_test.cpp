/*
 * Runs generated client certificates through the screening functions and compares the resulting
 * error text with the expected one. A test takes a baseline from authority() or clientOf(),
 * changes the fields it is about, and has makeCert() sign the result. The client then goes through
 * parsed(), the authorities through storeOf(), and outcome() turns the verdict into a string. The
 * tests share the key pairs of keys(). All but the last pass the clock and the store as arguments;
 * the last depends on environment variables that must be set before its call.
 */
#include <gtest/gtest.h>

#include <ctime>
#include <stdexcept>

#include <functional>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "fixtures/certs.h"
#include "fixtures/der_writer.h"
#include "fixtures/environment.h"
#include "trust/verify.h"
#include "x509/oids.h"

using namespace fixtures;
using trust::TrustStore;
using x509::Certificate;
using x509::GeneralSubtree;
using x509::NameConstraints;
namespace ids = x509::oid;
namespace keyusage = x509::keyusage;

namespace {

// The fixed clock of these tests.
constexpr std::int64_t Now = 1'900'000'000;

const std::string Ok;
const std::string Unhandled = "x509: unhandled critical extension";
const std::string Expired = "x509: certificate has expired or is not yet valid";
const std::string Incompatible = "x509: certificate specifies an incompatible key usage";
// Only the fixed beginning of the message. The cases append the offending name and the reason, and
// the comparison covers the whole text.
const std::string NotAuthorized =
    "x509: a root or intermediate certificate is not authorized to sign for this name: ";

// Throws on a parse error because it has to return a certificate; googletest reports the exception
// as a failure of the running test, with the parser's text.
Certificate parsed(const Bytes &der) {
    auto certificate = x509::parseCertificate(der);
    if (!certificate)
        throw std::runtime_error(certificate.error().text);
    return *certificate;
}

// A store of exactly these certificates, read as the checks read one: from a bundle file.
TrustStore storeOf(const std::vector<Bytes> &certificates) {
    // An empty list does not reach the loader: the result is a default-constructed store and no
    // file is written.
    if (certificates.empty())
        return {};
    // Kept in a named variable so that the directory object lives until the loader has read the
    // bundle inside it.
    const TempDir dir;
    auto store =
        trust::loadTrustStoreFrom({writeFile(dir / "bundle.pem", pemOf(certificates))}, {});
    if (!store)
        throw std::runtime_error(store.error().text);
    return std::move(*store);
}

// Reduces a result to one comparable string, so a failed expectation prints the message that was
// actually given.
std::string outcome(const common::Result<void> &result) {
    return result ? Ok : result.error().text;
}

// An authority valid around Now, allowed to sign certificates.
CertSpec authority(const std::string &name, EVP_PKEY *key) {
    CertSpec wanted;
    wanted.Subject = {{ids::CommonName, name}};
    wanted.Key = key;
    // Both this flag and KeyCertSign below are needed to be accepted as an issuer:
    // DirectIssuerInStore drops each in turn and the candidate is rejected.
    wanted.IsCA = true;
    wanted.KeyUsage = keyusage::KeyCertSign | keyusage::DigitalSignature;
    // The period runs from one day before Now to 365 days after it, so a test that moves one end
    // to Now - 1 or Now + 1 changes nothing but that end.
    wanted.NotBefore = Now - 86400;
    wanted.NotAfter = Now + 365 * 86400;
    return wanted;
}

// A client certificate valid around Now, issued by the given authority.
CertSpec clientOf(const Made &issuer, EVP_PKEY *key) {
    CertSpec wanted;
    wanted.Subject = {{ids::CommonName, "12345678000190 Cliente"}};
    // Tests change this issuer description afterwards: replacing or clearing its KeyId steers
    // whether the issuer is looked up by identifier or by name.
    wanted.IssuedBy = issuer.asIssuer();
    wanted.Key = key;
    wanted.IsCA = false;
    // No extended key usage is set here, so a client taken as it is passes the usage check even
    // when its issuer is found.
    wanted.KeyUsage = keyusage::DigitalSignature;
    wanted.NotBefore = Now - 3600;
    wanted.NotAfter = Now + 86400;
    return wanted;
}

// Used as a probe: with this pair the verdict is Incompatible if an issuer was accepted and Ok if
// none was. A client without usages would give Ok both times and hide the difference.
const std::vector<std::string> ClientAndEmail{ids::ClientAuth, ids::EmailProtection};

// Authority signs for the genuine issuers, Other belongs to certificates that pose as one, and
// Client is the key of the certificate being screened.
struct Keys {
    Key Authority = ecKey();
    Key Other = ecKey();
    Key Client = ecKey();
};

// The pairs are generated on the first call and then reused. The static object outlives the tests,
// so the raw pointers taken with get() stay valid throughout.
Keys &keys() {
    static Keys shared;
    return shared;
}

// Checks on the client certificate alone: its issuer is not in the store.
TEST(VerifyClient, ExtensionsAndValidityPeriod) {
    const Made ca = makeCert(authority("Absent CA", keys().Authority.get()));
    // Both extension bodies are well-formed DER, so the cases below turn on whether the extension
    // is known and critical, not on broken contents.
    const Bytes policies = seq({seq({oid("2.5.29.32.0")})});
    const Bytes policyConstraints = seq({implicitTag(0, {0x00})});
    struct Case {
        const char *Name;
        // Edits a fresh clientOf() description before it is signed; an empty body leaves the
        // baseline as it is.
        std::function<void(CertSpec &)> Adjust;
        std::string Expected;
        // Shows that the end of validity is an instant, not a whole second: with NotAfter = Now, 0
        // nanoseconds passes and 1 is already expired. With NotBefore = Now, even 999'999'999
        // still passes.
        long Nanoseconds = 0; // into the second Now
    };
    const Case cases[] = {
        {"valid now", [](CertSpec &) {}, Ok},
        {"valid until exactly now", [](CertSpec &s) { s.NotAfter = Now; }, Ok},
        {"expired a moment ago", [](CertSpec &s) { s.NotAfter = Now; }, Expired, 1},
        {"valid from the start of this second", [](CertSpec &s) { s.NotBefore = Now; }, Ok,
         999'999'999},
        {"expired a second ago", [](CertSpec &s) { s.NotAfter = Now - 1; }, Expired},
        {"valid from exactly now", [](CertSpec &s) { s.NotBefore = Now; }, Ok},
        {"valid from a second later", [](CertSpec &s) { s.NotBefore = Now + 1; }, Expired},
        {"critical extensions handled",
         [&](CertSpec &s) {
             s.Extra = {{ids::CertificatePolicies, true, policies},
                        {ids::ExtKeyUsage, true, seq({oid(ids::ClientAuth)})}};
         },
         Ok},
        {"unknown critical extension",
         [&](CertSpec &s) {
             // The same extension and contents appear again below with the critical flag off, and
             // there the certificate passes.
             s.Extra = {{"2.5.29.36", true, policyConstraints}};
         },
         Unhandled},
        {"unknown extension not critical",
         [&](CertSpec &s) {
             s.Extra = {{"2.5.29.36", false, policyConstraints}};
         },
         Ok},
        {"expired with an unhandled critical extension",
         [&](CertSpec &s) {
             // Two faults at once fix the order of the checks: the critical extension is reported,
             // not the expired period.
             s.NotAfter = Now - 1;
             s.Extra = {{"2.5.29.36", true, policyConstraints}};
         },
         Unhandled},
        {"critical alternative name of otherName only",
         [](CertSpec &s) {
             // A critical alternative name holding nothing but an otherName counts as unhandled.
             // Adding one e-mail address, as two cases further down, is enough for it to count as
             // handled.
             s.SubjectAltNames = {otherName("2.16.76.1.3.3", "12345678000190")};
             s.SubjectAltNameCritical = true;
         },
         Unhandled},
        {"the same not critical",
         [](CertSpec &s) { s.SubjectAltNames = {otherName("2.16.76.1.3.3", "12345678000190")}; },
         Ok},
        {"critical alternative name with an e-mail address too",
         [](CertSpec &s) {
             s.SubjectAltNames = {otherName("2.16.76.1.3.3", "1"), emailName("a@example.com")};
             s.SubjectAltNameCritical = true;
         },
         Ok},
        {"name constraints on a directory name",
         [](CertSpec &s) {
             // A constraint on a directory name makes the extension unhandled, while the DNS
             // constraint in the next case is accepted.
             s.Constraints = NameConstraints{
                 {{{x509::GeneralNameKind::DirectoryName, encodeName({{ids::Country, "BR"}})}}},
                 {}};
         },
         Unhandled},
        {"name constraints on DNS names",
         [](CertSpec &s) {
             s.Constraints = NameConstraints{{{dnsName("example.com")}}, {}};
         },
         Ok},
        {"client authentication only", [](CertSpec &s) { s.ExtKeyUsage = ClientAndEmail; }, Ok},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        CertSpec wanted = clientOf(ca, keys().Client.get());
        c.Adjust(wanted);
        // The empty store means that no issuer can be found, so a failure here comes from the
        // client certificate itself.
        EXPECT_EQ(outcome(trust::screenClientCertificateWith(parsed(makeCert(wanted).Der), {}, Now,
                                                             c.Nanoseconds)),
                  c.Expected);
    }
}

// The chain search over the store. A client for client authentication only is rejected once a
// chain is found, so it shows whether a candidate was accepted as its issuer.
TEST(VerifyChain, DirectIssuerInStore) {
    EVP_PKEY *caKey = keys().Authority.get();
    EVP_PKEY *clientKey = keys().Client.get();
    const Made ca = makeCert(authority("Test CA", caKey));
    const Made rsaCa = makeCert(authority("RSA CA", rsaKey().get()));
    const Made edCa = makeCert(authority("Ed CA", ed25519Key().get()));
    // Carries the same subject name as ca but another key, so the client's signature does not
    // verify against it.
    const Made otherKeyCa = makeCert(authority("Test CA", keys().Other.get()));
    // Keeps the name and key of ca, so the signature of a client issued by ca still verifies
    // against each variant. The verdict then depends only on the field that was adjusted.
    const auto withCa = [&](const std::function<void(CertSpec &)> &adjust) {
        CertSpec wanted = authority("Test CA", caKey);
        adjust(wanted);
        return makeCert(wanted).Der;
    };
    const Bytes expiredCa = withCa([](CertSpec &s) { s.NotAfter = Now - 1; });
    const Bytes futureCa = withCa([](CertSpec &s) { s.NotBefore = Now + 1; });
    const Bytes criticalCa = withCa([](CertSpec &s) {
        s.Extra = {{"2.5.29.36", true, seq({implicitTag(0, {0x00})})}};
    });
    const Bytes notCa = withCa([](CertSpec &s) { s.IsCA = false; });
    const Bytes noConstraintsV3 = withCa([](CertSpec &s) { s.IsCA.reset(); });
    const Bytes version1 = withCa([](CertSpec &s) {
        // Both steps belong together, since X.509 allows extensions only in version 3. Without
        // extensions there is no key identifier either, so this issuer can only be found by name.
        s.Version.reset();
        s.NoExtensions = true;
    });
    const Bytes noCertSign = withCa([](CertSpec &s) { s.KeyUsage = keyusage::DigitalSignature; });
    const Bytes clientOnlyCa = withCa([](CertSpec &s) { s.ExtKeyUsage = {ids::ClientAuth}; });

    const auto client = [&](const Made &issuer, const std::function<void(CertSpec &)> &adjust) {
        CertSpec wanted = clientOf(issuer, clientKey);
        // Set before adjust() runs, so that a case can replace or clear the usages.
        wanted.ExtKeyUsage = ClientAndEmail;
        adjust(wanted);
        return makeCert(wanted).Der;
    };
    const auto none = [](CertSpec &) {};
    const Bytes clientAuth = client(ca, none);
    const Bytes anyUsage = client(ca, [](CertSpec &s) { s.ExtKeyUsage.clear(); });

    struct Case {
        const char *Name;
        // Order matters here: with several failing issuers the last failure is reported, so
        // {expiredCa, criticalCa} gives Unhandled and the reverse gives Expired.
        std::vector<Bytes> Store;
        Bytes Client;
        std::string Expected;
    };
    // An issuer the search rejects (wrong key, not an authority, unaccepted signature algorithm)
    // counts as absent, and a client whose issuer is absent passes.
    const Case cases[] = {
        {"no extended key usage", {ca.Der}, anyUsage, Ok},
        {"client and e-mail usages", {ca.Der}, clientAuth, Incompatible},
        {"the same, issuer absent", {rsaCa.Der}, clientAuth, Ok},
        {"server authentication",
         {ca.Der},
         client(ca,
                [](CertSpec &s) {
                    // One accepted usage in the list is enough. Ok does come from the usage and
                    // not from a missing issuer, because the same store gives Incompatible for
                    // clientAuth.
                    s.ExtKeyUsage = {ids::ClientAuth, ids::ServerAuth};
                }),
         Ok},
        {"any usage",
         {ca.Der},
         client(ca, [](CertSpec &s) { s.ExtKeyUsage = {ids::AnyExtKeyUsage}; }),
         Ok},
        {"Netscape server-gated crypto",
         {ca.Der},
         client(ca, [](CertSpec &s) { s.ExtKeyUsage = {ids::NetscapeServerGatedCrypto}; }),
         Ok},
        {"Microsoft server-gated crypto",
         {ca.Der},
         client(ca, [](CertSpec &s) { s.ExtKeyUsage = {ids::MicrosoftServerGatedCrypto}; }),
         Ok},
        {"issuer restricted to client authentication", {clientOnlyCa}, anyUsage, Incompatible},
        {"issuer expired", {expiredCa}, anyUsage, Expired},
        {"issuer not yet valid", {futureCa}, anyUsage, Expired},
        {"issuer with an unhandled critical extension", {criticalCa}, anyUsage, Unhandled},
        {"issuer with another key is rejected, so absent: passes",
         {otherKeyCa.Der},
         clientAuth,
         Ok},
        {"issuer not an authority is rejected, so absent: passes", {notCa}, clientAuth, Ok},
        {"version 3 issuer without basic constraints is rejected, so absent: passes",
         {noConstraintsV3},
         clientAuth,
         Ok},
        {"version 1 issuer, found by name", {version1}, clientAuth, Incompatible},
        {"issuer that may not sign certificates is rejected, so absent: passes",
         {noCertSign},
         clientAuth,
         Ok},
        {"an expired and a valid copy of the issuer", {expiredCa, ca.Der}, anyUsage, Ok},
        {"the last failure is the one reported", {expiredCa, criticalCa}, anyUsage, Unhandled},
        {"the last failure, the other way round", {criticalCa, expiredCa}, anyUsage, Expired},
        {"client itself in the store", {clientAuth}, clientAuth, Incompatible},
        {"client itself in the store, no usage restriction", {anyUsage}, anyUsage, Ok},
        {"issuer found by key identifier under another name",
         {ca.Der},
         client(ca,
                [](CertSpec &s) {
                    // Changes only the issuer name written in the client. The key identifier still
                    // leads to ca, so the candidate is found and the mismatch of names becomes the
                    // error.
                    s.IssuerName = NameSpec{{ids::CommonName, "Other"}};
                }),
         "x509: issuer name does not match subject from issuing certificate"},
        {"SHA-1 with RSA",
         {rsaCa.Der},
         client(rsaCa, [](CertSpec &s) { s.Signature = SigAlg::Sha1Rsa; }),
         Incompatible},
        {"SHA-512 with RSA",
         {rsaCa.Der},
         client(rsaCa, [](CertSpec &s) { s.Signature = SigAlg::Sha512Rsa; }),
         Incompatible},
        {"RSASSA-PSS",
         {rsaCa.Der},
         client(rsaCa,
                [](CertSpec &s) {
                    s.Signature = SigAlg::RsaPss;
                    s.PssHash = "SHA384";
                    // 48 bytes is the length of a SHA-384 digest, so salt and hash have the same
                    // size.
                    s.PssSalt = 48;
                }),
         Incompatible},
        {"MD5 with RSA rejects the issuer, so it is absent: passes",
         {rsaCa.Der},
         client(rsaCa, [](CertSpec &s) { s.Signature = SigAlg::Md5Rsa; }),
         Ok},
        {"Ed25519", {edCa.Der}, client(edCa, none), Incompatible},
        {"ECDSA with SHA-384",
         {ca.Der},
         client(ca, [](CertSpec &s) { s.Signature = SigAlg::EcdsaSha384; }),
         Incompatible},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(
            outcome(trust::screenClientCertificateWith(parsed(c.Client), storeOf(c.Store), Now)),
            c.Expected);
    }
}

// Candidates come by key identifier first; only when none has it does the name count.
TEST(VerifyChain, KeyIdentifierBeforeName) {
    // Made without key identifiers, so this authority can be reached by its name alone.
    const Made ca = makeCert([] {
        CertSpec wanted = authority("Test CA", keys().Authority.get());
        wanted.KeyIds = false;
        return wanted;
    }());
    const Bytes keyId{0x01, 0x02, 0x03};
    CertSpec clientSpec = clientOf(ca, keys().Client.get());
    // Gives the client an issuer identifier that ca does not carry. With ca alone in the store
    // nothing matches it, and the search falls back to the name.
    clientSpec.IssuedBy->KeyId = keyId;
    clientSpec.ExtKeyUsage = ClientAndEmail;
    const Certificate client = parsed(makeCert(clientSpec).Der);

    CertSpec impostorSpec = authority("Impostor", keys().Other.get());
    // Turns off the generated identifiers so that the hand-written one below, equal to the
    // client's, is the only subject key identifier.
    impostorSpec.KeyIds = false;
    impostorSpec.Extra = {{ids::SubjectKeyId, false, octets(keyId)}};
    const Bytes impostor = makeCert(impostorSpec).Der;

    EXPECT_EQ(outcome(trust::screenClientCertificateWith(client, storeOf({ca.Der}), Now)),
              Incompatible);
    // The impostor matches by identifier, so ca is not tried by name although it is in the store.
    // The impostor's key fails the signature check, no issuer remains, and the client passes.
    EXPECT_EQ(outcome(trust::screenClientCertificateWith(client, storeOf({impostor, ca.Der}), Now)),
              Ok);
}

// Pins the limit at 100 signature checks for one screening: the hundredth may still succeed, and
// needing one more is an error.
TEST(VerifyChain, SignatureCheckLimit) {
    const Made ca = makeCert(authority("Test CA", keys().Authority.get()));
    CertSpec clientSpec = clientOf(ca, keys().Client.get());
    clientSpec.ExtKeyUsage = ClientAndEmail;
    // Without an identifier all authorities named Test CA become candidates, the genuine one
    // included.
    clientSpec.IssuedBy->KeyId.clear();
    const Certificate client = parsed(makeCert(clientSpec).Der);
    // Authorities with the issuer's name and other keys: each costs a signature check.
    std::vector<Bytes> impostors;
    for (int i = 0; i < 100; ++i) {
        const Key key = ecKey();
        CertSpec wanted = authority("Test CA", key.get());
        // Gives each impostor its own serial number, 1 to 100, which fits in one byte.
        wanted.Serial = {static_cast<std::uint8_t>(i + 1)};
        impostors.push_back(makeCert(wanted).Der);
    }
    // 99 impostors followed by the genuine issuer: check number 100 verifies, and the probe usages
    // then give Incompatible.
    std::vector<Bytes> hundredth(impostors.begin(), impostors.end() - 1);
    hundredth.push_back(ca.Der);
    EXPECT_EQ(outcome(trust::screenClientCertificateWith(client, storeOf(hundredth), Now)),
              Incompatible);
    // With all 100 impostors in front, the genuine issuer would need check number 101, so the
    // limit is reported instead.
    std::vector<Bytes> beyond = impostors;
    beyond.push_back(ca.Der);
    EXPECT_EQ(outcome(trust::screenClientCertificateWith(client, storeOf(beyond), Now)),
              "x509: signature check attempts limit reached while verifying certificate chain");
    // Exactly 100 failed checks with no candidate left is not an overrun: the issuer simply counts
    // as absent.
    EXPECT_EQ(outcome(trust::screenClientCertificateWith(client, storeOf(impostors), Now)), Ok);
}

Bytes ipv4(std::initializer_list<std::uint8_t> address, std::initializer_list<std::uint8_t> mask) {
    Bytes out(address);
    out.insert(out.end(), mask);
    return out;
}

TEST(VerifyChain, NameConstraintsOfTheIssuer) {
    using x509::GeneralName;
    const auto subtrees = [](std::vector<GeneralName> names) {
        std::vector<GeneralSubtree> out;
        for (GeneralName &name : names)
            out.push_back({std::move(name)});
        return out;
    };
    // Sixteen bytes of address followed by sixteen of mask. The mask has its first 32 bits set,
    // which is why the message shows 2001:db8::/32.
    const Bytes v6Net =
        fromHex("20010db8000000000000000000000000 ffffffff000000000000000000000000");
    const Bytes v6Address = fromHex("20010db8000000000000000000000001");
    struct Case {
        const char *Name;
        std::vector<GeneralName> Permitted;
        std::vector<GeneralName> Excluded;
        std::vector<GeneralName> Leaf; // empty: no alternative name extension
        std::string Expected;
    };
    const Case cases[] = {
        {"no alternative names",
         {dnsName("example.com")},
         {},
         {},
         "x509: issuer has name constraints but leaf doesn't have a SAN extension"},
        {"DNS name under a permitted domain",
         {dnsName("example.com")},
         {},
         {dnsName("www.Example.COM")},
         Ok},
        {"the permitted domain itself", {dnsName("example.com")}, {}, {dnsName("example.com")}, Ok},
        {"DNS name matching only as text",
         {dnsName("example.com")},
         {},
         {dnsName("badexample.com")},
         NotAuthorized + "DNS name \"badexample.com\" is not permitted by any constraint"},
        {"leading dot wants a subdomain",
         {dnsName(".example.com")},
         {},
         {dnsName("example.com")},
         NotAuthorized + "DNS name \"example.com\" is not permitted by any constraint"},
        {"excluded subdomain",
         {dnsName("example.com")},
         {dnsName("bad.example.com")},
         {dnsName("www.example.com"), dnsName("x.bad.example.com")},
         NotAuthorized +
             "DNS name \"x.bad.example.com\" is excluded by constraint \"bad.example.com\""},
        {"unparsable DNS name",
         {},
         {dnsName("example.com")},
         {dnsName("a..example.com")},
         "x509: cannot parse dnsName \"a..example.com\""},
        {"mailbox in a permitted domain",
         {emailName("example.com")},
         {},
         {emailName("fiscal@example.com")},
         Ok},
        {"mailbox outside",
         {emailName("example.com")},
         {},
         {emailName("fiscal@example.org")},
         NotAuthorized + "email address \"fiscal@example.org\" is not permitted by any constraint"},
        {"exact mailbox, local part compared exactly",
         {emailName("Fiscal@example.com")},
         {},
         {emailName("fiscal@EXAMPLE.com")},
         NotAuthorized + "email address \"fiscal@EXAMPLE.com\" is not permitted by any constraint"},
        {"exact mailbox",
         {emailName("fiscal@example.com")},
         {},
         {emailName("fiscal@EXAMPLE.com")},
         Ok},
        {"not a mailbox",
         {},
         {dnsName("example.com")},
         {emailName("fiscal.example.com")},
         "x509: cannot parse rfc822Name \"fiscal.example.com\""},
        {"URI host permitted",
         {uriName("example.com")},
         {},
         {uriName("https://user@nfe.example.com:443/ws?wsdl")},
         Ok},
        {"URI host excluded",
         {},
         {uriName(".example.com")},
         {uriName("https://nfe.example.com/")},
         NotAuthorized +
             "URI \"https://nfe.example.com/\" is excluded by constraint \".example.com\""},
        {"URI with an IP address",
         {uriName("example.com")},
         {},
         {uriName("https://10.0.0.1/")},
         NotAuthorized +
             "URI with IP (\"https://10.0.0.1/\") cannot be matched against constraints"},
        {"IP address in a permitted network",
         {ipName(ipv4({10, 0, 0, 0}, {255, 0, 0, 0}))},
         {},
         {ipName({10, 1, 2, 3})},
         Ok},
        {"IP address outside",
         {ipName(ipv4({10, 0, 0, 0}, {255, 0, 0, 0}))},
         {},
         {ipName({192, 168, 1, 1})},
         NotAuthorized + "IP address \"192.168.1.1\" is not permitted by any constraint"},
        {"IP address excluded",
         {},
         {ipName(ipv4({192, 168, 0, 0}, {255, 255, 0, 0}))},
         {ipName({192, 168, 1, 1})},
         NotAuthorized + "IP address \"192.168.1.1\" is excluded by constraint \"192.168.0.0/16\""},
        {"IPv6 address excluded",
         {},
         {ipName(v6Net)},
         {ipName(v6Address)},
         NotAuthorized + "IP address \"2001:db8::1\" is excluded by constraint \"2001:db8::/32\""},
        {"IPv4 address and IPv6 constraint",
         {ipName(v6Net)},
         {},
         {ipName({10, 1, 2, 3})},
         NotAuthorized + "IP address \"10.1.2.3\" is not permitted by any constraint"},
        {"names of other kinds are not constrained",
         {dnsName("example.com")},
         {},
         {otherName("2.16.76.1.3.3", "12345678000190"), emailName("x@example.org")},
         Ok},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        CertSpec caSpec = authority("Constrained CA", keys().Authority.get());
        caSpec.Constraints = NameConstraints{subtrees(c.Permitted), subtrees(c.Excluded)};
        const Made ca = makeCert(caSpec);
        // The client has no usage restriction, so once the names are accepted nothing else turns
        // the verdict from Ok.
        CertSpec clientSpec = clientOf(ca, keys().Client.get());
        clientSpec.SubjectAltNames = c.Leaf;
        const Certificate client = parsed(makeCert(clientSpec).Der);
        EXPECT_EQ(outcome(trust::screenClientCertificateWith(client, storeOf({ca.Der}), Now)),
                  c.Expected);
    }
}

TEST(VerifyChain, NameConstraintComparisonLimit) {
    std::vector<GeneralSubtree> excluded;
    // None of x0.test to x499.test matches the client's name, so no comparison ends the search
    // early and each name costs the full 500.
    for (int i = 0; i < 500; ++i)
        excluded.push_back({dnsName("x" + std::to_string(i) + ".test")});
    CertSpec caSpec = authority("Constrained CA", keys().Authority.get());
    caSpec.Constraints = NameConstraints{{}, excluded};
    const Made ca = makeCert(caSpec);
    const TrustStore store = storeOf({ca.Der});
    const auto clientWith = [&](int names) {
        CertSpec wanted = clientOf(ca, keys().Client.get());
        // The same name is repeated on purpose: duplicates are counted again, so the number of
        // names alone sets the cost.
        for (int i = 0; i < names; ++i)
            wanted.SubjectAltNames.push_back(dnsName("nfe.example.com"));
        return parsed(makeCert(wanted).Der);
    };
    // 500 constraints for each of 500 names is the most allowed.
    EXPECT_EQ(outcome(trust::screenClientCertificateWith(clientWith(500), store, Now)), Ok);
    // 501 names against 500 constraints make 250,500 comparisons, over the 250,000 that the
    // previous line just reaches.
    EXPECT_EQ(outcome(trust::screenClientCertificateWith(clientWith(501), store, Now)),
              "x509: unknown error");
}

// The process-wide check reads the store named by the environment, once.
TEST(Verify, SystemStoreFromTheEnvironment) {
    // This check takes no clock argument, so both periods, which the helpers place around Now, are
    // set again around the real time.
    const std::time_t now = std::time(nullptr);
    CertSpec caSpec = authority("Environment CA", keys().Authority.get());
    caSpec.NotBefore = now - 86400;
    caSpec.NotAfter = now + 86400;
    const Made ca = makeCert(caSpec);
    CertSpec clientSpec = clientOf(ca, keys().Client.get());
    clientSpec.NotBefore = now - 3600;
    clientSpec.NotAfter = now + 3600;
    // Makes the result telling: Incompatible appears only if the authority was really read from
    // the bundle, since an absent issuer would give Ok.
    clientSpec.ExtKeyUsage = ClientAndEmail;
    const TempDir dir;
    // An empty directory keeps the machine's own certificates out of the store. The test stops
    // here on failure, because the override below relies on the directory.
    ASSERT_EQ(::mkdir((dir / "empty").c_str(), 0755), 0);
    // Both overrides must be in place before the first process-wide check, as the store is not
    // read again afterwards. They are named variables so that they last until the end of the test.
    const EnvOverride file("SSL_CERT_FILE", writeFile(dir / "bundle.pem", pemOf({ca.Der})));
    const EnvOverride directory("SSL_CERT_DIR", dir / "empty");
    EXPECT_EQ(outcome(trust::screenClientCertificate(parsed(makeCert(clientSpec).Der))),
              Incompatible);
}

} // namespace
