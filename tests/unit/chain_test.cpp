#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "exchange/credentials_file.h"
#include "fixtures/certs.h"
#include "fixtures/environment.h"
#include "x509/chain.h"

namespace {

using asn1::Bytes;
using x509::Certificate;

Certificate parsed(const fixtures::Made &made) {
    auto certificate = x509::parseCertificate(made.Der);
    EXPECT_TRUE(certificate.has_value()) << certificate.error().text;
    return *certificate;
}

fixtures::NameSpec named(const char *commonName) {
    return {{x509::oid::CommonName, commonName, 0x0C}};
}

// A root, an intermediate under it and a client certificate under that; beside them an
// unrelated authority, an impostor of the intermediate's name on another key, and a
// certificate of the intermediate's name that is no authority.
struct Family : ::testing::Test {
    fixtures::Made root = fixtures::makeCa(named("Raiz"), fixtures::ecKey().get());
    fixtures::Made intermediate = issued(named("Intermediaria"), root, true);
    fixtures::Made leaf = issued(named("EMPRESA:00000000000191"), intermediate, false);
    fixtures::Made unrelated = fixtures::makeCa(named("Outra"), fixtures::ecKey().get());
    fixtures::Made impostor = issued(named("Intermediaria"), root, true);
    fixtures::Made notAnAuthority = issued(named("Intermediaria"), root, false);

    static fixtures::Made issued(const fixtures::NameSpec &subject, const fixtures::Made &by,
                                 bool authority) {
        // A key of its own for every authority; the client's is RSA, as the file needs.
        const fixtures::Key key = authority ? fixtures::ecKey() : fixtures::rsaKey();
        fixtures::CertSpec wanted;
        wanted.Key = key.get();
        wanted.Subject = subject;
        wanted.IssuedBy = by.asIssuer();
        wanted.IsCA = authority;
        if (authority)
            wanted.KeyUsage = x509::keyusage::KeyCertSign;
        return fixtures::makeCert(wanted);
    }

    // The names of the chain issuingChain finds among the given certificates.
    std::vector<Bytes> chainOf(const std::vector<const fixtures::Made *> &others) {
        std::vector<Certificate> certificates;
        for (const fixtures::Made *made : others)
            certificates.push_back(parsed(*made));
        const Certificate client = parsed(leaf);
        std::vector<Bytes> found;
        for (const Certificate *c : x509::issuingChain(client, certificates))
            found.push_back(c->Raw);
        return found;
    }
};

TEST_F(Family, IssuingChainTakesIssuersInOrderAndNothingElse) {
    // The root's name on another key: it did not sign the intermediate.
    const fixtures::Made otherRoot = fixtures::makeCa(named("Raiz"), fixtures::ecKey().get());
    struct Case {
        const char *what;
        std::vector<const fixtures::Made *> others;
        std::vector<Bytes> chain;
    };
    const std::vector<Case> cases = {
        {"leaf alone", {}, {}},
        {"intermediate and root", {&intermediate, &root}, {intermediate.Der, root.Der}},
        {"root first in the container", {&root, &intermediate}, {intermediate.Der, root.Der}},
        {"intermediate only", {&intermediate}, {intermediate.Der}},
        {"unrelated authority", {&unrelated}, {}},
        {"unrelated beside the chain",
         {&unrelated, &intermediate, &root},
         {intermediate.Der, root.Der}},
        {"same name, another key", {&impostor, &root}, {}},
        {"same name, no authority", {&notAnAuthority}, {}},
        {"a duplicate", {&intermediate, &intermediate, &root, &root}, {intermediate.Der, root.Der}},
        {"the root's name on another key", {&intermediate, &otherRoot}, {intermediate.Der}},
        {"the leaf itself among the others", {&leaf, &intermediate}, {intermediate.Der}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(chainOf(c.others), c.chain) << c.what;
}

std::string readFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The file libcurl reads: the client certificate, its chain, then the encrypted key, which the
// password still opens; owner-only.
TEST_F(Family, CredentialsFileHoldsLeafThenChainThenKey) {
    fixtures::TempDir dir;
    const Certificate client = parsed(leaf);
    const Certificate issuer = parsed(intermediate);
    pkcs12::PrivateKey key{pkcs12::KeyKind::Rsa, fixtures::shareKey(leaf.Key.get()), {}};
    const std::vector<const Certificate *> chain{&issuer};
    const auto path = exchange::storeCertIn(
        dir.Path, [](bool) { return 42u; }, client, key, "senha", {}, chain);
    ASSERT_TRUE(path.has_value()) << path.error().text;
    struct stat status {};
    ASSERT_EQ(stat(path->Path.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    const std::string content = readFile(path->Path);
    exchange::removeCredentialsFile(path->Path);

    std::unique_ptr<BIO, decltype(&BIO_free)> bio(
        BIO_new_mem_buf(content.data(), static_cast<int>(content.size())), BIO_free);
    std::vector<Bytes> certificates;
    while (X509 *x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
        unsigned char *der = nullptr;
        const int length = i2d_X509(x, &der);
        certificates.emplace_back(der, der + length);
        OPENSSL_free(der);
        X509_free(x);
    }
    EXPECT_EQ(certificates, (std::vector<Bytes>{leaf.Der, intermediate.Der}));
    const std::size_t keyAt =
        content.find("-----BEGIN RSA PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED");
    ASSERT_NE(keyAt, std::string::npos);
    EXPECT_GT(keyAt, content.rfind("-----END CERTIFICATE-----"));
    std::unique_ptr<BIO, decltype(&BIO_free)> keyBio(
        BIO_new_mem_buf(content.data() + keyAt, static_cast<int>(content.size() - keyAt)),
        BIO_free);
    EVP_PKEY *opened =
        PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, const_cast<char *>("senha"));
    ASSERT_NE(opened, nullptr);
    EXPECT_EQ(EVP_PKEY_eq(opened, leaf.Key.get()), 1);
    EVP_PKEY_free(opened);
}

} // namespace
