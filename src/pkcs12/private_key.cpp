/*
 * Decodes a PKCS #8 structure into an OpenSSL key pair, for RSA or for elliptic curves.
 * parsePkcs8PrivateKey reads the outer fields and picks a parser by algorithm; that parser reads
 * the inner key, checks its numbers and hands a parameter builder to keyFromParams, which makes
 * the EVP_PKEY. RSA keys are checked as a consistent set, while EC keys have their public point
 * computed from the scalar. Failures come back as error results, and no state is kept between
 * calls.
 */
#include "pkcs12/private_key.h"

#include <array>
#include <memory>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>

#include "common/owned.h"
#include "x509/algorithm.h"
#include "x509/oids.h"

namespace pkcs12 {
namespace {

using BnPtr = common::Owned<BIGNUM, BN_clear_free>;
using BnCtxPtr = common::Owned<BN_CTX, BN_CTX_free>;

// Reads the bytes as an unsigned big-endian number, so a caller that cares about the sign must
// test it beforehand. The result is null when allocation fails, and it is wiped when released.
BnPtr bignum(asn1::View bytes) {
    return BnPtr(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr));
}

// Builds a key of the given type from OpenSSL key parameters.
common::Result<common::EvpPkeyPtr> keyFromParams(const char *type, OSSL_PARAM_BLD *bld) {
    // The builder refers to the pushed numbers and buffers until this call, so callers must keep
    // them alive until here. A failed conversion gives null, which is tested below together with
    // the context.
    const common::Owned<OSSL_PARAM, OSSL_PARAM_free> params(OSSL_PARAM_BLD_to_param(bld));
    const common::Owned<EVP_PKEY_CTX, EVP_PKEY_CTX_free> ctx(
        EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
    EVP_PKEY *key = nullptr;
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_KEYPAIR, params.get()) != 1) {
        return common::fail(std::string("x509: cannot build the ") + type + " key");
    }
    // Ownership of the raw key passes to the caller's smart pointer.
    return common::EvpPkeyPtr(key);
}

// PKCS #1 RSAPrivateKey. The stored values must fit together, since OpenSSL signs with the CRT
// values as given.
// exactEncoding tells whether nothing follows the eight integers: the bytes are then exactly the
// key's PKCS #1 encoding and can be written out as they are instead of being encoded again.
common::Result<common::EvpPkeyPtr> parseRsaPrivateKey(asn1::View bytes, bool &exactEncoding) {
    NFE_ASSIGN_OR_RETURN(auto sequence, asn1::enterWholeSequence(bytes));
    asn1::Cursor fields = sequence;
    NFE_ASSIGN_OR_RETURN(auto version, asn1::readInt64(fields));
    // n, e, d, p, q, d mod (p-1), d mod (q-1), q^-1 mod p
    std::array<asn1::View, 8> raw;
    for (auto &value : raw) {
        NFE_ASSIGN_OR_RETURN(auto integer, asn1::readIntegerBytes(fields));
        value = integer;
    }
    // Trailing data is not an error here, it only clears the flag.
    exactEncoding = fields.empty();
    // Version 1 announces further primes, which this parser does not take.
    if (version != 0)
        return common::fail("x509: unsupported private key version");
    // DER integers are signed, while bignum reads them as unsigned: a lone byte 80 means -128 but
    // would become 128. A positive 128 is stored as 00 80 and passes.
    for (const auto &value : raw) {
        if ((value[0] & 0x80) != 0 || (value.size() == 1 && value[0] == 0)) {
            return common::fail("x509: private key contains zero or negative value");
        }
    }
    std::array<BnPtr, 8> bn;
    for (std::size_t i = 0; i < raw.size(); ++i)
        bn[i] = bignum(raw[i]);
    const BnCtxPtr ctx(BN_CTX_new());
    BnPtr t(BN_new()), pm1(BN_new()), qm1(BN_new()), r(BN_new());
    // These names follow the order in which the integers were read, and the parameter names
    // further down rely on the same order.
    const auto &[n, e, d, p, q, dp, dq, qinv] = bn;
    for (const auto &b : bn)
        if (!b)
            return common::fail("x509: out of memory");
    if (!ctx || !t || !pm1 || !qm1 || !r)
        return common::fail("x509: out of memory");

    // A small key to follow through the checks: p = 11, q = 5, n = 55, e = 3, d = 27.
    if (!BN_mul(t.get(), p.get(), q.get(), ctx.get()) || BN_cmp(t.get(), n.get()) != 0) {
        return common::fail("x509: RSA modulus is not the product of its primes");
    }
    // Tests e*d = 1 modulo p-1 and q-1 separately, so d may have been reduced by either their
    // product or their least common multiple. In the example 3*27 = 81 leaves 1 modulo both 10 and
    // 4, and so would d = 7 with 21. The zero tests come before the divisions because a prime
    // given as 1 would make the modulus zero.
    const bool exponentsFit =
        BN_sub(pm1.get(), p.get(), BN_value_one()) && BN_sub(qm1.get(), q.get(), BN_value_one()) &&
        !BN_is_zero(pm1.get()) && !BN_is_zero(qm1.get()) &&
        BN_mul(t.get(), d.get(), e.get(), ctx.get()) &&
        BN_mod(r.get(), t.get(), pm1.get(), ctx.get()) && BN_is_one(r.get()) &&
        BN_mod(r.get(), t.get(), qm1.get(), ctx.get()) && BN_is_one(r.get());
    if (!exponentsFit)
        return common::fail("x509: RSA private exponent does not match the public one");
    // Uses pm1 and qm1 as left by the previous step. The stored exponents must be the fully
    // reduced remainders: in the example 27 mod 10 = 7 and 27 mod 4 = 3, with a coefficient of 9,
    // since 9*5 = 45 leaves 1 modulo 11.
    const bool crtFits =
        BN_mod(r.get(), d.get(), pm1.get(), ctx.get()) && BN_cmp(r.get(), dp.get()) == 0 &&
        BN_mod(r.get(), d.get(), qm1.get(), ctx.get()) && BN_cmp(r.get(), dq.get()) == 0 &&
        BN_mod_mul(r.get(), qinv.get(), q.get(), p.get(), ctx.get()) && BN_is_one(r.get());
    if (!crtFits)
        return common::fail("x509: RSA CRT values do not match the primes");

    const common::Owned<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free> bld(OSSL_PARAM_BLD_new());
    // Must stay in step with the order of bn, as the loop below pairs the two by index.
    const char *names[] = {OSSL_PKEY_PARAM_RSA_N,         OSSL_PKEY_PARAM_RSA_E,
                           OSSL_PKEY_PARAM_RSA_D,         OSSL_PKEY_PARAM_RSA_FACTOR1,
                           OSSL_PKEY_PARAM_RSA_FACTOR2,   OSSL_PKEY_PARAM_RSA_EXPONENT1,
                           OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1};
    if (!bld)
        return common::fail("x509: out of memory");
    for (std::size_t i = 0; i < bn.size(); ++i) {
        if (OSSL_PARAM_BLD_push_BN(bld.get(), names[i], bn[i].get()) != 1) {
            return common::fail("x509: out of memory");
        }
    }
    return keyFromParams("RSA", bld.get());
}

// Nid selects the group for the arithmetic and Name the group of the finished key, so both must
// denote the same curve in each row.
struct Curve {
    const char *Oid;
    const char *Name; // OpenSSL's group name
    int Nid;
};
constexpr Curve Curves[] = {
    {x509::oid::P224, "secp224r1", NID_secp224r1},
    {x509::oid::P256, "prime256v1", NID_X9_62_prime256v1},
    {x509::oid::P384, "secp384r1", NID_secp384r1},
    {x509::oid::P521, "secp521r1", NID_secp521r1},
};

// The fields of an RFC 5915 ECPrivateKey that are used.
struct EcPrivateKey {
    std::int64_t Version = 0;
    // Points into the input rather than owning a copy, so the input must outlive it.
    asn1::View Scalar;
    std::string Curve; // the key's own [0] field, empty when absent
};

// Reads no further than the optional [0] field, so a public key stored after it is ignored. The
// version is returned unjudged, for parseEcPrivateKey to check.
common::Result<EcPrivateKey> readEcPrivateKey(asn1::View bytes) {
    NFE_ASSIGN_OR_RETURN(asn1::Cursor fields, asn1::enterWholeSequence(bytes));
    EcPrivateKey key;
    NFE_ASSIGN_OR_RETURN(key.Version, asn1::readInt64(fields));
    NFE_ASSIGN_OR_RETURN(key.Scalar, asn1::readOctetString(fields));
    NFE_ASSIGN_OR_RETURN(auto parameters,
                         asn1::readOptional(fields, asn1::tag::contextConstructed(0)));
    if (parameters) {
        asn1::Cursor inner = asn1::cursorOf(*parameters);
        NFE_ASSIGN_OR_RETURN(key.Curve, asn1::readOid(inner));
        NFE_TRY(asn1::expectEnd(inner));
    }
    return key;
}

// RFC 5915 ECPrivateKey. The curve comes from the PKCS #8 parameters when they name one, else
// from the key's own [0] field; the public point is computed from the scalar.
common::Result<common::EvpPkeyPtr> parseEcPrivateKey(const std::optional<std::string> &namedCurve,
                                                     asn1::View bytes) {
    NFE_ASSIGN_OR_RETURN_WITH("x509: failed to parse EC private key: ", const auto fields,
                              readEcPrivateKey(bytes));
    if (fields.Version != 1) {
        return common::fail("x509: unknown EC private key version " +
                            std::to_string(fields.Version));
    }
    const asn1::View scalar = fields.Scalar;
    // When both places name a curve, the PKCS #8 one wins and the two are not compared.
    const std::string &curveOid = namedCurve ? *namedCurve : fields.Curve;
    const Curve *curve = nullptr;
    for (const auto &c : Curves)
        if (curveOid == c.Oid)
            curve = &c;
    if (curve == nullptr)
        return common::fail("x509: unknown elliptic curve");

    const common::Owned<EC_GROUP, EC_GROUP_free> group(EC_GROUP_new_by_curve_name(curve->Nid));
    const BnCtxPtr ctx(BN_CTX_new());
    if (!group || !ctx)
        return common::fail("x509: out of memory");
    // Borrowed from the group, so it must not be freed and is valid only as long as the group.
    const BIGNUM *order = EC_GROUP_get0_order(group.get());
    const BnPtr k = bignum(scalar);
    if (!k)
        return common::fail("x509: out of memory");
    // A valid scalar lies between 1 and order - 1; zero would give the point at infinity as the
    // public key.
    if (BN_is_zero(k.get()) || BN_cmp(k.get(), order) >= 0) {
        return common::fail("x509: invalid elliptic curve private key value");
    }
    const common::Owned<EC_POINT, EC_POINT_free> point(EC_POINT_new(group.get()));
    // Passing k as the first scalar, with no other point, multiplies the group's generator by it.
    if (!point ||
        EC_POINT_mul(group.get(), point.get(), k.get(), nullptr, nullptr, ctx.get()) != 1) {
        return common::fail("x509: cannot compute the EC public key");
    }
    // The call with a null buffer returns only the length needed, which sizes the vector: 65 bytes
    // for P-256, a format byte plus two 32-byte coordinates. A failure returns 0 and leaves the
    // vector empty, which is tested next.
    asn1::Bytes publicPoint(EC_POINT_point2oct(
        group.get(), point.get(), POINT_CONVERSION_UNCOMPRESSED, nullptr, 0, ctx.get()));
    if (publicPoint.empty() ||
        EC_POINT_point2oct(group.get(), point.get(), POINT_CONVERSION_UNCOMPRESSED,
                           publicPoint.data(), publicPoint.size(), ctx.get()) == 0) {
        return common::fail("x509: cannot compute the EC public key");
    }

    const common::Owned<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free> bld(OSSL_PARAM_BLD_new());
    // A length of 0 makes OpenSSL measure the name itself.
    if (!bld ||
        OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, curve->Name, 0) !=
            1 ||
        OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, k.get()) != 1 ||
        OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, publicPoint.data(),
                                         publicPoint.size()) != 1) {
        return common::fail("x509: out of memory");
    }
    return keyFromParams("EC", bld.get());
}

} // namespace

common::Result<PrivateKey> parsePkcs8PrivateKey(asn1::View bytes) {
    NFE_ASSIGN_OR_RETURN(auto sequence, asn1::enterWholeSequence(bytes));
    // version, privateKeyAlgorithm, privateKey; attributes and a public key may follow.
    asn1::Cursor fields = sequence;
    // The version must parse as an integer, but its value is not looked at; reading it moves the
    // cursor on to the algorithm.
    NFE_TRY(asn1::readInt64(fields));
    NFE_ASSIGN_OR_RETURN(auto algorithm,
                         x509::readAlgorithmIdentifier(fields, x509::AfterParameters::Ignored));
    NFE_ASSIGN_OR_RETURN(auto keyBytes, asn1::readOctetString(fields));

    if (algorithm.Algorithm == x509::oid::RsaEncryption) {
        bool exactEncoding = false;
        NFE_ASSIGN_OR_RETURN_WITH("x509: failed to parse RSA private key embedded in PKCS#8: ",
                                  auto key, parseRsaPrivateKey(keyBytes, exactEncoding));
        PrivateKey rsa{KeyKind::Rsa, std::move(key), {}};
        // Keeps a copy of the inner encoding only when it holds nothing beyond the eight integers;
        // otherwise Pkcs1 stays empty.
        if (exactEncoding)
            rsa.Pkcs1 = common::Secret(keyBytes);
        return rsa;
    }
    if (algorithm.Algorithm == x509::oid::EcPublicKey) {
        std::optional<std::string> namedCurve;
        if (algorithm.Parameters) {
            asn1::Cursor parameters = asn1::cursorOf(*algorithm.Parameters);
            // Parameters that do not start with an object identifier are not an error here:
            // namedCurve stays unset and the curve is taken from the key's own field.
            if (auto curve = asn1::readOid(parameters); curve)
                namedCurve = *curve;
        }
        NFE_ASSIGN_OR_RETURN_WITH("x509: failed to parse EC private key embedded in PKCS#8: ",
                                  auto key, parseEcPrivateKey(namedCurve, keyBytes));
        return PrivateKey{KeyKind::Ec, std::move(key), {}};
    }
    return common::fail("x509: PKCS#8 wrapping contained private key with unknown algorithm: " +
                        algorithm.Algorithm);
}

} // namespace pkcs12
