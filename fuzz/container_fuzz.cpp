// The container decoder. A mutated container almost never carries a correct MAC, and the MAC is
// checked before anything is decrypted, so most inputs are sealed here first, under a fixed
// password and with one iteration of the PKCS #12 key derivation wherever it is used (the test
// fixtures' writer: OpenSSL's derivation, HMAC and ciphers, independent of the decoder). The
// first byte picks what the rest of the input is:
//   0: the authenticated safe, wrapped into a PFX with a correct HMAC-SHA-1, so that the bags
//      and their decryption see the mutations;
//   1: a whole file, decoded with a password whose length the second byte gives (the outer
//      layers and the password conversion);
//   2: a PKCS #8 PrivateKeyInfo, encrypted into a shrouded key bag with triple DES and sealed,
//      so that the key parser sees mutated plaintext rather than garbage from mutated
//      ciphertext.
//
// Seeds: fuzz/run.sh makes them from containers and keys under SealPassword.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "credentials/container.h"
#include "fixtures/containers.h"

namespace {

const std::string SealPassword = "fuzz";
const fixtures::Bytes Salt = {1, 2, 3, 4, 5, 6, 7, 8};

void decodeSealed(const fixtures::Bytes &authSafe) {
    const fixtures::Bytes sealed =
        fixtures::pfx(authSafe, SealPassword, {.Digest = "SHA1", .Iterations = 1});
    (void)credentials::decodeContainer({sealed.data(), sealed.size()}, SealPassword);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size == 0)
        return 0;
    const fixtures::Bytes rest(data + 1, data + size);
    switch (data[0] % 3) {
    case 0:
        decodeSealed(rest);
        return 0;
    case 2: {
        using namespace fixtures;
        const Bytes keyBag =
            shroudedKeyBagRaw(pbeAlgorithm(pkcs12oid::PbeTripleDes, Salt, 1),
                              pbeEncrypt(Pbe::TripleDes, SealPassword, Salt, 1, rest));
        decodeSealed(seq({dataItem({}), dataItem({keyBag})}));
        return 0;
    }
    default:
        break;
    }
    if (size < 2)
        return 0;
    const std::size_t passwordLength = data[1] % 16;
    if (size < 2 + passwordLength)
        return 0;
    const std::string_view password(reinterpret_cast<const char *>(data + 2), passwordLength);
    const std::size_t offset = 2 + passwordLength;
    (void)credentials::decodeContainer({data + offset, size - offset}, password);
    return 0;
}
