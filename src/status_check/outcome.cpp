/*
 * Turns the transfer's result and the answer's fields into the check's ending. An HTTP failure
 * that brought no message is judged first, then the service's own status, and only a service in
 * operation gets the report line with its performance data. The transfer's figures come through
 * callbacks, called at the point where they are needed.
 */
#include "status_check/outcome.h"

#include "plugin/line.h"

#include <cstdio>
#include <utility>

namespace status_check {
namespace {

// These phrases are printed exactly as listed, even where the current registry words one
// differently (413, 414, 416).
constexpr std::pair<long, std::string_view> reasonTable[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Request Entity Too Large"},
    {414, "Request URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Requested Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};

// "%f": fixed point with six decimals, as printf writes it.
std::string fixed6(double value) {
    // The longest finite double takes 317 characters here (sign, 309 digits, point, six decimals),
    // so the buffer holds any value whole. 0.25 becomes "0.250000".
    char buf[512];
    std::snprintf(buf, sizeof buf, "%f", value);
    return buf;
}

// "%d": the decimal digits, with a minus sign when negative.
std::string decimal(std::int64_t value) {
    return std::to_string(value);
}

} // namespace

std::string_view reasonPhrase(long code) {
    for (const auto &[known, phrase] : reasonTable)
        if (known == code)
            return phrase;
    // A code outside the table, such as 299, gives an empty phrase; the caller still prints the
    // number.
    return {};
}

plugin::Ending judgeOutcome(std::int64_t cStat, const std::string &xMotivo, std::int64_t tMed,
                            const TransferReadouts &readouts) {
    const long code = readouts.ResponseCode();
    // Both conditions are needed: an answer that carries a message is judged by cStat even under
    // an HTTP error code. With no message and code 503 the line is "Erro - StatusCode: 503 Service
    // Unavailable".
    if (xMotivo.empty() && code != 200) {
        return {plugin::State::Critical,
                "Erro - StatusCode: " + decimal(code) + " " + std::string(reasonPhrase(code))};
    }
    if (cStat != 107)
        return {plugin::State::Critical, "Erro - Mensagem: " + xMotivo};
    // Read once and kept as text, so the message and the tempo_total datum show the same figure.
    const std::string time = fixed6(readouts.TotalTime());
    // The bar divides the text for people from the performance data, so every datum must come
    // after it.
    std::string line = "Tempo de Resposta " + time + " Segundo(s) / Status " + decimal(cStat) +
                       " / Mensagem: (" + xMotivo + ") | " +
                       plugin::performanceDatum("tempo_total", time, "", "", "0");
    // A tMed of -1 leaves the datum out, while 0 is still reported. The leading space separates it
    // from tempo_total.
    if (tMed != -1)
        line += " " + plugin::performanceDatum("tempo_medio", decimal(tMed), "", "", "0");
    return {plugin::State::Ok, line};
}

} // namespace status_check
