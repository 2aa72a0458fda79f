/*
 * Builds the pieces of a check's output line: text without control characters or bars, performance
 * data, and the state's word.
 */
#include "plugin/line.h"

namespace plugin {

std::string oneLine(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        // Where char is signed, bytes from 0x80 up are negative and would pass the test below
        // 0x20, blanking UTF-8 text.
        const auto byte = static_cast<unsigned char>(c);
        if (c == '|')
            out += '/';
        else if (byte < 0x20 || byte == 0x7f)
            out += ' ';
        else
            out += c;
    }
    return out;
}

std::string performanceDatum(std::string_view label, std::string_view value,
                             std::string_view warning, std::string_view critical,
                             std::string_view minimum) {
    std::string datum(label);
    datum += '=';
    datum += value;
    // Label "days", value "12" and fields "30", "10" and "" give "days=12;30;10;;".
    for (std::string_view field : {warning, critical, minimum}) {
        datum += ';';
        datum += field;
    }
    return datum + ';';
}

std::string_view stateWord(State state) {
    switch (state) {
    case State::Ok:
        return "OK";
    case State::Warning:
        return "WARNING";
    case State::Critical:
        return "CRITICAL";
    case State::Unknown:
        break;
    }
    return "UNKNOWN";
}

} // namespace plugin
