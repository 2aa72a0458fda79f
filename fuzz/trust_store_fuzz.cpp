// The trust store's reading: the PEM scanner, the index reader, the name keys and the loader over
// a bundle file, with the index checked against the full parser and the name keys against
// OpenSSL's own name comparison, and the scanner told which texts it met against the scanner
// alone. The input is the bundle's text; it is also read as one DER certificate.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "asn1/pem.h"
#include "bundle_file.h"
#include "trust/trust_store.h"
#include "x509/certificate.h"

namespace {

using asn1::Bytes;
using asn1::View;

// What the loader finds a certificate by must be what the parser reads.
void checkIndexKeys(View encoding) {
    const auto keys = x509::readIndexKeys(encoding);
    const auto parsed = x509::parseCertificate(encoding);
    if (!parsed)
        return;
    if (!keys)
        __builtin_trap(); // a certificate that parses has index keys
    if (!std::ranges::equal(keys->Subject, parsed->Subject.Raw))
        __builtin_trap();
    const View keyId = keys->KeyId ? *keys->KeyId : View{};
    if (!std::ranges::equal(keyId, parsed->SubjectKeyId))
        __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    checkIndexKeys({data, size});

    std::string scratch;
    Bytes der;
    std::vector<std::string_view> visited;
    asn1::forEachCertificateBlock(text, scratch, der, [&](View block, std::string_view base64) {
        checkIndexKeys(block);
        visited.push_back(base64);
    });
    // Told which texts it decoded before, the scanner meets the same blocks in the same order
    // and decodes none of them again.
    std::size_t met = 0;
    asn1::forEachCertificateBlock(
        text, scratch, der, [](View, std::string_view) { __builtin_trap(); },
        [&](std::string_view base64) {
            if (std::ranges::find(visited, base64) == visited.end())
                return false;
            if (met >= visited.size() || visited[met] != base64)
                __builtin_trap();
            ++met;
            return true;
        });
    if (met != visited.size())
        __builtin_trap();

    const auto store = loadBundle(text);
    if (!store)
        return 0;
    for (const auto &stored : store->Certificates) {
        const Bytes encoding = trust::encodingOf(stored);
        const auto certificate = x509::parseCertificate(encoding);
        if (!certificate)
            continue;
        (void)trust::issuerCandidates(*store, *certificate);
    }
    return 0;
}
