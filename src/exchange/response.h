// The response record and the reader that fills it from the authorizer's SOAP answer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace exchange {

// An element name: the namespace URI its prefix resolves to, and its local name.
struct XmlName {
    std::string Space;
    std::string Local;
};

// The status answer (retConsStatServ). TMed starts at -1 so that an answer without it can be told
// from one that carries a value.
struct Message {
    std::int64_t TpAmb = 0;
    std::string VerAplic;
    std::int64_t CStat = 0;
    std::string XMotivo;
    std::int64_t CUF = 0;
    std::string DhRecbto;
    std::int64_t TMed = -1;
};

// The whole answer: the root element's name and the status answer found at
// Body/nfeResultMsg/retConsStatServ below it.
struct Result {
    XmlName XMLName;
    Message Msg;
};

// Reads the body into the record. Fields the body does not supply keep their values; repeated
// elements overwrite what earlier ones set. Reading ends at the end tag of the root, so whatever
// follows it is never looked at.
common::Result<void> parseResponse(std::string_view body, Result &record);

// One line naming every field with its value, for the trace.
std::string dumpRecord(const Result &record);

} // namespace exchange
