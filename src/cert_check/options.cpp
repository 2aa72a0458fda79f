#include "cert_check/options.h"

#include <array>

namespace cert_check {
namespace {

using plugin::OptionDefinition;
using plugin::OptionKind;

// In byte order of the names: the usage listing shows them in this order.
std::array<OptionDefinition, 5> certificateCheckTable(CertificateOptions &values) {
    return {{
        {"certificate", OptionKind::Text,
         "Certificado no formato pkcs#12 (procurado primeiro ao lado do executável)",
         &values.Certificate},
        {"critical", OptionKind::Integer,
         "Dias restantes abaixo dos quais o estado é CRITICAL (padrão 7)", nullptr, nullptr,
         &values.Critical},
        {"password", OptionKind::Text,
         "Senha do certificado (na falta dela: a variável NFE_PASSWORD, ou o arquivo que "
         "NFE_PASSWORD_FILE indica)",
         &values.Password},
        {"version", OptionKind::Boolean, "Mostra a versão do plugin", nullptr, &values.Version},
        {"warning", OptionKind::Integer,
         "Dias restantes abaixo dos quais o estado é WARNING (padrão 30)", nullptr, nullptr,
         &values.Warning},
    }};
}

} // namespace

common::Result<CertificateOptions> parseCertificateOptions(std::span<const std::string> arguments) {
    return plugin::readWith<CertificateOptions>(certificateCheckTable, arguments);
}

std::string certificateUsageListing(std::string_view programName) {
    return plugin::listUsageWith<CertificateOptions>(certificateCheckTable, programName);
}

common::Result<void> checkOptions(const CertificateOptions &options) {
    if (options.Certificate.empty())
        return common::fail("falta a opção -certificate");
    if (options.Password.empty())
        return common::fail("falta a senha: -password, NFE_PASSWORD ou NFE_PASSWORD_FILE");
    if (options.Warning < 0)
        return common::fail("-warning não pode ser negativo: " + std::to_string(options.Warning));
    if (options.Critical < 0)
        return common::fail("-critical não pode ser negativo: " + std::to_string(options.Critical));
    if (options.Warning < options.Critical) {
        return common::fail("-warning (" + std::to_string(options.Warning) +
                            ") não pode ser menor que " + "-critical (" +
                            std::to_string(options.Critical) + ")");
    }
    return {};
}

} // namespace cert_check
