// The command line of the certificate expiry check: the status check's option reader with a
// table of its own.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "cert_check/expiry.h"
#include "plugin/options.h"

namespace cert_check {

struct CertificateOptions {
    std::string Certificate;
    common::Secret Password;
    Thresholds Days; // -warning and -critical, their defaults as Thresholds says
    bool Version = false;
};

// Reads the arguments that follow the program name (see plugin::readOptions for the failures).
plugin::Reading<CertificateOptions>
parseCertificateOptions(std::span<const std::string_view> arguments);

// The usage listing, headed by the program name exactly as it was invoked.
std::string certificateUsageListing(std::string_view programName);

// Fails when options that were read well are unusable for a check (a missing container or
// password, a threshold pair that cannot be judged), in the words of the UNKNOWN line.
common::Result<void> checkOptions(const CertificateOptions &options);

} // namespace cert_check
