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
//      ciphertext;
//   3: the outer layers chosen by the second byte around the authenticated safe in the rest:
//      the PFX version (3, or another), the MAC (correct, under another password, SHA-256,
//      missing, or claiming an iteration count above the cap) and trailing bytes, so that
//      every refusal of the outer container is reached from the seeds.
//
// Seeds: fuzz/run.sh makes them from containers and keys under SealPassword.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "fixtures/containers.h"
#include "pkcs12/container.h"
#include "pkcs12/pkcs12.h"

namespace {

namespace ids = x509::oid;

const std::string SealPassword = "fuzz";
const fixtures::Bytes Salt = {1, 2, 3, 4, 5, 6, 7, 8};

// A MAC of one round (nullptr digest: none), under the seal password unless another is given.
// Spelled field by field: clang 19 warns of designated initializers that leave fields out.
fixtures::MacOptions macOf(const char *digest, std::string password = {}) {
    fixtures::MacOptions mac;
    mac.Digest = digest;
    mac.Password = std::move(password);
    mac.Iterations = 1;
    return mac;
}

void decodeSealed(const fixtures::Bytes &authSafe) {
    const fixtures::Bytes sealed = fixtures::pfx(authSafe, SealPassword, macOf("SHA1"));
    (void)pkcs12::decodeContainer({sealed.data(), sealed.size()}, SealPassword);
}

// The second byte of mode 3: bits 0-2 the MAC, bit 3 another version, bit 4 trailing bytes.
void decodeWithOuterLayers(std::uint8_t control, const fixtures::Bytes &authSafe) {
    using namespace fixtures;
    const std::int64_t version = (control & 0x08) != 0 ? 2 : 3;
    Bytes container;
    switch (control % 8) {
    case 1: // a MAC under another password: a wrong MAC
        container = pfx(authSafe, SealPassword, macOf("SHA1", "other"), version);
        break;
    case 2:
        container = pfx(authSafe, SealPassword, macOf("SHA256"), version);
        break;
    case 3:
        container = pfx(authSafe, SealPassword, macOf(nullptr), version);
        break;
    case 4: // an iteration count beyond the cap, with a digest that cannot matter
    case 5:
        container = seq(
            {integer(version), contentInfo(ids::Data, octets(authSafe)),
             seq({seq({seq({oid(ids::Sha1), null()}), octets(Bytes(20, 0))}), octets(Salt),
                  integer(control % 8 == 4 ? pkcs12::MaxIterations + 1 : std::int64_t{1} << 40)})});
        break;
    default:
        container = pfx(authSafe, SealPassword, macOf("SHA1"), version);
        break;
    }
    if ((control & 0x10) != 0)
        container.push_back(0);
    (void)pkcs12::decodeContainer({container.data(), container.size()}, SealPassword);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size == 0)
        return 0;
    const fixtures::Bytes rest(data + 1, data + size);
    switch (data[0] % 4) {
    case 0:
        decodeSealed(rest);
        return 0;
    case 2: {
        using namespace fixtures;
        const Bytes keyBag =
            shroudedKeyBagRaw(pbeAlgorithm(ids::PbeSha1TripleDes, Salt, 1),
                              pbeEncrypt(Pbe::TripleDes, SealPassword, Salt, 1, rest));
        decodeSealed(seq({dataItem({}), dataItem({keyBag})}));
        return 0;
    }
    case 3:
        if (size >= 2)
            decodeWithOuterLayers(data[1], fixtures::Bytes(data + 2, data + size));
        return 0;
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
    (void)pkcs12::decodeContainer({data + offset, size - offset}, password);
    return 0;
}
