// The PKCS #12 primitives (password encoding, key derivation, MAC, PBE decryption) and the
// PKCS #8 key parser, each against OpenSSL's own implementation or a key OpenSSL made.
#include <gtest/gtest.h>

#include <cstring>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/pkcs12.h>

#include "fixtures/certs.h"
#include "fixtures/containers.h"
#include "pkcs12/pkcs12.h"
#include "pkcs12/private_key.h"
#include "x509/oids.h"

using pkcs12::bmpString;
using pkcs12::deriveKey;
using pkcs12::KeyKind;
using pkcs12::KeyPurpose;
using pkcs12::macMatches;
using pkcs12::parsePkcs8PrivateKey;
using pkcs12::pbeDecrypt;
using x509::AfterParameters;
using x509::AlgorithmIdentifier;
using x509::readAlgorithmIdentifier;
namespace coid = x509::oid;
using fixtures::fromHex;

namespace {

// The reason expected when an element ends too early: here for PBE parameters that are absent and
// for an RSA key that stops after two integers.
const char *const PkcsTruncated = asn1::TruncatedText;

// Each character becomes two bytes, high byte first, and two zero bytes close the string, so even
// the empty password encodes to 0000. For example C5 81 is U+0141 in UTF-8 and comes out as 01 41.
TEST(BmpString, EncodesUtf8AsBigEndianCodeUnitsWithTerminator) {
    struct Case {
        const char *password;
        const char *hex;
    } cases[] = {
        {"", "0000"},
        {"ab", "0061 0062 0000"},
        {"\xC5\x81\xC3\xB3\x64\xC5\xBA", "0141 00F3 0064 017A 0000"}, // Łódź
        {"\xEF\xBF\xBF", "FFFF 0000"},                                // U+FFFF is still UCS-2
        // Bytes that are not UTF-8 stand for U+FFFD one by one: a stray byte, a cut sequence,
        // an overlong form, an encoded surrogate, a value above U+10FFFF.
        {"a\xFF"
         "b",
         "0061 FFFD 0062 0000"},
        {"\xC3", "FFFD 0000"},
        {"\xC0\xAF", "FFFD FFFD 0000"},
        {"\xED\xA0\x80", "FFFD FFFD FFFD 0000"},
        {"\xF4\x90\x80\x80", "FFFD FFFD FFFD FFFD 0000"},
    };
    for (const auto &c : cases) {
        auto bmp = bmpString(c.password);
        ASSERT_TRUE(bmp) << c.hex << ": " << bmp.error().text;
        EXPECT_EQ(asn1::Bytes(bmp->bytes().begin(), bmp->bytes().end()), fromHex(c.hex)) << c.hex;
    }
}

// F0 9F 98 80 is U+1F600, which does not fit in one 16-bit unit. Such a character is well-formed
// UTF-8, so it is not replaced by U+FFFD like a broken byte: the whole password is refused, also
// when the character stands in the middle.
TEST(BmpString, RefusesCharactersBeyondTheBasicPlane) {
    for (const char *password : {"\xF0\x9F\x98\x80", "abc\xF0\x90\x80\x80xyz"}) {
        auto bmp = bmpString(password);
        ASSERT_FALSE(bmp);
        EXPECT_EQ(bmp.error().text,
                  "pkcs12: string contains characters that cannot be encoded in UCS-2");
    }
}

// SHA-1 yields 20 bytes a block and takes input in blocks of 64, and the sizes are chosen around
// both. 24 bytes of key need two output blocks, 41 need three and 64 need four; a salt of 65 bytes
// is stretched to 128, and an empty one stays empty.
TEST(DeriveKey, MatchesOpenSslForEveryShape) {
    const fixtures::Bytes password70 = [] {
        fixtures::Bytes p;
        // The product wraps at 256 (37 * 7 = 259 gives 3), so high and low byte values both occur.
        // This is no encoded text: deriveKey has to take the password bytes as they come, without
        // looking for a terminator.
        for (int i = 0; i < 70; ++i)
            p.push_back(static_cast<std::uint8_t>(i * 7));
        return p;
    }();
    struct Case {
        KeyPurpose purpose;
        std::size_t saltSize;
        int iterations;
        fixtures::Bytes password;
        std::size_t size;
    } cases[] = {
        {KeyPurpose::Key, 8, 2048, fromHex("0061 0062 0000"), 24},
        {KeyPurpose::Key, 8, 1, fromHex("0061 0000"), 5},
        {KeyPurpose::Iv, 20, 3, fromHex("0061 0000"), 8},
        {KeyPurpose::Mac, 20, 2048, fromHex("0000"), 20},
        {KeyPurpose::Key, 0, 2, fromHex("0061 0000"), 24},
        {KeyPurpose::Key, 64, 10, password70, 64}, // several output blocks, two input blocks
        {KeyPurpose::Iv, 65, 7, password70, 41},   // salt just over one block
    };
    for (const auto &c : cases) {
        fixtures::Bytes salt(c.saltSize);
        // Neighbouring salt bytes differ (A5, A4, A7, ...), so a salt repeated or cut at the wrong
        // place changes the derived bytes.
        for (std::size_t i = 0; i < salt.size(); ++i)
            salt[i] = static_cast<std::uint8_t>(0xA5 ^ i);
        fixtures::Bytes expected(c.size);
        // The row is const and OpenSSL wants a mutable pointer, hence the copy.
        fixtures::Bytes password = c.password;
        // The purpose reaches OpenSSL as a bare integer, so the values of KeyPurpose must stay the
        // ID bytes of PKCS #12: 1 for a key, 2 for an IV, 3 for a MAC key. Renumbering the enum
        // would break the derivation.
        ASSERT_EQ(PKCS12_key_gen_uni(password.data(), static_cast<int>(password.size()),
                                     salt.data(), static_cast<int>(salt.size()),
                                     static_cast<int>(c.purpose), c.iterations,
                                     static_cast<int>(c.size), expected.data(), EVP_sha1()),
                  1);
        EXPECT_EQ(deriveKey(c.purpose, salt, c.iterations, c.password, c.size), expected)
            << "salt " << c.saltSize << ", size " << c.size;
    }
    // No iteration count below one.
    const auto password = fromHex("0061 0000");
    // The first hash is made in either case, so a count of 0 gives the same 24 bytes as a count of
    // 1. The salt is empty here as well.
    EXPECT_EQ(deriveKey(KeyPurpose::Key, {}, 0, password, 24),
              deriveKey(KeyPurpose::Key, {}, 1, password, 24));
}

// The password as the check reads it, through bmpString, against OpenSSL's derivation from the
// UTF-8 text: every purpose, single and several output blocks, one to thousands of rounds.
TEST(DeriveKey, MatchesOpenSslFromTheUtf8Password) {
    // Unlike the table above, these rows start from text, so an error in bmpString shows up as a
    // wrong key. The empty password still contributes its two terminator bytes to the derivation.
    struct Case {
        const char *password;
        KeyPurpose purpose;
        int iterations;
        std::size_t size;
    } cases[] = {
        {"", KeyPurpose::Mac, 2048, 20},
        {"", KeyPurpose::Key, 1, 24},
        {"senha", KeyPurpose::Key, 2048, 24},
        {"senha", KeyPurpose::Iv, 2048, 8},
        {"senha", KeyPurpose::Key, 2, 5},
        {"\xC5\x81\xC3\xB3\x64\xC5\xBA", KeyPurpose::Mac, 1000, 20}, // Łódź
        {"a\xE2\x82\xAC\xEF\xBF\xBFz", KeyPurpose::Key, 3, 60},      // a€\uFFFFz
        {"uma senha de mais de sessenta e quatro caracteres, que ocupa dois blocos", KeyPurpose::Iv,
         10000, 41},
    };
    const auto salt = fromHex("A1B2C3D4E5F60718");
    for (const auto &c : cases) {
        fixtures::Bytes expected(c.size);
        // The cast is there because the OpenSSL function declares the salt as mutable, though it
        // only reads it.
        ASSERT_EQ(PKCS12_key_gen_utf8(c.password, static_cast<int>(std::strlen(c.password)),
                                      const_cast<unsigned char *>(salt.data()),
                                      static_cast<int>(salt.size()), static_cast<int>(c.purpose),
                                      c.iterations, static_cast<int>(c.size), expected.data(),
                                      EVP_sha1()),
                  1);
        auto bmp = bmpString(c.password);
        ASSERT_TRUE(bmp) << c.password;
        // The bytes passed on include the terminator; leaving it out would give a different key
        // from OpenSSL's.
        EXPECT_EQ(deriveKey(c.purpose, salt, c.iterations, bmp->bytes(), c.size), expected)
            << '"' << c.password << "\", purpose " << static_cast<int>(c.purpose) << ", "
            << c.iterations << " rounds, " << c.size << " bytes";
    }
}

// The digest comes from OpenSSL's HMAC under a 20-byte key from deriveKey, the length of a SHA-1
// digest. Then one input at a time is changed: the password, the iteration count, the digest's
// value and its length.
TEST(MacMatches, AcceptsOnlyTheExactDigest) {
    const auto password = fromHex("0070 0077 0000");
    // Differs from the right password in the last character only, 0078 instead of 0077.
    const auto other = fromHex("0070 0078 0000");
    const auto salt = fromHex("0102030405060708");
    const auto data = fixtures::bytesOf("authenticated safe");
    const auto key = deriveKey(KeyPurpose::Mac, salt, 5, password, 20);
    fixtures::Bytes digest(20);
    std::size_t length = 0;
    ASSERT_NE(EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA1", nullptr, key.data(), key.size(),
                        data.data(), data.size(), digest.data(), digest.size(), &length),
              nullptr);
    EXPECT_TRUE(macMatches(data, salt, 5, password, digest));
    EXPECT_FALSE(macMatches(data, salt, 5, other, digest));
    EXPECT_FALSE(macMatches(data, salt, 4, password, digest));
    auto flipped = digest;
    // Only the lowest bit of the last byte changes, so a comparison that stopped early would miss
    // it.
    flipped[19] ^= 1;
    EXPECT_FALSE(macMatches(data, salt, 5, password, flipped));
    // The first ten bytes are right, yet a shortened digest must not pass: the length is part of
    // the match.
    EXPECT_FALSE(macMatches(data, salt, 5, password, asn1::View(digest).first(10)));
}

// Decodes an encoded algorithm for pbeDecrypt. Callers that pass a temporary use the result within
// the same expression, so the encoded bytes are still there while pbeDecrypt reads the parameters.
AlgorithmIdentifier algorithmOf(const fixtures::Bytes &encoded) {
    asn1::Cursor cursor = asn1::cursorOf(encoded);
    auto algorithm = readAlgorithmIdentifier(cursor, AfterParameters::Ignored);
    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns one. The error text is only evaluated when the expectation fails.
    EXPECT_TRUE(algorithm) << algorithm.error().text;
    // After a failed read an empty algorithm keeps the test running, with the failure already
    // recorded.
    return algorithm.value_or(AlgorithmIdentifier{});
}

TEST(PbeDecrypt, RoundTripsBothSchemesForEveryPaddingLength) {
    const std::string password = "s3cret";
    const auto bmpText = *bmpString(password);
    // A view into bmpText, which therefore has to stay a named object for as long as bmp is used.
    const asn1::View bmp = bmpText.bytes();
    const auto salt = fromHex("0011223344556677");
    for (auto scheme : {fixtures::Pbe::TripleDes, fixtures::Pbe::Rc2_40}) {
        const char *oidText =
            scheme == fixtures::Pbe::TripleDes ? coid::PbeSha1TripleDes : coid::PbeSha1Rc2_40;
        // Both ciphers work on 8-byte blocks, so these sizes need 8, 7, 1, 8, 7 and 4 bytes of
        // padding. Sizes 0 and 8 already end on a block boundary and get a whole block more,
        // without which the end of the data could not be told from padding.
        for (std::size_t size : {0u, 1u, 7u, 8u, 9u, 100u}) {
            fixtures::Bytes plain(size);
            for (std::size_t i = 0; i < size; ++i)
                plain[i] = static_cast<std::uint8_t>(i);
            // The fixture gets the password as text and pbeDecrypt gets the encoded form; the
            // plaintext returns only if both sides arrive at the same key and IV from the same
            // salt and 100 rounds.
            const auto ciphertext = fixtures::pbeEncrypt(scheme, password, salt, 100, plain);
            auto decrypted = pbeDecrypt(algorithmOf(fixtures::pbeAlgorithm(oidText, salt, 100)),
                                        ciphertext, bmp);
            ASSERT_TRUE(decrypted) << oidText << " " << size << ": " << decrypted.error().text;
            EXPECT_EQ(fixtures::Bytes(decrypted->bytes().begin(), decrypted->bytes().end()), plain)
                << oidText << " " << size;
        }
    }
}

// The rows follow the way through pbeDecrypt: the algorithm, its parameters, the length of the
// ciphertext and, after decryption, the padding.
TEST(PbeDecrypt, RefusesWhatItCannotDecrypt) {
    using namespace fixtures;
    const std::string password = "s3cret";
    const auto bmpText = *bmpString(password);
    const asn1::View bmp = bmpText.bytes();
    const auto salt = fromHex("0011223344556677");
    const auto alg = pbeAlgorithm(coid::PbeSha1TripleDes, salt, 10);
    // The final false switches the padding off, so the last bytes of plain are what the padding
    // check gets to see. Plain must then fill whole 8-byte blocks itself.
    const auto unpadded = [&](const Bytes &plain) {
        return pbeEncrypt(Pbe::TripleDes, password, salt, 10, plain, false);
    };
    // The last plaintext byte gives the padding length, which must be 1 to 8, and that many bytes
    // must all hold it. A last byte of 00 is too small; 09 is too large even where nine such bytes
    // exist; 03 02 03 claims three equal bytes and has an 02 among them. All three give the same
    // message.
    struct Case {
        const char *name;
        Bytes algorithm;
        Bytes ciphertext;
        std::string error;
    } cases[] = {
        {"PBES2", seq({oid(pkcs12oid::Pbes2), seq({})}), Bytes(16),
         "pkcs12: algorithm 1.2.840.113549.1.5.13 is not supported"},
        {"AES-CBC alone", seq({oid("2.16.840.1.101.3.4.1.2"), octets(Bytes(16))}), Bytes(16),
         "pkcs12: algorithm 2.16.840.1.101.3.4.1.2 is not supported"},
        {"no parameters", seq({oid(coid::PbeSha1TripleDes)}), Bytes(16), PkcsTruncated},
        {"parameters not a sequence", seq({oid(coid::PbeSha1TripleDes), null()}), Bytes(16),
         "asn1: structure error: tags don't match (expected 0x30, found 0x05)"},
        {"salt missing", seq({oid(coid::PbeSha1TripleDes), seq({integer(10)})}), Bytes(16),
         "asn1: structure error: tags don't match (expected 0x04, found 0x02)"},
        {"empty", alg, {}, "pkcs12: empty encrypted data"},
        {"not whole blocks", alg, Bytes(12), "pkcs12: input is not a multiple of the block size"},
        {"pad zero", alg, unpadded(fromHex("4142434445464700")),
         "pkcs12: decryption error, incorrect padding"},
        {"pad nine", alg, unpadded(fromHex("0909090909090909 0909090909090909")),
         "pkcs12: decryption error, incorrect padding"},
        {"pad uneven", alg, unpadded(fromHex("4142434445030203")),
         "pkcs12: decryption error, incorrect padding"},
    };
    for (const auto &c : cases) {
        // algorithmOf has to succeed for every row, also the one without parameters, or it records
        // a failure of its own; the refusal expected here is that of pbeDecrypt.
        auto decrypted = pbeDecrypt(algorithmOf(c.algorithm), c.ciphertext, bmp);
        ASSERT_FALSE(decrypted) << c.name;
        EXPECT_EQ(decrypted.error().text, c.error) << c.name;
    }
    // A full block of padding is removed whole.
    auto whole = pbeDecrypt(algorithmOf(alg), unpadded(fromHex("0808080808080808")), bmp);
    // Eight bytes of 08 are one valid block with nothing but padding, so the result is a success
    // with no bytes. An empty ciphertext, in the table above, is an error instead.
    ASSERT_TRUE(whole) << whole.error().text;
    EXPECT_TRUE(whole->empty());
}

// --- PKCS #8 ---

fixtures::Bytes pkcs1Of(EVP_PKEY *key) {
    // The first call, without a buffer, only returns the length. The second one moves the pointer
    // it is given past the written bytes, which is why it gets the separate p and not the vector's
    // own pointer.
    const int n = i2d_PrivateKey(key, nullptr);
    fixtures::Bytes out(static_cast<std::size_t>(n));
    unsigned char *p = out.data();
    i2d_PrivateKey(key, &p);
    return out;
}

// Returns a number of the key as big-endian bytes. With size 0 it takes as many bytes as the
// number needs; a given size pads with zeros on the left, so a P-256 scalar is always 32 bytes
// even when its top byte happens to be zero.
fixtures::Bytes bnParam(EVP_PKEY *key, const char *name, std::size_t size = 0) {
    // Starting from null makes OpenSSL allocate the number, which this function then owns and
    // frees below.
    BIGNUM *bn = nullptr;
    EXPECT_EQ(EVP_PKEY_get_bn_param(key, name, &bn), 1) << name;
    fixtures::Bytes out(size ? size : static_cast<std::size_t>(BN_num_bytes(bn)));
    BN_bn2binpad(bn, out.data(), static_cast<int>(out.size()));
    BN_free(bn);
    return out;
}

// Content octets of a positive INTEGER from big-endian magnitude bytes.
fixtures::Bytes positive(fixtures::Bytes magnitude) {
    // DER integers are signed, so a set top bit would make the number negative: 80 has to be
    // written as 00 80, while 01 00 01 stays as it is. No bytes at all stand for zero and become a
    // single 00.
    if (magnitude.empty() || (magnitude[0] & 0x80))
        magnitude.insert(magnitude.begin(), 0);
    return magnitude;
}

// Builds the PKCS #8 wrapper by hand, so that a test can put a damaged key or unusual parameters
// into it. Empty parameters leave the field out altogether, which is not the same as passing
// null(), an encoded NULL.
fixtures::Bytes pkcs8(const char *algorithmOid, const fixtures::Bytes &parameters,
                      const fixtures::Bytes &privateKey) {
    using namespace fixtures;
    Bytes algorithm =
        parameters.empty() ? seq({oid(algorithmOid)}) : seq({oid(algorithmOid), parameters});
    // The key goes in as an opaque octet string, so its content need not be valid for the wrapper
    // to be.
    return seq({integer(0), algorithm, octets(privateKey)});
}

TEST(ParsePkcs8PrivateKey, ReadsRsaKeysThatReencodeAsPkcs1) {
    auto original = fixtures::rsaKey();
    auto key = parsePkcs8PrivateKey(fixtures::keyPkcs8(original.get()));
    ASSERT_TRUE(key) << key.error().text;
    EXPECT_EQ(key->Kind, KeyKind::Rsa);
    EXPECT_EQ(EVP_PKEY_eq(key->Key.get(), original.get()), 1);
    // EVP_PKEY_eq looks at the public part; equal encodings also cover the private exponent, the
    // primes and the CRT values.
    EXPECT_EQ(pkcs1Of(key->Key.get()), pkcs1Of(original.get()));
    // The decoded bytes are kept for writing out, and they are that same encoding.
    EXPECT_EQ(asn1::Bytes(key->Pkcs1.bytes().begin(), key->Pkcs1.bytes().end()),
              pkcs1Of(original.get()));

    // With anything after the eight integers the bytes are not the key's encoding: not kept.
    using namespace fixtures;
    const Bytes plain = pkcs1Of(original.get());
    const auto content = asn1::readSingle(plain)->Content;
    // The NULL goes inside the sequence, after the numbers, and tlv wraps the longer content anew.
    // Data after the sequence is another matter and makes the parser fail, as the "RSA trailing"
    // row further down expects.
    const Bytes withExtra =
        tlv(asn1::tag::Sequence, cat({Bytes(content.begin(), content.end()), null()}));
    auto extra = parsePkcs8PrivateKey(pkcs8("1.2.840.113549.1.1.1", null(), withExtra));
    ASSERT_TRUE(extra) << extra.error().text;
    // The key itself is accepted; an empty Pkcs1 is how the parser says that it has no bytes fit
    // for writing out.
    EXPECT_TRUE(extra->Pkcs1.empty());
}

TEST(ParsePkcs8PrivateKey, ReadsEcKeysOnTheFourNamedCurves) {
    for (const char *curve : {"P-224", "P-256", "P-384", "P-521"}) {
        // A new key on every run, so the scalars differ from run to run.
        fixtures::Key original(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve));
        auto key = parsePkcs8PrivateKey(fixtures::keyPkcs8(original.get()));
        ASSERT_TRUE(key) << curve << ": " << key.error().text;
        EXPECT_EQ(key->Kind, KeyKind::Ec) << curve;
        EXPECT_EQ(EVP_PKEY_eq(key->Key.get(), original.get()), 1) << curve;
    }
}

TEST(ParsePkcs8PrivateKey, TakesTheCurveFromTheKeyWhenTheWrapperNamesNone) {
    using namespace fixtures;
    auto original = ecKey();
    // A scalar with a superfluous leading zero, as some writers store it.
    const Bytes scalar = cat({{0x00}, bnParam(original.get(), OSSL_PKEY_PARAM_PRIV_KEY, 32)});
    // Version 1, the 33-byte scalar and the curve's name under tag 0. There is no public point, so
    // the parser has only the scalar and the curve to build the key from.
    const Bytes ecKeyDer = seq({integer(1), octets(scalar), explicitTag(0, oid(coid::P256))});
    // Parameters left out and parameters that are NULL both name no curve, and both must fall back
    // to the name inside the key.
    for (const Bytes &parameters : {Bytes{}, null()}) {
        auto key = parsePkcs8PrivateKey(pkcs8(coid::EcPublicKey, parameters, ecKeyDer));
        ASSERT_TRUE(key) << key.error().text;
        EXPECT_EQ(EVP_PKEY_eq(key->Key.get(), original.get()), 1);
    }
}

// Starts from sound keys and spoils one thing per row, so that the error can be put down to that
// change. Each error inside the key carries the prefix for its key type, followed by the inner
// reason.
TEST(ParsePkcs8PrivateKey, ReportsDamagedAndForeignKeys) {
    using namespace fixtures;
    auto rsa = rsaKey();
    std::vector<Bytes> v; // n, e, d, p, q, dp, dq, qinv
    // The order of the names fixes the indexes that the rows pass to rsaWith: 0 is the modulus, 1
    // the public exponent, 2 the private one, 3 the first prime and 7 the coefficient.
    for (const char *name :
         {OSSL_PKEY_PARAM_RSA_N, OSSL_PKEY_PARAM_RSA_E, OSSL_PKEY_PARAM_RSA_D,
          OSSL_PKEY_PARAM_RSA_FACTOR1, OSSL_PKEY_PARAM_RSA_FACTOR2, OSSL_PKEY_PARAM_RSA_EXPONENT1,
          OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1})
        v.push_back(positive(bnParam(rsa.get(), name)));
    // Rebuilds the RSA key with one number replaced. An index beyond the eight numbers replaces
    // none, so rsaWith(1, 99, {}) differs from the sound key in its version alone.
    const auto rsaWith = [&](std::int64_t version, std::size_t changed, const Bytes &value) {
        std::vector<Bytes> fields{integer(version)};
        for (std::size_t i = 0; i < v.size(); ++i)
            fields.push_back(integerBytes(i == changed ? value : v[i]));
        return pkcs8(coid::RsaEncryption, null(), seq(fields));
    };
    // Flipping the second-lowest bit changes the number by 2 but not its parity, so the row fails
    // on the arithmetic between the numbers and not on a malformed integer.
    const auto bumped = [](Bytes b) {
        b.back() ^= 0x02;
        return b;
    };
    const std::string rsaPrefix = "x509: failed to parse RSA private key embedded in PKCS#8: ";

    auto ec = ecKey();
    const Bytes scalar = bnParam(ec.get(), OSSL_PKEY_PARAM_PRIV_KEY, 32);
    // Valid scalars run from 1 to the order minus one, so the order itself is the smallest value
    // that is too large; the row with 32 zero bytes tests the other end.
    const Bytes p256Order =
        fromHex("FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551");
    // The key built here never names a curve itself, so with empty parameters there is none to be
    // found anywhere.
    const auto ecWith = [&](std::int64_t version, const Bytes &k, const Bytes &parameters) {
        return pkcs8(coid::EcPublicKey, parameters, seq({integer(version), octets(k)}));
    };
    const std::string ecPrefix = "x509: failed to parse EC private key embedded in PKCS#8: ";
    // A curve with a name that OpenSSL knows, but not one of the four the parser reads.
    Key k1(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "secp256k1"));
    Key explicitCurve = [] {
        EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
        EVP_PKEY *key = nullptr;
        // Arrays and not literals, since the parameter constructor takes a mutable char pointer.
        // The length 0 passed with them tells OpenSSL to measure the string itself.
        char group[] = "prime256v1", encoding[] = "explicit";
        const OSSL_PARAM params[] = {
            OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
            OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_EC_ENCODING, encoding, 0),
            OSSL_PARAM_construct_end()};
        // The order matters: the parameters belong to the key generation set up by this call, and
        // have to be in place before the key is generated.
        EVP_PKEY_keygen_init(ctx);
        EVP_PKEY_CTX_set_params(ctx, params);
        EVP_PKEY_generate(ctx, &key);
        EVP_PKEY_CTX_free(ctx);
        return Key(key);
    }();
    // A generation that failed leaves a null key, which ends the test here before the key is
    // encoded.
    ASSERT_TRUE(k1 && explicitCurve);
    const Bytes explicitPkcs8 = keyPkcs8(explicitCurve.get());
    // The writer really put the curve's parameters, not a name, into the wrapper.
    {
        // Steps into the outer sequence and past the version, because the cursor has to stand at
        // the algorithm when that is read. The first byte of its parameters is their tag: a
        // sequence for spelled-out parameters, where a named curve would have an object
        // identifier.
        asn1::Cursor outer = asn1::cursorOf(explicitPkcs8);
        asn1::Cursor fields = asn1::cursorOf(*asn1::readContent(outer, asn1::tag::Sequence));
        ASSERT_TRUE(asn1::readInt64(fields));
        auto algorithm = readAlgorithmIdentifier(fields, AfterParameters::Ignored);
        ASSERT_TRUE(algorithm && algorithm->Parameters);
        ASSERT_EQ(algorithm->Parameters->front(), asn1::tag::Sequence);
    }

    // Some rows also fix the order of the checks. In "RSA trailing" the sequence is too short as
    // well, yet the bytes after it are reported first. A changed private exponent no longer fits
    // the CRT exponents either, but the mismatch with the public exponent is what gets named. The
    // negative prime FF 01 reads as -255.
    struct Case {
        const char *name;
        Bytes input;
        std::string error;
    } cases[] = {
        {"not a sequence", octets(Bytes(4)),
         "asn1: structure error: tags don't match (expected 0x30, found 0x04)"},
        {"Ed25519", keyPkcs8(ed25519Key().get()),
         "x509: PKCS#8 wrapping contained private key with unknown algorithm: 1.3.101.112"},
        {"RSA version 1", rsaWith(1, 99, {}), rsaPrefix + "x509: unsupported private key version"},
        {"RSA zero exponent", rsaWith(0, 1, {0x00}),
         rsaPrefix + "x509: private key contains zero or negative value"},
        {"RSA negative prime", rsaWith(0, 3, {0xFF, 0x01}),
         rsaPrefix + "x509: private key contains zero or negative value"},
        {"RSA modulus", rsaWith(0, 0, bumped(v[0])),
         rsaPrefix + "x509: RSA modulus is not the product of its primes"},
        {"RSA private exponent", rsaWith(0, 2, bumped(v[2])),
         rsaPrefix + "x509: RSA private exponent does not match the public one"},
        {"RSA CRT coefficient", rsaWith(0, 7, bumped(v[7])),
         rsaPrefix + "x509: RSA CRT values do not match the primes"},
        {"RSA cut short", pkcs8(coid::RsaEncryption, null(), seq({integer(0), integer(5)})),
         rsaPrefix + PkcsTruncated},
        {"RSA trailing", pkcs8(coid::RsaEncryption, null(), cat({seq({integer(0)}), null()})),
         rsaPrefix + asn1::TrailingText},
        {"secp256k1", keyPkcs8(k1.get()), ecPrefix + "x509: unknown elliptic curve"},
        {"explicit curve", explicitPkcs8, ecPrefix + "x509: unknown elliptic curve"},
        {"EC no curve at all", ecWith(1, scalar, {}), ecPrefix + "x509: unknown elliptic curve"},
        {"EC version 2", ecWith(2, scalar, oid(coid::P256)),
         ecPrefix + "x509: unknown EC private key version 2"},
        {"EC scalar is the order", ecWith(1, p256Order, oid(coid::P256)),
         ecPrefix + "x509: invalid elliptic curve private key value"},
        {"EC scalar zero", ecWith(1, Bytes(32), oid(coid::P256)),
         ecPrefix + "x509: invalid elliptic curve private key value"},
        {"EC not a sequence", pkcs8(coid::EcPublicKey, oid(coid::P256), octets(scalar)),
         ecPrefix + "x509: failed to parse EC private key: asn1: structure error: tags don't "
                    "match (expected 0x30, found 0x04)"},
        {"EC parameters not a name",
         pkcs8(coid::EcPublicKey, {},
               seq({integer(1), octets(scalar), explicitTag(0, seq({integer(1)}))})),
         ecPrefix + "x509: failed to parse EC private key: asn1: structure error: tags don't "
                    "match (expected 0x06, found 0x30)"},
    };
    for (const auto &c : cases) {
        auto key = parsePkcs8PrivateKey(c.input);
        ASSERT_FALSE(key) << c.name;
        // The full text is compared, prefix included, so a new wording in the parser has to be
        // carried over into the table.
        EXPECT_EQ(key.error().text, c.error) << c.name;
    }
}

} // namespace
