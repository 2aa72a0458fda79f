/*
 * Turns a certificate's dates, the screening's outcome and two thresholds into a state and one
 * line of text with performance data. The day count is worked out once from the not-after time and
 * feeds both the thresholds and the performance data. The validity period is judged first, then
 * the screening's refusal, and only then the days left, so the first of these that applies decides
 * the ending. Failures that prevent a judgement take a separate way out, as UNKNOWN.
 */
#include "cert_check/expiry.h"

#include <ctime>

#include "plugin/cert_info.h"
#include "plugin/line.h"

namespace cert_check {

using plugin::oneLine;

namespace {

constexpr std::int64_t SecondsPerDay = 86400;

// Division in C++ rounds toward zero, which would make one second past expiry day 0, the same as
// one second before it. Here -1 / 86400 has quotient 0 and remainder -1 with unlike signs, so the
// result is -1. b must not be zero.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
    const std::int64_t q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

std::string whose(const x509::Certificate &client) {
    const std::string name = plugin::commonName(client.Subject);
    if (name.empty())
        return "certificado sem nome comum (CN)";
    return "certificado de " + oneLine(name);
}

std::string remaining(std::int64_t days) {
    if (days == 0)
        return "falta menos de um dia";
    if (days == 1)
        return "falta 1 dia";
    return "faltam " + std::to_string(days) + " dias";
}

std::string elapsed(std::int64_t days) {
    if (days == 0)
        return "há menos de um dia";
    if (days == 1)
        return "há 1 dia";
    return "há " + std::to_string(days) + " dias";
}

// The thresholds in range form: "W:" alerts below W, as the check does. A bare "W" would mean
// "alert above W" to anything that colours or graphs the value.
std::string performanceData(std::int64_t days, Thresholds thresholds) {
    return " | " + plugin::performanceDatum("dias_restantes", std::to_string(days),
                                            std::to_string(thresholds.Warning) + ":",
                                            std::to_string(thresholds.Critical) + ":", "0");
}

} // namespace

// 172799 seconds left, one short of two days, give 1.
std::int64_t daysLeft(std::int64_t notAfter, std::int64_t now) {
    return floorDiv(notAfter - now, SecondsPerDay);
}

std::string localDateTime(std::int64_t unixSeconds) {
    const std::time_t t = static_cast<std::time_t>(unixSeconds);
    std::tm local{};
    // localtime_r fails when the year does not fit its field; the bare number of seconds then
    // stands in for the date.
    if (::localtime_r(&t, &local) == nullptr)
        return std::to_string(unixSeconds);
    char buf[64];
    const std::size_t n = std::strftime(buf, sizeof buf, "%d/%m/%Y %H:%M:%S %Z", &local);
    return std::string(buf, n);
}

plugin::Ending judgeCertificate(const x509::Certificate &client,
                                const common::Result<void> &validity, std::int64_t now,
                                Thresholds thresholds, long nanoseconds) {
    const std::int64_t notAfter = client.NotAfter.Unix;
    const std::int64_t days = daysLeft(notAfter, now);
    const std::string expiry = localDateTime(notAfter);
    const std::string perf = performanceData(days, thresholds);

    const x509::ValidityPhase phase = x509::validityPhase(client, now, nanoseconds);
    // This comes before the look at validity, so an expired certificate is reported with its dates
    // even if the screening refused it too. The arguments of daysLeft are swapped to count forward
    // from expiry: 90000 seconds after it the text says 1 day, while days, rounded down, is -2 in
    // the performance data.
    if (phase == x509::ValidityPhase::Expired) {
        return {plugin::State::Critical, std::string(plugin::stateWord(plugin::State::Critical)) +
                                             " - " + whose(client) + " venceu em " + expiry + " (" +
                                             elapsed(daysLeft(now, notAfter)) + ")" + perf};
    }
    // The days shown here run to the end of the validity period, not to its start.
    if (phase == x509::ValidityPhase::NotYetValid) {
        return {plugin::State::Critical, std::string(plugin::stateWord(plugin::State::Critical)) +
                                             " - " + whose(client) +
                                             " ainda não é válido: vale a " + "partir de " +
                                             localDateTime(client.NotBefore.Unix) + " e vence em " +
                                             expiry + " (" + remaining(days) + ")" + perf};
    }
    if (!validity) {
        return {plugin::State::Critical,
                std::string(plugin::stateWord(plugin::State::Critical)) + " - " + whose(client) +
                    " recusado: " + oneLine(validity.error().text) + "; vence em " + expiry + " (" +
                    remaining(days) + ")" + perf};
    }
    plugin::State status = plugin::State::Ok;
    // The lower limit is tested first, or 5 days would stop at WARNING. Both comparisons are
    // strict: with 30 and 7, 30 days are OK, 7 are WARNING and 6 are CRITICAL.
    if (days < thresholds.Critical)
        status = plugin::State::Critical;
    else if (days < thresholds.Warning)
        status = plugin::State::Warning;
    return {status, std::string(plugin::stateWord(status)) + " - " + whose(client) + " vence em " +
                        expiry + " (" + remaining(days) + ")" + perf};
}

plugin::Ending unknownEnding(std::string_view text) {
    // Asked first because a failure's text may be only a consequence of memory having run out.
    if (auto lackOfMemory = plugin::outOfMemoryEnding())
        return *std::move(lackOfMemory);
    return {plugin::State::Unknown,
            std::string(plugin::stateWord(plugin::State::Unknown)) + " - " + oneLine(text)};
}

} // namespace cert_check
