/*
 * Builds in memory the PEM text that the transfer reads: the client certificate, its issuers and
 * the RSA key encrypted under the password. The key takes the longest path: PKCS #1 DER, either
 * already at hand or encoded through OpenSSL, then encryption under a freshly drawn IV, which is
 * also written into the block's header. Any failing step returns an error before a PEM block is
 * assembled, so a caller never gets partial content.
 */
#include "exchange/credentials_pem.h"

#include <array>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "asn1/pem.h"
#include "common/owned.h"

namespace exchange {
namespace {

// The key block's cipher, and its IV (which doubles as the key-derivation salt).
constexpr std::size_t IvLength = 16;
constexpr std::size_t KeyLength = 32;

// The RSA key as a PKCS #1 RSAPrivateKey ("type-specific" structure), DER.
common::Result<void> encodePkcs1(EVP_PKEY *key, common::Secret &out) {
    common::Owned<OSSL_ENCODER_CTX, OSSL_ENCODER_CTX_free> ctx(
        OSSL_ENCODER_CTX_new_for_pkey(key, EVP_PKEY_KEYPAIR, "DER", "type-specific", nullptr));
    // OpenSSL can return a context even when no encoder fits the key, so the count is checked as
    // well as the pointer.
    if (!ctx || OSSL_ENCODER_CTX_get_num_encoders(ctx.get()) == 0) {
        return common::fail("pem: cannot encode the private key as PKCS #1");
    }
    // A null pointer makes OpenSSL allocate the buffer itself; it then belongs to this function,
    // which must free it.
    unsigned char *data = nullptr;
    std::size_t length = 0;
    if (OSSL_ENCODER_to_data(ctx.get(), &data, &length) != 1 || data == nullptr) {
        return common::fail("pem: cannot encode the private key as PKCS #1");
    }
    out = common::Secret(std::span<const std::uint8_t>(data, length));
    // Wipes the unencrypted key before giving the memory back, which a plain free would not do.
    OPENSSL_clear_free(data, length);
    return {};
}

// The traditional PEM encryption: AES-256-CBC, key from MD5 over pass phrase and salt (one
// iteration, the salt being the IV's first 8 bytes), PKCS #7 padding.
common::Result<std::vector<std::uint8_t>> encryptKey(const common::Secret &plain,
                                                     std::string_view password,
                                                     const std::array<std::uint8_t, IvLength> &iv) {
    // OpenSSL takes lengths as int, and padding can add a whole block, so the plaintext must leave
    // 16 bytes below INT_MAX for the casts and the sum to hold.
    if (password.size() > INT_MAX || plain.size() > INT_MAX - IvLength) {
        return common::fail("pem: cannot encrypt the private key");
    }
    common::Secret key;
    key.resize(KeyLength);
    if (EVP_BytesToKey(EVP_aes_256_cbc(), EVP_md5(), iv.data(),
                       reinterpret_cast<const unsigned char *>(password.data()),
                       static_cast<int>(password.size()), 1, key.data(),
                       nullptr) != static_cast<int>(KeyLength)) {
        return common::fail("pem: cannot derive the key encryption key");
    }
    common::EvpCipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    // Padding adds 1 to 16 bytes: 1190 bytes become 1200, and 1200 become 1216, so one extra block
    // is always enough.
    std::vector<std::uint8_t> out(plain.size() + IvLength);
    int written = 0;
    int last = 0;
    if (!ctx ||
        EVP_EncryptInit_ex2(ctx.get(), EVP_aes_256_cbc(), key.data(), iv.data(), nullptr) != 1 ||
        EVP_EncryptUpdate(ctx.get(), out.data(), &written, plain.data(),
                          static_cast<int>(plain.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), out.data() + written, &last) != 1) {
        return common::fail("pem: cannot encrypt the private key");
    }
    // Drops the unused tail: for 1190 bytes the update writes 1184 and the final step 16, leaving
    // 1200 of the 1206 reserved.
    out.resize(static_cast<std::size_t>(written + last));
    return out;
}

} // namespace

// libcurl sends every certificate of the file in the handshake.
common::Result<common::Secret> credentialsPem(const x509::Certificate &client,
                                              const pkcs12::PrivateKey &key,
                                              std::string_view password, IssuingChain chain) {
    if (!key.Key || EVP_PKEY_is_a(key.Key.get(), "RSA") != 1) {
        return common::fail("pem: the private key is not an RSA key");
    }
    common::Secret pkcs1;
    // DER that came with the key is used as it stands; only an empty field leads to encoding it
    // again.
    if (!key.Pkcs1.empty()) {
        pkcs1 = key.Pkcs1.copy();
    } else {
        NFE_TRY(encodePkcs1(key.Key.get(), pkcs1));
    }
    std::array<std::uint8_t, IvLength> iv{};
    if (RAND_bytes(iv.data(), static_cast<int>(iv.size())) != 1) {
        return common::fail("pem: cannot draw random bytes for the key encryption");
    }
    NFE_ASSIGN_OR_RETURN(auto encrypted, encryptKey(pkcs1, password, iv));

    // The reader needs the IV to derive the key and decrypt, so it travels in clear as two
    // uppercase digits per byte, 10 becoming "0A".
    std::string dekInfo = "DEK-Info: AES-256-CBC,";
    std::array<char, 3> hex{};
    for (std::uint8_t b : iv) {
        std::snprintf(hex.data(), hex.size(), "%02X", b);
        dekInfo += hex.data();
    }
    common::Secret content;
    // The client certificate goes first, because OpenSSL takes the first one in a chain file as
    // the holder's own and the later ones as its issuers.
    asn1::appendPemBlock(content, "CERTIFICATE", {}, client.Raw);
    for (const x509::Certificate *issuer : chain)
        asn1::appendPemBlock(content, "CERTIFICATE", {}, issuer->Raw);
    // Proc-Type has to come before DEK-Info, as readers of traditional encrypted PEM expect that
    // order.
    asn1::appendPemBlock(content, "RSA PRIVATE KEY", {"Proc-Type: 4,ENCRYPTED", dekInfo},
                         encrypted);
    return content;
}

} // namespace exchange
