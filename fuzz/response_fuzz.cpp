// The response path as a transfer delivers it: the body cut into chunks and passed through the
// write callback (which renames the result element within each chunk), then the reader and the
// dump of whatever it filled. The cuts come from a generator seeded with a hash of the input, so
// every input has its own reproducible split and plain XML files serve as seeds.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>

#include "exchange/response.h"
#include "exchange/transfer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const std::string_view answer(reinterpret_cast<const char *>(data), size);
    std::uint64_t hash = 14695981039346656037u; // FNV-1a
    for (const unsigned char c : answer)
        hash = (hash ^ c) * 1099511628211u;
    std::mt19937_64 cuts(hash);
    // From one-byte chunks to the whole answer at once.
    const std::size_t longest = 1 + cuts() % (size + 1);

    std::string body;
    std::size_t at = 0;
    while (at < size) {
        const std::size_t length = std::min<std::size_t>(cuts() % (longest + 1), size - at);
        std::string chunk(answer.substr(at, length)); // libcurl's buffer is writable
        if (exchange::writeBody(chunk.data(), 1, chunk.size(), &body) != length)
            std::abort(); // every chunk of an answer within the bound is taken whole
        at += length;
    }
    if (answer.find("nfeStatusServicoNFResult") == std::string_view::npos && body != answer)
        std::abort(); // nothing but the result element's name is ever changed

    exchange::Result record;
    (void)exchange::parseResponse(body, record);
    (void)exchange::dumpRecord(record);
    return 0;
}
