// The certificate parser, and the report for whatever it accepts.
#include <cstddef>
#include <cstdint>

#include "credentials/cert_info.h"
#include "credentials/certificate.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    auto certificate = credentials::parseCertificate({data, size});
    if (certificate)
        (void)credentials::certInfoReport(*certificate);
    return 0;
}
