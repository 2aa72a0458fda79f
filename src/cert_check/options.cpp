/*
 * Defines the check's options in one table that serves both the reading of arguments and the usage
 * listing, so the two name the same options and defaults. Each row points at the field of a
 * CertificateOptions that receives its value. checkOptions is a separate step for values that were
 * read well but cannot be used together or are absent.
 */
#include "cert_check/options.h"

#include <array>
#include <string>

namespace cert_check {
namespace {

using plugin::OptionDefinition;
using plugin::OptionKind;

// A threshold's usage line, with its default.
std::string thresholdUsage(std::string_view state, std::int64_t days) {
    return "Dias restantes abaixo dos quais o estado é " + std::string(state) + " (padrão " +
           std::to_string(days) + ")";
}

// In byte order of the names: the usage listing shows them in this order.
std::array<OptionDefinition, 5> certificateCheckTable(CertificateOptions &values) {
    // Built on the first call and kept until the program ends, so the rows can refer to them after
    // this function returns. The defaults come from Thresholds itself, so the text follows a
    // change there.
    static const std::string criticalUsage = thresholdUsage("CRITICAL", Thresholds{}.Critical);
    static const std::string warningUsage = thresholdUsage("WARNING", Thresholds{}.Warning);
    // The rows hold addresses inside values, which must therefore outlive the table.
    return {{
        {"certificate", OptionKind::Text,
         "Certificado no formato pkcs#12 (procurado primeiro ao lado do executável)",
         &values.Certificate},
        {"critical", OptionKind::Integer, criticalUsage, nullptr, nullptr, &values.Days.Critical},
        {"password", OptionKind::Text,
         "Senha do certificado (na falta dela: a variável NFE_PASSWORD, ou o arquivo que "
         "NFE_PASSWORD_FILE indica)",
         nullptr, nullptr, nullptr, nullptr, &values.Password},
        {"version", OptionKind::Boolean, "Mostra a versão do plugin", nullptr, &values.Version},
        {"warning", OptionKind::Integer, warningUsage, nullptr, nullptr, &values.Days.Warning},
    }};
}

} // namespace

plugin::Reading<CertificateOptions>
parseCertificateOptions(std::span<const std::string_view> arguments) {
    // The function is passed instead of a finished table, since the rows can only be made once
    // there is an object to point into.
    return plugin::readWith<CertificateOptions>(certificateCheckTable, arguments);
}

std::string certificateUsageListing(std::string_view programName) {
    return plugin::listUsageWith<CertificateOptions>(certificateCheckTable, programName);
}

// The tests run in order and the first failure is the one reported.
common::Result<void> checkOptions(const CertificateOptions &options) {
    if (options.Certificate.empty())
        return common::fail("falta a opção -certificate");
    if (options.Password.empty())
        return common::fail("falta a senha: -password, NFE_PASSWORD ou NFE_PASSWORD_FILE");
    if (options.Days.Warning < 0)
        return common::fail("-warning não pode ser negativo: " +
                            std::to_string(options.Days.Warning));
    if (options.Days.Critical < 0)
        return common::fail("-critical não pode ser negativo: " +
                            std::to_string(options.Days.Critical));
    // The defaults count too: -critical 40 alone fails against the default warning of 30. Equal
    // values pass, and then WARNING cannot occur, as any day count below both is already CRITICAL.
    if (options.Days.Warning < options.Days.Critical) {
        return common::fail("-warning (" + std::to_string(options.Days.Warning) +
                            ") não pode ser menor que " + "-critical (" +
                            std::to_string(options.Days.Critical) + ")");
    }
    return {};
}

} // namespace cert_check
