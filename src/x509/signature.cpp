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

enum class KeyFamily { Rsa, Ecdsa, Dsa, Ed25519, Ed448 };

struct SignatureScheme {
    KeyFamily Family = KeyFamily::Rsa;
    const char *Digest = nullptr; // nullptr for EdDSA, which hashes the message itself
    bool Pss = false;
    const char *MaskDigest = nullptr;
    int SaltLength = 0;
};

const char *hashName(std::string_view id) {
    if (id == oid::Sha1)
        return "SHA1";
    if (id == oid::Sha224)
        return "SHA224";
    if (id == oid::Sha256)
        return "SHA256";
    if (id == oid::Sha384)
        return "SHA384";
    if (id == oid::Sha512)
        return "SHA512";
    return nullptr;
}

// The hash named by an AlgorithmIdentifier held in an explicit tag's content.
const char *hashInAlgorithm(asn1::View taggedContent) {
    auto algorithm = asn1::enterWholeSequence(taggedContent);
    if (!algorithm)
        return nullptr;
    asn1::Cursor inner = *algorithm;
    auto id = asn1::readOid(inner);
    if (!id)
        return nullptr;
    return hashName(*id);
}

// RSASSA-PSS parameters (RFC 4055): hash, mask generation with MGF1, salt length, trailer 1;
// each has a default (SHA-1, MGF1 with SHA-1, 20, 1).
std::optional<SignatureScheme> pssScheme(const std::optional<asn1::Bytes> &parameters) {
    if (!parameters)
        return std::nullopt;
    SignatureScheme scheme{KeyFamily::Rsa, "SHA1", true, "SHA1", 20};
    auto fields = asn1::enterWholeSequence(*parameters);
    if (!fields)
        return std::nullopt;
    asn1::Cursor cursor = *fields;

    auto hash = asn1::readOptional(cursor, asn1::tag::contextConstructed(0));
    if (!hash)
        return std::nullopt;
    if (*hash) {
        scheme.Digest = hashInAlgorithm(**hash);
        if (scheme.Digest == nullptr)
            return std::nullopt;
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
        scheme.MaskDigest = hashInAlgorithm(maskInner.Rest);
        if (scheme.MaskDigest == nullptr)
            return std::nullopt;
    }
    auto salt = asn1::readOptional(cursor, asn1::tag::contextConstructed(2));
    if (!salt)
        return std::nullopt;
    if (*salt) {
        asn1::Cursor saltCursor = asn1::cursorOf(**salt);
        auto length = asn1::readInt64(saltCursor);
        if (!length || !asn1::expectEnd(saltCursor) || *length < 0 || *length > 4096) {
            return std::nullopt;
        }
        scheme.SaltLength = static_cast<int>(*length);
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
    return scheme;
}

// MD2 and MD5 signatures are left out on purpose: they are never accepted.
std::optional<SignatureScheme> signatureScheme(const AlgorithmIdentifier &algorithm) {
    struct Entry {
        std::string_view Id;
        KeyFamily Family;
        const char *Digest;
    };
    static constexpr std::array<Entry, 16> schemes{{
        {oid::Sha1WithRsa, KeyFamily::Rsa, "SHA1"},
        {oid::Sha1WithRsaOiw, KeyFamily::Rsa, "SHA1"},
        {oid::Sha224WithRsa, KeyFamily::Rsa, "SHA224"},
        {oid::Sha256WithRsa, KeyFamily::Rsa, "SHA256"},
        {oid::Sha384WithRsa, KeyFamily::Rsa, "SHA384"},
        {oid::Sha512WithRsa, KeyFamily::Rsa, "SHA512"},
        {oid::EcdsaWithSha1, KeyFamily::Ecdsa, "SHA1"},
        {oid::EcdsaWithSha224, KeyFamily::Ecdsa, "SHA224"},
        {oid::EcdsaWithSha256, KeyFamily::Ecdsa, "SHA256"},
        {oid::EcdsaWithSha384, KeyFamily::Ecdsa, "SHA384"},
        {oid::EcdsaWithSha512, KeyFamily::Ecdsa, "SHA512"},
        {oid::DsaWithSha1, KeyFamily::Dsa, "SHA1"},
        {oid::DsaWithSha224, KeyFamily::Dsa, "SHA224"},
        {oid::DsaWithSha256, KeyFamily::Dsa, "SHA256"},
        {oid::Ed25519, KeyFamily::Ed25519, nullptr},
        {oid::Ed448, KeyFamily::Ed448, nullptr},
    }};
    if (algorithm.Algorithm == oid::RsassaPss)
        return pssScheme(algorithm.Parameters);
    for (const Entry &entry : schemes) {
        if (entry.Id == algorithm.Algorithm)
            return SignatureScheme{entry.Family, entry.Digest};
    }
    return std::nullopt;
}

bool keyFits(EVP_PKEY *key, const SignatureScheme &scheme) {
    switch (scheme.Family) {
    case KeyFamily::Rsa:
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
    EVP_PKEY_CTX *keyContext = nullptr;
    if (EVP_DigestVerifyInit_ex(context.get(), &keyContext, scheme.Digest, nullptr, nullptr, key,
                                nullptr) != 1) {
        return false;
    }
    if (scheme.Pss &&
        (EVP_PKEY_CTX_set_rsa_padding(keyContext, RSA_PKCS1_PSS_PADDING) != 1 ||
         EVP_PKEY_CTX_set_rsa_mgf1_md_name(keyContext, scheme.MaskDigest, nullptr) != 1 ||
         EVP_PKEY_CTX_set_rsa_pss_saltlen(keyContext, scheme.SaltLength) != 1)) {
        return false;
    }
    return EVP_DigestVerify(context.get(), signature.data(), signature.size(), message.data(),
                            message.size()) == 1;
}

} // namespace

bool signedBy(const Certificate &certificate, const Certificate &issuer) {
    const auto scheme = signatureScheme(certificate.SignatureAlgorithm);
    if (!scheme)
        return false;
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
