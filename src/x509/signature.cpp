/*
 * Decides whether a certificate's signature verifies under an issuer's public key. signedBy turns
 * the certificate's algorithm identifier into a SignatureScheme, from a fixed table looked up by
 * OID or, for RSASSA-PSS, from the parsed parameters. It then decodes the issuer's key, checks
 * that the key's type suits the scheme and hands both to OpenSSL. An identifier that cannot be
 * read or is not accepted becomes an empty optional, which signedBy answers with false before it
 * touches the key. The tables are constants.
 */
#include "x509/signature.h"

#include <array>
#include <optional>
#include <string_view>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "common/openssl.h"
#include "x509/oids.h"

namespace x509 {
namespace {

// What one verification needs, whether it came from the table or from PSS parameters. MaskDigest
// and SaltLength are read just when Pss is true, so table rows leave them at their defaults.
struct SignatureScheme {
    KeyFamily Family = KeyFamily::Rsa;
    const char *Digest = nullptr; // nullptr for EdDSA, which hashes the message itself
    bool Pss = false;
    const char *MaskDigest = nullptr;
    int SaltLength = 0;
};

// MD2 and MD5 are named for the report and never accepted.
constexpr std::array<SignatureAlgorithm, 18> Algorithms{{
    {oid::Md2WithRsa, KeyFamily::Rsa, nullptr, "MD2-RSA", false},
    {oid::Md5WithRsa, KeyFamily::Rsa, nullptr, "MD5-RSA", false},
    {oid::Sha1WithRsa, KeyFamily::Rsa, "SHA1", "SHA1-RSA", true},
    {oid::Sha1WithRsaOiw, KeyFamily::Rsa, "SHA1", "SHA1-RSA", true},
    {oid::Sha224WithRsa, KeyFamily::Rsa, "SHA224", nullptr, true},
    {oid::Sha256WithRsa, KeyFamily::Rsa, "SHA256", "SHA256-RSA", true},
    {oid::Sha384WithRsa, KeyFamily::Rsa, "SHA384", "SHA384-RSA", true},
    {oid::Sha512WithRsa, KeyFamily::Rsa, "SHA512", "SHA512-RSA", true},
    {oid::EcdsaWithSha1, KeyFamily::Ecdsa, "SHA1", "ECDSA-SHA1", true},
    {oid::EcdsaWithSha224, KeyFamily::Ecdsa, "SHA224", nullptr, true},
    {oid::EcdsaWithSha256, KeyFamily::Ecdsa, "SHA256", "ECDSA-SHA256", true},
    {oid::EcdsaWithSha384, KeyFamily::Ecdsa, "SHA384", "ECDSA-SHA384", true},
    {oid::EcdsaWithSha512, KeyFamily::Ecdsa, "SHA512", "ECDSA-SHA512", true},
    {oid::DsaWithSha1, KeyFamily::Dsa, "SHA1", "DSA-SHA1", true},
    {oid::DsaWithSha224, KeyFamily::Dsa, "SHA224", nullptr, true},
    {oid::DsaWithSha256, KeyFamily::Dsa, "SHA256", "DSA-SHA256", true},
    {oid::Ed25519, KeyFamily::Ed25519, nullptr, nullptr, true},
    {oid::Ed448, KeyFamily::Ed448, nullptr, nullptr, true},
}};

// The first entry doubles as the default for both PSS hashes, so SHA-1 has to stay first.
constexpr std::array<PssHash, 5> PssHashes{{
    {oid::Sha1, "SHA1"},
    {oid::Sha224, "SHA224"},
    {oid::Sha256, "SHA256"},
    {oid::Sha384, "SHA384"},
    {oid::Sha512, "SHA512"},
}};

// The hash named by an AlgorithmIdentifier that is the whole of `bytes`; its parameters are not
// looked at beyond telling whether they are exactly NULL.
std::optional<PssHash> hashInAlgorithm(asn1::View bytes) {
    auto algorithm = asn1::enterWholeSequence(bytes);
    if (!algorithm)
        return std::nullopt;
    asn1::Cursor inner = *algorithm;
    auto id = asn1::readOid(inner);
    if (!id)
        return std::nullopt;
    for (PssHash hash : PssHashes) {
        if (hash.Id == *id) {
            // NULL followed by the end sets the flag. Absent or other parameters leave it false,
            // yet the hash is still returned, so the caller decides whether that matters.
            hash.WrittenWithNull = asn1::readNull(inner) && asn1::expectEnd(inner);
            return hash;
        }
    }
    return std::nullopt;
}

std::optional<SignatureScheme> signatureScheme(const AlgorithmIdentifier &algorithm) {
    if (algorithm.Algorithm == oid::RsassaPss) {
        const auto pss = readPssParameters(algorithm.Parameters);
        if (!pss)
            return std::nullopt;
        return SignatureScheme{KeyFamily::Rsa, pss->Hash.Digest, true, pss->MaskHash.Digest,
                               static_cast<int>(pss->SaltLength)};
    }
    const SignatureAlgorithm *known = findSignatureAlgorithm(algorithm.Algorithm);
    if (known == nullptr || !known->Accepted)
        return std::nullopt;
    // Pss stays false here, so an RSA signature is verified with OpenSSL's default padding, PKCS
    // #1 v1.5.
    return SignatureScheme{known->Family, known->Digest};
}

bool keyFits(EVP_PKEY *key, const SignatureScheme &scheme) {
    switch (scheme.Family) {
    case KeyFamily::Rsa:
        // An RSA-PSS key is bound to PSS signatures and so fits a PSS scheme alone, while a plain
        // RSA key fits both paddings.
        return EVP_PKEY_is_a(key, "RSA") || (scheme.Pss && EVP_PKEY_is_a(key, "RSA-PSS"));
    case KeyFamily::Ecdsa:
        return EVP_PKEY_is_a(key, "EC");
    case KeyFamily::Dsa:
        return EVP_PKEY_is_a(key, "DSA");
    case KeyFamily::Ed25519:
        return EVP_PKEY_is_a(key, "ED25519");
    case KeyFamily::Ed448:
        return EVP_PKEY_is_a(key, "ED448");
    }
    return false;
}

bool verifySignature(EVP_PKEY *key, const SignatureScheme &scheme, asn1::View message,
                     asn1::View signature) {
    const common::EvpMdCtxPtr context(EVP_MD_CTX_new());
    if (!context)
        return false;
    // Set by the init call below and owned by the digest context, so it is not freed here.
    EVP_PKEY_CTX *keyContext = nullptr;
    if (EVP_DigestVerifyInit_ex(context.get(), &keyContext, scheme.Digest, nullptr, nullptr, key,
                                nullptr) != 1) {
        return false;
    }
    // Must follow the init call, which provides keyContext. Without its own setting MGF1 would use
    // the signature's digest, which is wrong for parameters that pair SHA-256 with MGF1 over
    // SHA-1.
    if (scheme.Pss &&
        (EVP_PKEY_CTX_set_rsa_padding(keyContext, RSA_PKCS1_PSS_PADDING) != 1 ||
         EVP_PKEY_CTX_set_rsa_mgf1_md_name(keyContext, scheme.MaskDigest, nullptr) != 1 ||
         EVP_PKEY_CTX_set_rsa_pss_saltlen(keyContext, scheme.SaltLength) != 1)) {
        return false;
    }
    // The one-shot call is the form Ed25519 and Ed448 need. Failure can be 0 or negative, so 1
    // alone counts as verified.
    return EVP_DigestVerify(context.get(), signature.data(), signature.size(), message.data(),
                            message.size()) == 1;
}

} // namespace

const SignatureAlgorithm *findSignatureAlgorithm(std::string_view id) {
    for (const SignatureAlgorithm &algorithm : Algorithms) {
        if (algorithm.Id == id)
            return &algorithm;
    }
    return nullptr;
}

std::optional<PssParameters> readPssParameters(const std::optional<asn1::Bytes> &parameters) {
    if (!parameters)
        return std::nullopt;
    // Starts from the defaults, and a field that is present replaces its own. An empty sequence
    // therefore gives SHA-1, MGF1 with SHA-1 and a salt of 20.
    PssParameters pss{PssHashes[0], PssHashes[0]};
    auto fields = asn1::enterWholeSequence(*parameters);
    if (!fields)
        return std::nullopt;
    asn1::Cursor cursor = *fields;

    // Two layers of optional: the outer one is empty when reading failed, the inner one when the
    // field is absent and its default stands.
    auto hash = asn1::readOptional(cursor, asn1::tag::contextConstructed(0));
    if (!hash)
        return std::nullopt;
    if (*hash) {
        auto named = hashInAlgorithm(**hash);
        if (!named)
            return std::nullopt;
        pss.Hash = *named;
    }
    auto mask = asn1::readOptional(cursor, asn1::tag::contextConstructed(1));
    if (!mask)
        return std::nullopt;
    if (*mask) {
        asn1::Cursor maskOuter = asn1::cursorOf(**mask);
        auto algorithm = asn1::readContent(maskOuter, asn1::tag::Sequence);
        if (!algorithm || !asn1::expectEnd(maskOuter))
            return std::nullopt;
        asn1::Cursor maskInner = asn1::cursorOf(*algorithm);
        auto id = asn1::readOid(maskInner);
        if (!id || *id != oid::Mgf1)
            return std::nullopt;
        // All that follows the MGF1 OID has to be one hash identifier, so extra bytes after it
        // fail too.
        auto named = hashInAlgorithm(maskInner.Rest);
        if (!named)
            return std::nullopt;
        pss.MaskHash = *named;
    }
    auto salt = asn1::readOptional(cursor, asn1::tag::contextConstructed(2));
    if (!salt)
        return std::nullopt;
    if (*salt) {
        asn1::Cursor saltCursor = asn1::cursorOf(**salt);
        auto length = asn1::readInt64(saltCursor);
        // The upper bound also keeps the later cast to int in signatureScheme from losing
        // anything.
        if (!length || !asn1::expectEnd(saltCursor) || *length < 0 || *length > 4096) {
            return std::nullopt;
        }
        pss.SaltLength = *length;
        pss.SaltWritten = true;
    }
    auto trailer = asn1::readOptional(cursor, asn1::tag::contextConstructed(3));
    if (!trailer)
        return std::nullopt;
    if (*trailer) {
        asn1::Cursor trailerCursor = asn1::cursorOf(**trailer);
        auto value = asn1::readInt64(trailerCursor);
        if (!value || *value != 1 || !asn1::expectEnd(trailerCursor))
            return std::nullopt;
    }
    if (!asn1::expectEnd(cursor))
        return std::nullopt;
    return pss;
}

bool signedBy(const Certificate &certificate, const Certificate &issuer) {
    const auto scheme = signatureScheme(certificate.SignatureAlgorithm);
    if (!scheme)
        return false;
    // d2i_PUBKEY advances the pointer it is given, so it gets a local one.
    const unsigned char *spki = issuer.RawSubjectPublicKeyInfo.data();
    const common::EvpPkeyPtr key(
        d2i_PUBKEY(nullptr, &spki, static_cast<long>(issuer.RawSubjectPublicKeyInfo.size())));
    const bool verified =
        key && keyFits(key.get(), *scheme) &&
        verifySignature(key.get(), *scheme, certificate.RawTbsCertificate, certificate.Signature);
    // A failed check is an answer, not an error to leave behind for later OpenSSL users.
    ERR_clear_error();
    return verified;
}

} // namespace x509
