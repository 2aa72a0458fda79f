#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <openssl/bio.h>
#include <openssl/pem.h>

#include "asn1/pem.h"
#include "exchange/credentials_pem.h"
#include "fixtures/certs.h"

using asn1::pemBlock;
using exchange::credentialsPem;

namespace {

constexpr const char *Password = "s3cr\xC3\xA9t pass";

std::vector<std::string> lines(const std::string &text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', start)) {
        out.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    EXPECT_EQ(start, text.size()) << "the last line must end in LF";
    return out;
}

// Checks the Base64 lines of one block starting at `at`; returns the index of the END line.
std::size_t checkBase64Lines(const std::vector<std::string> &all, std::size_t at) {
    const std::regex base64("[A-Za-z0-9+/=]{1,64}");
    for (; at < all.size() && !all[at].starts_with("-----END "); ++at) {
        EXPECT_TRUE(std::regex_match(all[at], base64)) << all[at];
        const bool last = at + 1 < all.size() && all[at + 1].starts_with("-----END ");
        if (!last) {
            EXPECT_EQ(all[at].size(), 64u) << "only the last line may be shorter";
        }
    }
    return at;
}

TEST(CredentialsPem, CertificateThenKeyEncryptedUnderThePassword) {
    const fixtures::RsaClient client = fixtures::makeRsaClient();
    auto pem = credentialsPem(client.Cert, client.Key, Password);
    ASSERT_TRUE(pem.has_value()) << pem.error().text;
    const std::string content(pem->text());

    // Exactly two blocks, laid out line by line, nothing around them.
    const std::vector<std::string> all = lines(content);
    ASSERT_GE(all.size(), 8u);
    EXPECT_EQ(all[0], "-----BEGIN CERTIFICATE-----");
    std::size_t at = checkBase64Lines(all, 1);
    ASSERT_LT(at + 4, all.size());
    EXPECT_EQ(all[at], "-----END CERTIFICATE-----");
    EXPECT_EQ(all[at + 1], "-----BEGIN RSA PRIVATE KEY-----");
    EXPECT_EQ(all[at + 2], "Proc-Type: 4,ENCRYPTED");
    EXPECT_TRUE(std::regex_match(all[at + 3], std::regex("DEK-Info: AES-256-CBC,[0-9A-F]{32}")))
        << all[at + 3];
    EXPECT_EQ(all[at + 4], "");
    at = checkBase64Lines(all, at + 5);
    ASSERT_EQ(at + 1, all.size());
    EXPECT_EQ(all[at], "-----END RSA PRIVATE KEY-----");

    // The certificate block is the stored DER byte for byte.
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(
        BIO_new_mem_buf(content.data(), static_cast<int>(content.size())), BIO_free);
    char *name = nullptr;
    char *header = nullptr;
    unsigned char *data = nullptr;
    long length = 0;
    ASSERT_EQ(PEM_read_bio(bio.get(), &name, &header, &data, &length), 1);
    EXPECT_STREQ(name, "CERTIFICATE");
    EXPECT_EQ(asn1::Bytes(data, data + length), client.Cert.Raw);
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);

    // The key block opens with the password, as the TLS library will open it, and with no other.
    for (const char *pass : {Password, "s3cr\xC3\xA9t pas", "wrong"}) {
        std::unique_ptr<BIO, decltype(&BIO_free)> keyBio(
            BIO_new_mem_buf(content.data(), static_cast<int>(content.size())), BIO_free);
        common::EvpPkeyPtr key(
            PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, const_cast<char *>(pass)));
        if (pass == Password) {
            ASSERT_NE(key, nullptr);
            EXPECT_EQ(EVP_PKEY_eq(key.get(), client.Key.Key.get()), 1);
        } else {
            EXPECT_EQ(key, nullptr) << pass;
        }
    }
}

TEST(CredentialsPem, FreshIvEachTime) {
    const fixtures::RsaClient client = fixtures::makeRsaClient();
    std::vector<std::string> dekInfos;
    for (int i = 0; i < 3; ++i) {
        auto pem = credentialsPem(client.Cert, client.Key, Password);
        ASSERT_TRUE(pem.has_value()) << pem.error().text;
        const std::string_view text = pem->text();
        dekInfos.emplace_back(text.substr(text.find("DEK-Info: "), 54));
    }
    EXPECT_NE(dekInfos[0], dekInfos[1]);
    EXPECT_NE(dekInfos[1], dekInfos[2]);
}

TEST(PemBlock, Base64InLinesOf64) {
    struct Case {
        std::size_t bytes;
        std::vector<std::size_t> lineLengths;
    };
    const Case cases[] = {
        {1, {4}}, {47, {64}}, {48, {64}}, {49, {64, 4}}, {96, {64, 64}}, {100, {64, 64, 8}},
    };
    for (const Case &c : cases) {
        const std::vector<std::uint8_t> bytes(c.bytes, 0xA5);
        const std::vector<std::string> all = lines(pemBlock("X", {}, bytes));
        ASSERT_EQ(all.size(), c.lineLengths.size() + 2) << c.bytes;
        for (std::size_t i = 0; i < c.lineLengths.size(); ++i) {
            EXPECT_EQ(all[i + 1].size(), c.lineLengths[i]) << c.bytes;
        }
    }
    const std::vector<std::uint8_t> abc{'a', 'b', 'c', 'd'};
    EXPECT_EQ(pemBlock("L", {"H: 1", "G: 2"}, abc),
              "-----BEGIN L-----\nH: 1\nG: 2\n\nYWJjZA==\n-----END L-----\n");
}

} // namespace
