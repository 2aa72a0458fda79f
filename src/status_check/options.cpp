#include "status_check/options.h"

#include <array>

namespace status_check {
namespace {

using plugin::OptionDefinition;
using plugin::OptionKind;

// In byte order of the names: the usage listing shows them in this order.
std::array<OptionDefinition, 6> statusCheckTable(Options &values) {
    return {{
        {"certificate", OptionKind::Text,
         "Certificado no formato pkcs#12 (deve conter apenas chave privada e certificado)\n",
         &values.Certificate},
        {"infocert", OptionKind::Boolean, "Mostra as informações extraídas do certificado\n",
         nullptr, &values.InfoCert},
        {"password", OptionKind::Text, "Senha do certificado\n", &values.Password},
        {"uf", OptionKind::Text,
         "Sigla do estado: AC, AL, AM, AP, BA, CE, DF, GO, ES, MA, MG, MS, MT, PA, PB, PE, PI, "
         "PR, RJ, RN, RO, RR, RS, SC, SE, SP, TO\n",
         &values.Uf},
        {"verbose", OptionKind::Integer, "nível de verbose [0-9]", nullptr, nullptr,
         &values.Verbose},
        {"version", OptionKind::Boolean, "Mostra a versão do plugin\n", nullptr, &values.Version},
    }};
}

} // namespace

common::Result<Options> parseOptions(std::span<const std::string> arguments) {
    return plugin::readWith<Options>(statusCheckTable, arguments);
}

std::string usageListing(std::string_view programName) {
    return plugin::listUsageWith<Options>(statusCheckTable, programName);
}

} // namespace status_check
