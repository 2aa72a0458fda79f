// The container decoder on arbitrary bytes. The first byte picks the password's length so that
// the fuzzer can also reach the password conversion with odd UTF-8.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "credentials/container.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size == 0)
        return 0;
    const std::size_t passwordLength = data[0] % 16;
    if (size < 1 + passwordLength)
        return 0;
    const std::string_view password(reinterpret_cast<const char *>(data + 1), passwordLength);
    const std::size_t offset = 1 + passwordLength;
    (void)credentials::decodeContainer({data + offset, size - offset}, password);
    return 0;
}
