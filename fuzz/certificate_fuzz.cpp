// The certificate parser, and the report for whatever it accepts.
#include <cstddef>
#include <cstdint>

#include "plugin/cert_info.h"
#include "x509/certificate.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    auto certificate = x509::parseCertificate({data, size});
    if (certificate)
        (void)plugin::certInfoReport(*certificate);
    return 0;
}
