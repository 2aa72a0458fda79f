// The container decoder. A mutated container almost never carries a correct MAC, and the MAC is
// checked before anything is decrypted, so most inputs are sealed here first: the input (after a
// leading mode byte) is taken as the authenticated safe and wrapped into a PFX whose HMAC-SHA-1
// is computed over it, with the PKCS #12 key derivation at one iteration, under a fixed password.
// The bags, their decryption and the key parser then see the mutations. An input whose mode byte
// is odd is decoded as it stands, with a password whose length its second byte gives, for the
// outer layers and the password conversion.
//
// Seeds: fuzz/run.sh writes "\0" + the authenticated safe of containers made under SealPassword.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "credentials/container.h"
#include "fixtures/containers.h"

namespace {
const std::string SealPassword = "fuzz";
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size == 0)
        return 0;
    if (data[0] % 2 == 0) {
        const fixtures::Bytes authSafe(data + 1, data + size);
        const fixtures::Bytes sealed =
            fixtures::pfx(authSafe, SealPassword, {.Digest = "SHA1", .Iterations = 1});
        (void)credentials::decodeContainer({sealed.data(), sealed.size()}, SealPassword);
        return 0;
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
