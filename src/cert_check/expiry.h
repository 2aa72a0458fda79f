// Judging the client certificate's remaining life: the state, the line and its performance data.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"
#include "plugin/reporting.h"
#include "x509/certificate.h"

namespace cert_check {

// Days left below which the state is WARNING, and below which it is CRITICAL: the defaults here
// are the certificate check's.
struct Thresholds {
    std::int64_t Warning = 30;
    std::int64_t Critical = 7;
};

// Whole days from now until the not-after time, rounded down: negative once it has passed.
std::int64_t daysLeft(std::int64_t notAfter, std::int64_t now);

// An instant in the local time zone, with the zone: "14/01/2027 05:08:00 UTC".
std::string localDateTime(std::int64_t unixSeconds);

// The judgement of a decoded client certificate at `now` (and `nanoseconds` into that second),
// given the screening's outcome. Outside its validity period (x509::validityPhase, the
// screening's own rule) the certificate is CRITICAL with its dates; a refusal by the screening is
// CRITICAL with its text; otherwise the days left decide.
plugin::Ending judgeCertificate(const x509::Certificate &client,
                                const common::Result<void> &validity, std::int64_t now,
                                Thresholds thresholds, long nanoseconds = 0);

// What prevents a judgement, as the UNKNOWN line (or the out-of-memory ending, when memory ran
// out: see plugin::outOfMemoryEnding).
plugin::Ending unknownEnding(std::string_view text);

} // namespace cert_check
