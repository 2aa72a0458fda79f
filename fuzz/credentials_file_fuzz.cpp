// The credentials-file writer, round trip: what it writes must read back with OpenSSL, the
// certificate block as the very bytes given and the key block, with the password, as the very
// key. The first byte picks one of three keys made at start-up (two primes written from the
// decoded PKCS #1, two primes through the encoder, three primes), the second the password's
// length; the password follows, then the certificate's bytes (any bytes but none: the writer
// does not parse them).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "common/file.h"
#include "exchange/credentials_file.h"

namespace {

using pkcs12::PrivateKey;

common::EvpPkeyPtr generateRsa(int bits, int primes) {
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EVP_PKEY *key = nullptr;
    if (ctx == nullptr || EVP_PKEY_keygen_init(ctx) != 1 ||
        EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, bits) != 1 ||
        EVP_PKEY_CTX_set_rsa_keygen_primes(ctx, primes) != 1 || EVP_PKEY_keygen(ctx, &key) != 1)
        std::abort();
    EVP_PKEY_CTX_free(ctx);
    return common::EvpPkeyPtr(key);
}

struct Keys {
    PrivateKey TwoPrimesAsDecoded;
    PrivateKey TwoPrimes;
    PrivateKey ThreePrimes;
};

const Keys &keys() {
    static const Keys made = [] {
        Keys keys;
        keys.TwoPrimes = {pkcs12::KeyKind::Rsa, generateRsa(1024, 2), {}};
        keys.ThreePrimes = {pkcs12::KeyKind::Rsa, generateRsa(1024, 3), {}};
        // The PKCS #1 bytes a decoded container key carries, so the writer takes them as they are.
        EVP_PKEY *shared = keys.TwoPrimes.Key.get();
        EVP_PKEY_up_ref(shared);
        keys.TwoPrimesAsDecoded.Key.reset(shared);
        unsigned char *pkcs1 = nullptr;
        const int length = i2d_PrivateKey(shared, &pkcs1);
        if (length <= 0)
            std::abort();
        keys.TwoPrimesAsDecoded.Pkcs1 =
            common::Secret(std::span<const std::uint8_t>(pkcs1, static_cast<std::size_t>(length)));
        OPENSSL_free(pkcs1);
        return keys;
    }();
    return made;
}

// The password exactly as given, NUL bytes included (OpenSSL's default callback would stop at
// the first one).
struct Passphrase {
    std::string_view Text;
};
int passphraseCallback(char *buffer, int size, int, void *data) {
    const auto *passphrase = static_cast<const Passphrase *>(data);
    if (passphrase->Text.size() > static_cast<std::size_t>(size))
        return -1;
    std::memcpy(buffer, passphrase->Text.data(), passphrase->Text.size());
    return static_cast<int>(passphrase->Text.size());
}

// The whole private key as PKCS #1, every prime and exponent of it.
std::string encoded(EVP_PKEY *key) {
    unsigned char *bytes = nullptr;
    const int length = i2d_PrivateKey(key, &bytes);
    if (length <= 0)
        std::abort();
    std::string out(reinterpret_cast<char *>(bytes), static_cast<std::size_t>(length));
    OPENSSL_free(bytes);
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size < 2)
        return 0;
    const Keys &all = keys();
    const PrivateKey *choices[] = {&all.TwoPrimesAsDecoded, &all.TwoPrimes, &all.ThreePrimes};
    const PrivateKey &key = *choices[data[0] % 3];
    const std::size_t passwordLength = data[1];
    // A certificate's encoding is never empty (and OpenSSL reads no empty PEM block).
    if (passwordLength == 0 || size <= 2 + passwordLength)
        return 0;
    const std::string_view password(reinterpret_cast<const char *>(data + 2), passwordLength);
    x509::Certificate client;
    client.Raw.assign(data + 2 + passwordLength, data + size);

    // A directory made and removed for each input: libFuzzer may end without exit handlers.
    std::string directory = "/tmp/fuzz-credentials-file-XXXXXX";
    if (::mkdtemp(directory.data()) == nullptr)
        std::abort();
    const auto path = exchange::storeCertIn(
        directory, [](bool) { return 42u; }, client, key, password);
    if (!path)
        __builtin_trap(); // an empty directory of our own always takes the file
    const auto content = common::readWholeFile(path->Path);
    exchange::removeCredentialsFile(path->Path);
    ::rmdir(directory.c_str());
    if (!content)
        std::abort();

    BIO *bio = BIO_new_mem_buf(content->data(), static_cast<int>(content->size()));
    char *name = nullptr;
    char *header = nullptr;
    unsigned char *block = nullptr;
    long length = 0;
    if (PEM_read_bio(bio, &name, &header, &block, &length) != 1 ||
        std::strcmp(name, "CERTIFICATE") != 0 || header[0] != '\0' ||
        !std::ranges::equal(
            std::string_view(reinterpret_cast<char *>(block), static_cast<std::size_t>(length)),
            std::string_view(reinterpret_cast<const char *>(client.Raw.data()), client.Raw.size())))
        __builtin_trap();
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(block);

    Passphrase passphrase{password};
    EVP_PKEY *read = PEM_read_bio_PrivateKey(bio, nullptr, passphraseCallback, &passphrase);
    if (read == nullptr || encoded(read) != encoded(key.Key.get()))
        __builtin_trap();
    // Nothing after the key block.
    if (BIO_pending(bio) != 0)
        __builtin_trap();
    EVP_PKEY_free(read);
    BIO_free(bio);
    return 0;
}
