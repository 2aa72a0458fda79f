// The validity check on a client certificate and a small store of authorities, all from the
// input: two bytes choose the instant, then DER elements follow, the first the client
// certificate and the others the store's certificates (through the loader, so entries that do
// not parse are met as well). Name constraints (mailbox, URI, IP, DNS) and RSA-PSS parameters are
// reached through the seeds.
#include <cstddef>
#include <cstdint>
#include <string>

#include "asn1/pem.h"
#include "bundle_file.h"
#include "trust/trust_store.h"
#include "trust/verify.h"
#include "x509/certificate.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size < 2)
        return 0;
    const std::uint8_t when = data[0];
    const auto offset = static_cast<std::int8_t>(data[1]);
    asn1::Cursor input = asn1::cursorOf(asn1::View(data + 2, size - 2));

    const auto first = asn1::readElement(input);
    if (!first)
        return 0;
    const auto client = x509::parseCertificate(first->Whole);
    if (!client)
        return 0;

    std::string bundle;
    for (int n = 0; n < 8 && !input.empty(); ++n) {
        const auto element = asn1::readElement(input);
        if (!element)
            break;
        bundle += asn1::pemBlock("CERTIFICATE", {}, element->Whole);
    }
    trust::TrustStore store;
    if (!bundle.empty()) {
        if (auto loaded = loadBundle(bundle))
            store = std::move(*loaded);
    }

    // Around the edges of the client's validity period, where the decisions change.
    const std::int64_t edge = (when & 1) ? client->NotAfter.Unix : client->NotBefore.Unix;
    const long nanoseconds = (when & 2) ? 999999999 : 0;
    (void)trust::screenClientCertificateWith(*client, store, edge + offset, nanoseconds);
    return 0;
}
