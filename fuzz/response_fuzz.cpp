// The response reader on arbitrary bodies, and the dump of whatever it filled.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "exchange/response.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    exchange::Result record;
    (void)exchange::parseResponse({reinterpret_cast<const char *>(data), size}, record);
    (void)exchange::dumpRecord(record);
    return 0;
}
