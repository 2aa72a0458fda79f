// Judging the authorizer's answer: the report line with performance data, or an error line.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "plugin/reporting.h"

namespace status_check {

// The HTTP reason phrase for a status code; empty for a code outside the table.
std::string_view reasonPhrase(long code);

// What the transfer can still tell after it ended. Each is read only when the judgement
// needs it: the response code first, the total time only for the report line.
struct TransferReadouts {
    std::function<long()> ResponseCode;
    std::function<double()> TotalTime;
};

// CStat 107 is the status service in operation; everything else is CRITICAL.
plugin::Ending judgeOutcome(std::int64_t cStat, const std::string &xMotivo, std::int64_t tMed,
                            const TransferReadouts &readouts);

} // namespace status_check
