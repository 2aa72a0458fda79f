// The status check's command line.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "exchange/states.h"
#include "plugin/options.h"

namespace status_check {

// -modelo and -ambiente are texts, judged by chooseService: given empty, they name no service.
struct Options {
    std::string Ambiente = "producao";
    std::string Certificate;
    bool Contingencia = false;
    bool InfoCert = false;
    std::string Modelo = "55";
    common::Secret Password;
    std::string Uf;
    bool Version = false;
    std::int64_t Verbose = 0;
    // Any of -modelo, -ambiente and -contingencia is on the command line.
    bool ServiceNamed = false;
};

// Reads the arguments that follow the program name (see plugin::readOptions for the failures).
plugin::Reading<Options> parseOptions(std::span<const std::string_view> arguments);

// The usage listing, headed by the program name exactly as it was invoked.
std::string usageListing(std::string_view programName);

// The service that -modelo, -ambiente and -contingencia name (NF-e in production at the state's
// own authorizer when none is given), or a one-line "Erro - " that says what is accepted.
common::Result<exchange::Service> chooseService(const Options &options);

// The service asked, for the trace: the model, the environment, the contingency authorizer when
// it is the one asked, and the URL.
std::string describeService(const exchange::Service &service,
                            const exchange::RequestInformation &request);

} // namespace status_check
