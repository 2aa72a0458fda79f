#include "pkcs12/pkcs12.h"

#include <algorithm>
#include <memory>
#include <string>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "common/openssl.h"
#include "common/owned.h"
#include "common/text.h"
#include "x509/oids.h"

namespace pkcs12 {
namespace {

constexpr std::size_t HashSize = 20;   // u: SHA-1 output
constexpr std::size_t BlockSize = 64;  // v: SHA-1 input block
constexpr std::size_t CipherBlock = 8; // both DES and RC2

// One code point from UTF-8, the way a lenient decoder reads it: any byte that does not start a
// valid, shortest-form sequence of a scalar value stands for U+FFFD on its own.
char32_t nextCodePoint(std::string_view text, std::size_t &pos) {
    char32_t rune = 0;
    const std::size_t length = common::decodeRune(text.substr(pos), rune);
    if (length == 0) {
        ++pos;
        return 0xFFFD;
    }
    pos += length;
    return rune;
}

common::Result<void> parsePbeParameters(const std::optional<asn1::Bytes> &parameters,
                                        asn1::View &salt, std::int64_t &iterations) {
    NFE_ASSIGN_OR_RETURN(auto sequence, asn1::enterWholeSequence(
                                            parameters ? asn1::View(*parameters) : asn1::View()));
    asn1::Cursor fields = sequence;
    NFE_ASSIGN_OR_RETURN(auto saltBytes, asn1::readOctetString(fields));
    NFE_ASSIGN_OR_RETURN(auto count, asn1::readInt64(fields));
    salt = saltBytes;
    iterations = count;
    return {};
}

// SHA-1, fetched once for the run: a fetch is a look-up in OpenSSL's method store.
const EVP_MD *sha1() {
    static const common::Owned<EVP_MD, EVP_MD_free> digest(EVP_MD_fetch(nullptr, "SHA1", nullptr));
    return digest.get();
}

// A context of the digest, initialised once; each hash starts from a copy of it. Setting a
// context up afresh for each of the thousands of rounds is where OpenSSL spends its time.
common::EvpMdCtxPtr preparedContext(const EVP_MD *digest, asn1::View prefix = {}) {
    common::EvpMdCtxPtr ctx(EVP_MD_CTX_new());
    if (ctx && EVP_DigestInit_ex2(ctx.get(), digest, nullptr) == 1 && !prefix.empty())
        EVP_DigestUpdate(ctx.get(), prefix.data(), prefix.size());
    return ctx;
}

// The bag ciphers, each fetched once for the run. RC2's lives in the legacy provider, which must
// be loaded before it is fetched (and is unloaded after it at exit).
using CipherPtr = common::Owned<EVP_CIPHER, EVP_CIPHER_free>;

const EVP_CIPHER *tripleDesCipher() {
    static const CipherPtr cipher(EVP_CIPHER_fetch(nullptr, "DES-EDE3-CBC", nullptr));
    return cipher.get();
}

const EVP_CIPHER *rc2Cipher() {
    static const CipherPtr cipher(EVP_CIPHER_fetch(nullptr, "RC2-40-CBC", nullptr));
    return cipher.get();
}

} // namespace

common::Result<void> checkIterations(std::int64_t iterations) {
    if (iterations > MaxIterations) {
        return common::fail("pkcs12: iteration count " + std::to_string(iterations) +
                            " is above the limit of " + std::to_string(MaxIterations));
    }
    return {};
}

common::Result<common::Secret> bmpString(std::string_view password) {
    common::Secret out;
    for (std::size_t pos = 0; pos < password.size();) {
        const char32_t c = nextCodePoint(password, pos);
        if (c >= 0x10000) {
            return common::fail(
                "pkcs12: string contains characters that cannot be encoded in UCS-2");
        }
        out.push_back(static_cast<std::uint8_t>(c >> 8));
        out.push_back(static_cast<std::uint8_t>(c & 0xFF));
    }
    out.push_back(0);
    out.push_back(0);
    return out;
}

asn1::Bytes deriveKey(KeyPurpose purpose, asn1::View salt, std::int64_t iterations,
                      asn1::View password, std::size_t size) {
    // I = S || P, each repeated to a whole number of 64-byte blocks; it holds the password.
    const auto stretch = [](asn1::View in) {
        common::Secret out;
        if (in.empty())
            return out;
        out.resize((in.size() + BlockSize - 1) / BlockSize * BlockSize);
        for (std::size_t i = 0; i < out.size(); ++i)
            out.data()[i] = in[i % in.size()];
        return out;
    };
    common::Secret input = stretch(salt);
    input.append(stretch(password).bytes());
    const asn1::Bytes diversifier(BlockSize, static_cast<std::uint8_t>(purpose));

    // Every first hash begins with the diversifier block D, every later round from nothing.
    const common::EvpMdCtxPtr afterDiversifier = preparedContext(sha1(), diversifier);
    const common::EvpMdCtxPtr empty = preparedContext(sha1());
    const common::EvpMdCtxPtr ctx(EVP_MD_CTX_new());

    asn1::Bytes out;
    out.reserve(size + HashSize);
    std::uint8_t a[HashSize]{};
    while (out.size() < size) {
        unsigned int length = 0;
        EVP_MD_CTX_copy_ex(ctx.get(), afterDiversifier.get());
        EVP_DigestUpdate(ctx.get(), input.data(), input.size());
        EVP_DigestFinal_ex(ctx.get(), a, &length);
        for (std::int64_t round = 1; round < iterations; ++round) {
            EVP_MD_CTX_copy_ex(ctx.get(), empty.get());
            EVP_DigestUpdate(ctx.get(), a, HashSize);
            EVP_DigestFinal_ex(ctx.get(), a, &length);
        }
        out.insert(out.end(), a, a + HashSize);
        if (out.size() >= size)
            break;
        // Each 64-byte block of I becomes (I_j + B + 1) mod 2^512, B being A repeated.
        for (std::size_t block = 0; block < input.size(); block += BlockSize) {
            unsigned carry = 1;
            for (std::size_t k = BlockSize; k-- > 0;) {
                carry += input.data()[block + k] + a[k % HashSize];
                input.data()[block + k] = static_cast<std::uint8_t>(carry);
                carry >>= 8;
            }
        }
    }
    out.resize(size);
    return out;
}

bool macMatches(asn1::View data, asn1::View salt, std::int64_t iterations, asn1::View password,
                asn1::View expected) {
    const asn1::Bytes key = deriveKey(KeyPurpose::Mac, salt, iterations, password, HashSize);
    std::uint8_t mac[EVP_MAX_MD_SIZE];
    std::size_t macLength = 0;
    if (EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA1", nullptr, key.data(), key.size(), data.data(),
                  data.size(), mac, sizeof mac, &macLength) == nullptr) {
        return false;
    }
    return expected.size() == macLength && CRYPTO_memcmp(mac, expected.data(), macLength) == 0;
}

common::Result<common::Secret> pbeDecrypt(const x509::AlgorithmIdentifier &algorithm,
                                          asn1::View ciphertext, asn1::View password) {
    const bool tripleDes = algorithm.Algorithm == x509::oid::PbeSha1TripleDes;
    if (!tripleDes && algorithm.Algorithm != x509::oid::PbeSha1Rc2_40) {
        return common::fail("pkcs12: algorithm " + algorithm.Algorithm + " is not supported");
    }
    asn1::View salt;
    std::int64_t iterations = 0;
    NFE_TRY(parsePbeParameters(algorithm.Parameters, salt, iterations));
    NFE_TRY(checkIterations(iterations));
    const std::size_t keySize = tripleDes ? 24 : 5;
    const asn1::Bytes key = deriveKey(KeyPurpose::Key, salt, iterations, password, keySize);
    const asn1::Bytes iv = deriveKey(KeyPurpose::Iv, salt, iterations, password, CipherBlock);

    if (ciphertext.empty())
        return common::fail("pkcs12: empty encrypted data");
    if (ciphertext.size() % CipherBlock != 0) {
        return common::fail("pkcs12: input is not a multiple of the block size");
    }

    // Only RC2 needs the legacy provider, and loading it costs a millisecond or two: containers
    // encrypted with triple DES alone never load it.
    // A provider that does not load is a reason of its own, never a cipher "not available"; the
    // ending says out of memory instead when that is why.
    if (!tripleDes && !common::loadProviders())
        return common::fail("pkcs12: the legacy algorithms (RC2) could not be loaded");
    const char *name = tripleDes ? "DES-EDE3-CBC" : "RC2-40-CBC";
    const EVP_CIPHER *cipher = tripleDes ? tripleDesCipher() : rc2Cipher();
    if (cipher == nullptr)
        return common::fail(std::string("pkcs12: cipher ") + name + " is not available");
    const common::EvpCipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    // The effective key size of RC2 is a parameter of its own and must be in place before the
    // key is set.
    std::size_t rc2Bits = 40;
    const OSSL_PARAM rc2Params[] = {
        OSSL_PARAM_construct_size_t(OSSL_CIPHER_PARAM_RC2_KEYBITS, &rc2Bits),
        OSSL_PARAM_construct_end()};
    const bool ready =
        ctx && EVP_DecryptInit_ex2(ctx.get(), cipher, nullptr, nullptr, nullptr) == 1 &&
        (tripleDes || EVP_CIPHER_CTX_set_params(ctx.get(), rc2Params) == 1) &&
        EVP_CIPHER_CTX_set_key_length(ctx.get(), static_cast<int>(keySize)) == 1 &&
        EVP_DecryptInit_ex2(ctx.get(), nullptr, key.data(), iv.data(), nullptr) == 1 &&
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1;
    if (!ready)
        return common::fail(std::string("pkcs12: ") + name + " decryption failed");
    // Whole blocks in, whole blocks out; in slices, since EVP counts in int.
    common::Secret plain;
    plain.resize(ciphertext.size());
    constexpr std::size_t Slice = 1 << 20;
    for (std::size_t done = 0; done < ciphertext.size();) {
        const std::size_t size = std::min(Slice, ciphertext.size() - done);
        int written = 0;
        if (EVP_DecryptUpdate(ctx.get(), plain.data() + done, &written, ciphertext.data() + done,
                              static_cast<int>(size)) != 1 ||
            static_cast<std::size_t>(written) != size)
            return common::fail(std::string("pkcs12: ") + name + " decryption failed");
        done += size;
    }

    // PKCS #5 padding: n bytes of value n, 1 <= n <= 8.
    const asn1::View padded = plain.bytes();
    const std::size_t n = padded.empty() ? 0 : padded.back();
    if (n < 1 || n > CipherBlock || n > padded.size() ||
        !std::all_of(padded.end() - static_cast<std::ptrdiff_t>(n), padded.end(),
                     [n](std::uint8_t b) { return b == n; })) {
        return common::fail("pkcs12: decryption error, incorrect padding");
    }
    plain.resize(plain.size() - n);
    return plain;
}

} // namespace pkcs12
